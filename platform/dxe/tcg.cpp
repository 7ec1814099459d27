// EFI_TCG_PROTOCOL of the platform: a TPM 1.2 that only measures. Its event
// log and 24 PCRs live in this module; the SHA-1 itself comes from the host
// (PlatformProtocolsConfig::TcgSha1), so this file stays freestanding.
#include "uefi/tcg.h"

#include "platform/dxe/platform_private.h"

namespace platform {

namespace {

// Measures data through one protocol call, TcgHashLogExtendEvent, which hashes the caller's bytes,
// folds the digest into a PCR and appends an event record. The other four protocol calls return
// EFI_UNSUPPORTED. PCRs and log share gTcg, which ResetTcg clears and the accessors at the end
// read directly. InstallTcgProtocol publishes the protocol only once gConfig holds a SHA-1
// routine, since the measuring path calls it without a check.
struct TcgState {
  UINT8 Pcrs[kTcgPcrCount][kTcgSha1DigestSize];
  UINTN EventCount;
  TcgEventRecord Events[kTcgEventCapacity];
};

constinit TcgState gTcg{};

EFI_STATUS EFIAPI TcgStatusCheck(EFI_TCG_PROTOCOL*, TCG_EFI_BOOT_SERVICE_CAPABILITY*, UINT32*, EFI_PHYSICAL_ADDRESS*,
                                 EFI_PHYSICAL_ADDRESS*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TcgHashAll(EFI_TCG_PROTOCOL*, UINT8*, UINT64, UINT32, UINT64*, UINT8**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI TcgLogEvent(EFI_TCG_PROTOCOL*, TCG_PCR_EVENT*, UINT32*, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI TcgPassThroughToTpm(EFI_TCG_PROTOCOL*, UINT32, UINT8*, UINT32, UINT8*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI TcgHashLogExtendEvent(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS HashData, UINT64 HashDataLen,
                                        UINT32 AlgorithmId, TCG_PCR_EVENT* TcgLogData, UINT32* EventNumber,
                                        EFI_PHYSICAL_ADDRESS* EventLogLastEntry) {
  // A zero address is accepted with a zero length, which measures empty data.
  if (This == nullptr || TcgLogData == nullptr || (HashData == 0 && HashDataLen != 0)) return EFI_INVALID_PARAMETER;
  if (AlgorithmId != TPM_ALG_SHA) return EFI_UNSUPPORTED;
  if (TcgLogData->PCRIndex >= kTcgPcrCount || TcgLogData->EventSize > kTcgEventDataCapacity) {
    return EFI_INVALID_PARAMETER;
  }
  // A full log is refused before any hashing, so no PCR changes without a record that explains it.
  if (gTcg.EventCount >= kTcgEventCapacity) return EFI_OUT_OF_RESOURCES;

  // The digest goes into the caller's event structure; the extend and the log record below both
  // take it from there.
  gConfig.TcgSha1(reinterpret_cast<const void*>(HashData), HashDataLen, TcgLogData->Digest);
  // Extend: PCR = SHA-1(PCR || digest).
  UINT8 joined[2 * kTcgSha1DigestSize];
  // The old PCR value is copied out first because the same PCR receives the result. Old value
  // first, digest second: swapping the halves would give a different PCR.
  CopyBytes(joined, gTcg.Pcrs[TcgLogData->PCRIndex], kTcgSha1DigestSize);
  CopyBytes(joined + kTcgSha1DigestSize, TcgLogData->Digest, kTcgSha1DigestSize);
  gConfig.TcgSha1(joined, sizeof(joined), gTcg.Pcrs[TcgLogData->PCRIndex]);

  TcgEventRecord& record = gTcg.Events[gTcg.EventCount];
  record.PcrIndex = TcgLogData->PCRIndex;
  record.EventType = TcgLogData->EventType;
  CopyBytes(record.Digest, TcgLogData->Digest, kTcgSha1DigestSize);
  record.EventSize = TcgLogData->EventSize;
  CopyBytes(record.EventData, TcgLogData->Event, TcgLogData->EventSize);
  record.HashedLength = HashDataLen;
  ++gTcg.EventCount;
  // The count is already raised here, so event numbers start at 1: the first event reports 1 and
  // sits at index 0, where TcgEvent finds it.
  if (EventNumber != nullptr) *EventNumber = static_cast<UINT32>(gTcg.EventCount);
  if (EventLogLastEntry != nullptr) *EventLogLastEntry = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(&record);
  return EFI_SUCCESS;
}

constinit EFI_TCG_PROTOCOL gTcgProtocol = {
    .StatusCheck = TcgStatusCheck,
    .HashAll = TcgHashAll,
    .LogEvent = TcgLogEvent,
    .PassThroughToTpm = TcgPassThroughToTpm,
    .HashLogExtendEvent = TcgHashLogExtendEvent,
};

}  // namespace

void ResetTcg() { ZeroBytes(&gTcg, sizeof(gTcg)); }

}  // namespace platform

using namespace platform;

EFI_STATUS InstallTcgProtocol() {
  if (gConfig.TcgSha1 == nullptr) return EFI_UNSUPPORTED;
  return InstallOnNewHandle(EFI_TCG_PROTOCOL_GUID, &gTcgProtocol);
}

UINTN TcgEventCount() { return gTcg.EventCount; }
const TcgEventRecord* TcgEvent(UINTN index) { return index < gTcg.EventCount ? &gTcg.Events[index] : nullptr; }
// Points at the live register, so a later extend or reset shows through it.
const UINT8* TcgPcr(UINT32 index) { return index < kTcgPcrCount ? gTcg.Pcrs[index] : nullptr; }
