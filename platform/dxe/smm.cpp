// The platform's SMM: the Framework SMM Base protocol with a pool in SMRAM,
// the SMM Control protocol that raises software SMIs through the APM ports,
// and the SMM code that serves the processor driver's request to copy its S3
// data into SMRAM. That request comes from boot-services code and names its
// own source, destination and size: the handler copies nothing unless the
// destination lies inside SMRAM it handed out, with room for the whole block,
// and the source lies outside SMRAM and holds the block's signature.
#include "hw/hw.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_private.h"
#include "smram_cpu_data_format.h"
#include "uefi/guids.h"
#include "uefi/smm_base.h"
#include "uefi/smm_control.h"

namespace platform {

namespace {

// In front of every pool allocation, as a real SMM pool keeps its header:
// what SmmAllocatePool returns is 8-byte aligned, not page aligned.
constexpr UINT64 kPoolHeaderSize = 24;
constexpr UINT64 kPoolAlignment = 8;
// Copied through a buffer of this size: SMM code reads the source once.
constexpr UINTN kCopyChunk = 4096;

struct SmmState {
  bool InHandler;
  UINT64 PoolCursor;  // next free byte of the pool, from SmramBase
  UINTN AllocationCount;
  SmmAllocation Allocations[kSmmAllocationCapacity];
  UINTN RequestCount;
  SmmCpuDataRequest Requests[kSmmRequestCapacity];
  bool Served;
  UINT64 CopyBase;
  UINT64 CopySize;
  UINTN TriggerCount;
  UINTN ClearCount;
  UINTN SmiCount;
};

constinit SmmState gSmm{};

EFI_STATUS EFIAPI SmmRegister(EFI_SMM_BASE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN, EFI_HANDLE*, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmmUnRegister(EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SmmCommunicate(EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE, void*, UINTN*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SmmRegisterCallback(EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE, EFI_SMM_CALLBACK_ENTRY_POINT, BOOLEAN,
                                      BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SmmGetSmstLocation(EFI_SMM_BASE_PROTOCOL*, EFI_SMM_SYSTEM_TABLE**) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI SmmInSmm(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm) {
  if (This == nullptr || InSmm == nullptr) return EFI_INVALID_PARAMETER;
  *InSmm = gSmm.InHandler ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer) {
  if (This == nullptr || Buffer == nullptr || Size == 0 || PoolType >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  const UINT64 start = (gSmm.PoolCursor + kPoolHeaderSize + kPoolAlignment - 1) & ~(kPoolAlignment - 1);
  if (gSmm.AllocationCount >= kSmmAllocationCapacity || start > gConfig.SmramSize || Size > gConfig.SmramSize - start) {
    return EFI_OUT_OF_RESOURCES;
  }
  SmmAllocation& allocation = gSmm.Allocations[gSmm.AllocationCount++];
  allocation.Address = gConfig.SmramBase + start;
  allocation.Size = Size;
  allocation.PoolType = PoolType;
  gSmm.PoolCursor = start + Size;
  *Buffer = reinterpret_cast<void*>(allocation.Address);  // NOLINT(performance-no-int-to-ptr): an SMRAM address
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFreePool(EFI_SMM_BASE_PROTOCOL* This, void* Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < gSmm.AllocationCount; ++i) {
    if (gSmm.Allocations[i].Address == reinterpret_cast<UINT64>(Buffer) && gSmm.Allocations[i].Size != 0) {
      // The room is not reused; the allocation no longer takes a copy.
      gSmm.Allocations[i].Size = 0;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

constinit EFI_SMM_BASE_PROTOCOL gSmmBase = {
    .Register = SmmRegister,
    .UnRegister = SmmUnRegister,
    .Communicate = SmmCommunicate,
    .RegisterCallback = SmmRegisterCallback,
    .InSmm = SmmInSmm,
    .SmmAllocatePool = SmmAllocatePool,
    .SmmFreePool = SmmFreePool,
    .GetSmstLocation = SmmGetSmstLocation,
};

EFI_STATUS EFIAPI SmmTrigger(EFI_SMM_CONTROL_PROTOCOL* This, INT8* ArgumentBuffer, UINTN* ArgumentBufferSize,
                             BOOLEAN Periodic, UINTN ActivationInterval) {
  (void)ActivationInterval;
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The APM control port raises one SMI per write; there is no periodic source.
  if (Periodic) return EFI_UNSUPPORTED;
  if (ArgumentBuffer != nullptr && (ArgumentBufferSize == nullptr || *ArgumentBufferSize != 1)) {
    return EFI_INVALID_PARAMETER;
  }
  ++gSmm.TriggerCount;
  WritePort8(gConfig.SmiCommandPort, ArgumentBuffer != nullptr ? static_cast<UINT8>(*ArgumentBuffer) : 0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmClear(EFI_SMM_CONTROL_PROTOCOL* This, BOOLEAN Periodic) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (Periodic) return EFI_UNSUPPORTED;
  ++gSmm.ClearCount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmGetRegisterInfo(EFI_SMM_CONTROL_PROTOCOL* This, EFI_SMM_CONTROL_REGISTER* SmiRegister) {
  if (This == nullptr || SmiRegister == nullptr) return EFI_INVALID_PARAMETER;
  SmiRegister->SmiTriggerRegister = gConfig.SmiCommandPort;
  SmiRegister->SmiDataRegister = gConfig.SmiDataPort;
  return EFI_SUCCESS;
}

constinit EFI_SMM_CONTROL_PROTOCOL gSmmControl = {
    .Trigger = SmmTrigger,
    .Clear = SmmClear,
    .GetRegisterInfo = SmmGetRegisterInfo,
    .MinimumTriggerPeriod = 0,
};

// An empty interface: only its installation means something.
constinit UINT8 gSmmReady = 0;

bool Overlaps(UINT64 base, UINT64 size, UINT64 otherBase, UINT64 otherSize) {
  return base < otherBase + otherSize && otherBase < base + size;
}

SmmCpuDataOutcome CheckAndCopy(const SMRAM_CPU_DATA_VARIABLE& request) {
  if (gSmm.Served) return SmmCpuDataOutcome::AlreadyServed;
  const UINT64 destination = request.SmramBase;
  const UINT64 size = request.BlockSize;
  const SmmAllocation* owner = nullptr;
  for (UINTN i = 0; i < gSmm.AllocationCount; ++i) {
    const SmmAllocation& allocation = gSmm.Allocations[i];
    if (destination >= allocation.Address && destination - allocation.Address < allocation.Size) owner = &allocation;
  }
  if (owner == nullptr) return SmmCpuDataOutcome::DestinationOutsidePool;
  if (size < sizeof(SMRAM_CPU_DATA_HEADER) || size > owner->Size - (destination - owner->Address)) {
    return SmmCpuDataOutcome::SizeBeyondAllocation;
  }
  // SMM code reads the source: a source in SMRAM would copy SMRAM the caller
  // cannot read into SMRAM it names.
  const UINT64 staging = request.StagingBase;
  if (staging + size < staging || Overlaps(staging, size, gConfig.SmramBase, gConfig.SmramSize) ||
      gConfig.SmmReadMemory == nullptr) {
    return SmmCpuDataOutcome::StagingNotReachable;
  }
  EFI_GUID signature{};
  if (!gConfig.SmmReadMemory(staging, &signature, sizeof(signature))) return SmmCpuDataOutcome::StagingNotReachable;
  if (!GuidEquals(signature, SMRAM_CPU_DATA_SIGNATURE_GUID)) return SmmCpuDataOutcome::WrongSignature;
  if (gConfig.SmramWrite == nullptr) return SmmCpuDataOutcome::SmramNotReachable;

  UINT8 chunk[kCopyChunk];
  for (UINT64 done = 0; done < size; done += kCopyChunk) {
    const UINTN length = size - done < kCopyChunk ? static_cast<UINTN>(size - done) : kCopyChunk;
    if (!gConfig.SmmReadMemory(staging + done, chunk, length)) return SmmCpuDataOutcome::StagingNotReachable;
    if (!gConfig.SmramWrite(destination + done, chunk, length)) return SmmCpuDataOutcome::SmramNotReachable;
  }
  gSmm.Served = true;
  gSmm.CopyBase = destination;
  gSmm.CopySize = size;
  return SmmCpuDataOutcome::Copied;
}

void ServeCpuDataRequest() {
  SMRAM_CPU_DATA_VARIABLE request{};
  SmmCpuDataOutcome outcome = SmmCpuDataOutcome::NoVariable;
  EFI_SYSTEM_TABLE* system = DxeCoreSystemTable();
  UINT32 attributes = 0;
  UINTN size = sizeof(request);
  if (system != nullptr &&
      !EFI_ERROR(system->RuntimeServices->GetVariable(kSmramCpuDataVariableName, &SMRAM_CPU_DATA_VARIABLE_GUID,
                                                      &attributes, &size, &request)) &&
      size == sizeof(request)) {
    // A variable the operating system can write is no request of the boot
    // firmware's.
    outcome =
        attributes == kSmramCpuDataVariableAttributes ? CheckAndCopy(request) : SmmCpuDataOutcome::WrongAttributes;
  }
  if (gSmm.RequestCount < kSmmRequestCapacity) {
    gSmm.Requests[gSmm.RequestCount++] = {outcome, request.SmramBase, request.StagingBase, request.BlockSize};
  }
}

}  // namespace

void ResetSmm() { ZeroBytes(&gSmm, sizeof(gSmm)); }

}  // namespace platform

using namespace platform;

EFI_STATUS InstallSmmProtocols(bool SmmBase, bool SmmControl) {
  EFI_STATUS result = EFI_SUCCESS;
  if (SmmBase) result = InstallOnNewHandle(EFI_SMM_BASE_PROTOCOL_GUID, &gSmmBase);
  if (SmmControl) {
    const EFI_STATUS status = InstallOnNewHandle(EFI_SMM_CONTROL_PROTOCOL_GUID, &gSmmControl);
    if (!EFI_ERROR(result)) result = status;
  }
  return result;
}

EFI_STATUS InstallSmmReadyProtocol() { return InstallOnNewHandle(SMM_READY_NOTIFY_PROTOCOL_GUID, &gSmmReady); }

void HandleSoftwareSmi(UINT8 Command) {
  ++gSmm.SmiCount;
  gSmm.InHandler = true;
  const UINT8 data = ReadPort8(gConfig.SmiDataPort);
  if (Command == gConfig.Settings.SmiCommand && data == kSmiDataCopySmramCpuData) ServeCpuDataRequest();
  gSmm.InHandler = false;
}

const SmmCpuDataRequest* SmmCpuDataRequests(UINTN* count) {
  *count = gSmm.RequestCount;
  return gSmm.Requests;
}

bool SmmCpuDataCopy(UINT64* SmramBase, UINT64* BlockSize) {
  if (!gSmm.Served) return false;
  *SmramBase = gSmm.CopyBase;
  *BlockSize = gSmm.CopySize;
  return true;
}

const SmmAllocation* SmmAllocations(UINTN* count) {
  *count = gSmm.AllocationCount;
  return gSmm.Allocations;
}

UINTN SmmTriggerCount() { return gSmm.TriggerCount; }
UINTN SmmClearCount() { return gSmm.ClearCount; }
UINTN SoftwareSmiCount() { return gSmm.SmiCount; }
