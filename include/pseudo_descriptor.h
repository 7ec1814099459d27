// The packed operand of LGDT, LIDT, SGDT and SIDT.
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)
struct PSEUDO_DESCRIPTOR {
  UINT16 Limit;
  UINT64 Base;
};
#pragma pack(pop)
static_assert(sizeof(PSEUDO_DESCRIPTOR) == 10);
static_assert(offsetof(PSEUDO_DESCRIPTOR, Base) == 2);
