// The head of the MP block: copied whole into the SMRAM CPU data, so its
// layout is a stored format.
#pragma once

#include "uefi/base.h"

constexpr UINTN kMpBlockSize = 39696;  // MpHeader, MpData, Gdtr, Idtr, patch-list copy
constexpr UINTN kMaxCpus = 64;
constexpr UINTN kMicrocodePatchListSlots = 11;
constexpr UINTN kMicrocodePatchListSize = kMicrocodePatchListSlots * sizeof(UINT64);

struct MP_HEADER {
  UINT8 HyperThreadingEnabled;
  UINT8 Reserved1[7];  // byte 1 is set to 0 on creation; 0x02-0x07 stay zero
  UINT64 WakeupBuffer;
  UINT64 Gdtr;
  UINT64 Idtr;
  UINT64 S3RestoreInfo;
  UINT64 StackBase;
  UINT64 MicrocodePatchList;
  UINT8 Reserved2[20];
  UINT32 NumberOfCpus;
};
static_assert(sizeof(MP_HEADER) == 80);
static_assert(offsetof(MP_HEADER, WakeupBuffer) == 0x08);
static_assert(offsetof(MP_HEADER, Gdtr) == 0x10);
static_assert(offsetof(MP_HEADER, Idtr) == 0x18);
static_assert(offsetof(MP_HEADER, S3RestoreInfo) == 0x20);
static_assert(offsetof(MP_HEADER, StackBase) == 0x28);
static_assert(offsetof(MP_HEADER, MicrocodePatchList) == 0x30);
static_assert(offsetof(MP_HEADER, Reserved2) == 0x38);
static_assert(offsetof(MP_HEADER, NumberOfCpus) == 0x4C);
