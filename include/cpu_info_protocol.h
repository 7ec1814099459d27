// CPU_INFO_PROTOCOL: the feature capability common to every processor,
// published once after the processors are programmed. The layout is part of
// the interface.
#pragma once

#include "uefi/base.h"

// Feature bits of Features (one per feature; bits 63:7 are never set).
constexpr UINT64 kFeatureSmx = 0x01;
constexpr UINT64 kFeatureVmx = 0x02;
constexpr UINT64 kFeatureExecuteDisable = 0x04;
constexpr UINT64 kFeatureDca = 0x08;
constexpr UINT64 kFeatureX2Apic = 0x10;
constexpr UINT64 kFeatureAes = 0x20;
constexpr UINT64 kFeatureHyperThreading = 0x40;  // two threads per core
constexpr UINT64 kFeatureAll = 0x7F;

constexpr UINT8 kCpuInfoProtocolRevision = 1;
constexpr UINT32 kCpuInfoProtocolVersion = 0x01070000;

struct CPU_INFO_PROTOCOL {
  UINT8 Revision;
  UINT8 Reserved[3];
  UINT32 Version;
  UINT64 Features;  // the capability common to every processor, not the enabled set
};
static_assert(offsetof(CPU_INFO_PROTOCOL, Version) == 4);
static_assert(offsetof(CPU_INFO_PROTOCOL, Features) == 8);
static_assert(sizeof(CPU_INFO_PROTOCOL) == 16);
