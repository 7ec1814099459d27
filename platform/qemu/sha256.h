// SHA-256 of a byte string, to show which image the firmware carries.
#pragma once

#include "uefi/base.h"

constexpr UINTN kSha256DigestSize = 32;

void Sha256(const void* Data, UINTN Length, UINT8 Digest[kSha256DigestSize]);
