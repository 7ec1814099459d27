// EFI_TCG_PROTOCOL of the TCG EFI protocol (TPM 1.2): the one service the
// driver uses, HashLogExtendEvent, and the event record it takes.
#pragma once

#include "uefi/base.h"
#include "uefi/guids.h"  // EFI_TCG_PROTOCOL_GUID

constexpr UINT32 TPM_ALG_SHA = 4;  // SHA-1
constexpr UINT32 EV_CPU_MICROCODE = 9;
constexpr UINTN kTcgSha1DigestSize = 20;

#pragma pack(push, 1)
struct TCG_PCR_EVENT {
  UINT32 PCRIndex;
  UINT32 EventType;
  UINT8 Digest[kTcgSha1DigestSize];  // filled by HashLogExtendEvent
  UINT32 EventSize;
  UINT8 Event[1];  // EventSize bytes
};
#pragma pack(pop)
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32);

// The measurement record of a microcode update: the header and the 64-bit
// address of the measured copy.
#pragma pack(push, 1)
struct TCG_PCR_EVENT_MICROCODE {
  UINT32 PCRIndex;
  UINT32 EventType;
  UINT8 Digest[kTcgSha1DigestSize];
  UINT32 EventSize;
  UINT64 PatchAddress;
};
#pragma pack(pop)
static_assert(sizeof(TCG_PCR_EVENT_MICROCODE) == 40);

struct EFI_TCG_PROTOCOL;

struct TCG_EFI_BOOT_SERVICE_CAPABILITY;

using EFI_TCG_STATUS_CHECK = EFI_STATUS(EFIAPI*)(EFI_TCG_PROTOCOL* This, TCG_EFI_BOOT_SERVICE_CAPABILITY* Capability,
                                                 UINT32* Features, EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                                 EFI_PHYSICAL_ADDRESS* EventLogLastEntry);
using EFI_TCG_HASH_ALL = EFI_STATUS(EFIAPI*)(EFI_TCG_PROTOCOL* This, UINT8* HashData, UINT64 HashDataLen,
                                             UINT32 AlgorithmId, UINT64* HashedDataLen, UINT8** HashedDataResult);
using EFI_TCG_LOG_EVENT = EFI_STATUS(EFIAPI*)(EFI_TCG_PROTOCOL* This, TCG_PCR_EVENT* TcgLogData, UINT32* EventNumber,
                                              UINT32 Flags);
using EFI_TCG_PASS_THROUGH_TO_TPM = EFI_STATUS(EFIAPI*)(EFI_TCG_PROTOCOL* This, UINT32 TpmInputParameterBlockSize,
                                                        UINT8* TpmInputParameterBlock,
                                                        UINT32 TpmOutputParameterBlockSize,
                                                        UINT8* TpmOutputParameterBlock);
// Hashes HashDataLen bytes at HashData with AlgorithmId into the event's
// digest, extends PCR[PCRIndex] with it and appends the event to the log.
using EFI_TCG_HASH_LOG_EXTEND_EVENT = EFI_STATUS(EFIAPI*)(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS HashData,
                                                          UINT64 HashDataLen, UINT32 AlgorithmId,
                                                          TCG_PCR_EVENT* TcgLogData, UINT32* EventNumber,
                                                          EFI_PHYSICAL_ADDRESS* EventLogLastEntry);

struct EFI_TCG_PROTOCOL {
  EFI_TCG_STATUS_CHECK StatusCheck;
  EFI_TCG_HASH_ALL HashAll;
  EFI_TCG_LOG_EVENT LogEvent;
  EFI_TCG_PASS_THROUGH_TO_TPM PassThroughToTpm;
  EFI_TCG_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
};
static_assert(offsetof(EFI_TCG_PROTOCOL, HashLogExtendEvent) == 32);
