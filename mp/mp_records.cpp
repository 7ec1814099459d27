// MpData, the processor records and the descriptor-table copies for the APs.
#include "mp/mp_records.h"

#include "cpuarch/cpu_arch.h"
#include "driver/driver_entry.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "info/cpu_info.h"
#include "mp/local_apic.h"
#include "mtrr/mtrr_sync.h"
#include "platform_cpu_policy.h"
#include "uefi/guids.h"
#include "x86/cpuid.h"

// The MP block: MpHeader first, MpData behind it; the two AP pseudo-
// descriptors and the microcode list copy close the block.
MP_HEADER* MpHeaderBlock = nullptr;
MP_DATA* MpData = nullptr;

namespace {

PSEUDO_DESCRIPTOR CurrentGdtr = {};
PSEUDO_DESCRIPTOR CurrentIdtr = {};

constexpr UINT8 kIretqStub[2] = {0x48, 0xCF};
constexpr UINTN kIretqStubPoolSize = 16;
constexpr UINTN kMachineCheckVector = 18;
constexpr UINTN kIdtGateSize = 16;

// Reserved pages below 4 GiB for Size bytes, 8-byte aligned.
EFI_STATUS AllocateTableCopy(UINTN Size, UINT8** Copy) {
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status = AllocateReservedBelow4G(Size + 7, &address);
  if (EFI_ERROR(status)) return status;
  *Copy = reinterpret_cast<UINT8*>((address + 7) & ~7ULL);
  return EFI_SUCCESS;
}

UINT8 FlagBit(const UINT8* Flags, UINTN Byte, UINT8 Mask) {
  return Flags != nullptr && (Flags[Byte] & Mask) != 0 ? 1 : 0;
}

AP_EXCHANGE_INFO* CurrentExchangeInfo() {
  if (MpHeaderBlock == nullptr || MpHeaderBlock->WakeupBuffer == 0) return nullptr;
  return reinterpret_cast<AP_EXCHANGE_INFO*>(MpHeaderBlock->WakeupBuffer + kApExchangeInfoOffset);
}

}  // namespace

void GetCurrentDescriptorTables(PSEUDO_DESCRIPTOR** Gdtr, PSEUDO_DESCRIPTOR** Idtr) {
  StoreGdtr(&CurrentGdtr);
  StoreIdtr(&CurrentIdtr);
  *Gdtr = &CurrentGdtr;
  *Idtr = &CurrentIdtr;
}

EFI_STATUS CopyDescriptorTablesForAps(PSEUDO_DESCRIPTOR* Gdtr, PSEUDO_DESCRIPTOR* Idtr) {
  PSEUDO_DESCRIPTOR* gdtr = nullptr;
  PSEUDO_DESCRIPTOR* idtr = nullptr;
  GetCurrentDescriptorTables(&gdtr, &idtr);
  const UINTN gdtSize = static_cast<UINTN>(gdtr->Limit) + 1;
  const UINTN idtSize = static_cast<UINTN>(idtr->Limit) + 1;

  UINT8* idtCopy = nullptr;
  EFI_STATUS status = AllocateTableCopy(idtSize, &idtCopy);
  if (EFI_ERROR(status)) return status;
  UINT8* gdtCopy = nullptr;
  status = AllocateTableCopy(gdtSize, &gdtCopy);
  if (EFI_ERROR(status)) return status;

  void* stub = nullptr;
  status = FirmwareBootServices->AllocatePool(EfiReservedMemoryType, kIretqStubPoolSize, &stub);
  if (EFI_ERROR(status)) return status;
  CopyMemory(stub, kIretqStub, sizeof(kIretqStub));

  CopyMemory(gdtCopy, reinterpret_cast<const void*>(gdtr->Base), gdtSize);
  CopyMemory(idtCopy, reinterpret_cast<const void*>(idtr->Base), idtSize);

  // A machine check on an AP returns at once: the gate's three offset fields
  // (15:0 at byte 0, 31:16 at byte 6, 63:32 at byte 8) name the IRETQ;
  // selector and attributes stay the BSP's.
  if (idtSize >= (kMachineCheckVector + 1) * kIdtGateSize) {
    UINT8* gate = idtCopy + kMachineCheckVector * kIdtGateSize;
    const auto handler = reinterpret_cast<UINT64>(stub);
    const auto low = static_cast<UINT16>(handler);
    const auto middle = static_cast<UINT16>(handler >> 16);
    const auto high = static_cast<UINT32>(handler >> 32);
    CopyMemory(gate + 0, &low, sizeof(low));
    CopyMemory(gate + 6, &middle, sizeof(middle));
    CopyMemory(gate + 8, &high, sizeof(high));
  }

  Gdtr->Limit = gdtr->Limit;
  Gdtr->Base = reinterpret_cast<UINT64>(gdtCopy);
  Idtr->Limit = idtr->Limit;
  Idtr->Base = reinterpret_cast<UINT64>(idtCopy);
  return EFI_SUCCESS;
}

EFI_STATUS LoadCpuBistList(MP_DATA* Data) {
  // The search returns only a HOB that lies wholly inside the HOB list, so
  // its declared length bounds what may be copied.
  const auto* hob = static_cast<const EFI_HOB_GUID_TYPE*>(FindFirstGuidHob(&CPU_BIST_HOB_GUID));
  // A HOB shorter than its own header carries no entries; its length would
  // otherwise wrap the data length.
  if (hob == nullptr || hob->Header.HobLength < kCpuBistHobHeaderSize) return EFI_NOT_FOUND;
  // Whole entries only.
  const UINTN length =
      ((hob->Header.HobLength - kCpuBistHobHeaderSize) / sizeof(CPU_BIST_ENTRY)) * sizeof(CPU_BIST_ENTRY);
  if (length == 0) return EFI_SUCCESS;
  if (Data->BistList == nullptr) {
    void* list = nullptr;
    if (EFI_ERROR(FirmwareBootServices->AllocatePool(EfiReservedMemoryType, length, &list)) || list == nullptr) {
      Data->BistList = nullptr;
      Data->BistListSize = 0;
      return EFI_SUCCESS;
    }
    Data->BistList = list;
  }
  CopyMemory(Data->BistList, reinterpret_cast<const UINT8*>(hob) + kCpuBistHobHeaderSize, length);
  Data->BistListSize = length;
  return EFI_SUCCESS;
}

EFI_STATUS InitializeMpData(UINT64 WakeupBuffer, UINT64 StackBase, UINTN MaxCpus) {
  MpData = reinterpret_cast<MP_DATA*>(reinterpret_cast<UINT8*>(MpHeaderBlock) + kMpDataOffset);
  MP_DATA* data = MpData;
  ZeroMemory(data, sizeof(MP_DATA));
  (void)LoadCpuBistList(data);

  const UINT8* flags = CpuPolicy != nullptr ? CpuPolicy->FeatureFlags : nullptr;
  MpHeaderBlock->S3RestoreInfo = reinterpret_cast<UINT64>(&data->S3RestoreInfo);
  MpHeaderBlock->HyperThreadingEnabled = FlagBit(flags, 0, kPolicyHyperThreading);
  MpHeaderBlock->WakeupBuffer = WakeupBuffer;
  MpHeaderBlock->StackBase = StackBase;

  EFI_STATUS status = CopyDescriptorTablesForAps(reinterpret_cast<PSEUDO_DESCRIPTOR*>(MpHeaderBlock->Gdtr),
                                                 reinterpret_cast<PSEUDO_DESCRIPTOR*>(MpHeaderBlock->Idtr));
  if (EFI_ERROR(status)) return status;

  data->MpLock = kSpinLockFree;
  data->NumberOfCpus = 1;

  UINT32 maxBasicLeaf = 0;
  ReadCpuid(CPUID_LEAF_VENDOR, &maxBasicLeaf, nullptr, nullptr, nullptr);
  data->HyperThreadingEnabled = FlagBit(flags, 0, kPolicyHyperThreading);
  data->LimitCpuidMaxVal = maxBasicLeaf >= 3 ? FlagBit(flags, 0, kPolicyLimitCpuidMaxVal) : 0;
  data->DcaEnabled = FlagBit(flags, 0, kPolicyDca);
  data->ExecuteDisableEnabled = FlagBit(flags, 0, kPolicyExecuteDisable);
  data->VmxEnabled = FlagBit(flags, 0, kPolicyVmx);
  data->SmxEnabled = FlagBit(flags, 0, kPolicySmx);
  data->FastStringsEnabled = FlagBit(flags, 0, kPolicyFastStrings);
  data->MachineCheckEnabled = FlagBit(flags, 0, kPolicyMachineCheck);
  data->MonitorMwaitEnabled = FlagBit(flags, 1, kPolicyMonitorMwait);
  data->X2ApicEnabled = FlagBit(flags, 1, kPolicyX2Apic);

  const PLATFORM_CPU_SETTINGS* settings = CpuPolicy != nullptr ? CpuPolicy->Settings : nullptr;
  data->PolicyValue1 = settings != nullptr ? settings->PolicyValue1 : 0;
  data->S3RestoreInfo.MsrLogAddress = static_cast<UINT32>(reinterpret_cast<UINT64>(&data->MsrRestoreLog[0]));
  data->S3RestoreInfo.MtrrTableAddress = static_cast<UINT32>(reinterpret_cast<UINT64>(&data->MtrrS3Table[0]));
  data->S3RestoreInfo.IoApicVirtualWire = settings != nullptr ? settings->S3PlatformValue : 0;

  // The driver's own instance: a look-up could find another producer's, or
  // nothing when the installation failed.
  data->CpuArch = &CpuArchProtocol;
  data->MaxCpus = MaxCpus;
  data->BspNumber = 0;

  MtrrSyncCopyToS3Table();
  return InitializeCpuRecord(data, TRUE, 0);
}

UINTN FindOwnApNumber() {
  const AP_EXCHANGE_INFO* exchange = CurrentExchangeInfo();
  if (exchange == nullptr || MpData == nullptr) return 0;
  const UINT32 apicId = GetApicId(nullptr, nullptr);
  if (apicId >= kApicIdTableEntries) return 0;
  const UINT32 number = SharedLoad(&exchange->ApicIdTable[apicId].Number);
  if (number == 0 || number >= SharedLoad(&MpData->NumberOfCpus)) return 0;
  // A presence mark that came after the numbering reads as a number.
  if (SharedLoad(&exchange->NumberOwner[number]) != apicId) return 0;
  return number;
}

EFI_STATUS InitializeCpuRecord(MP_DATA* Data, BOOLEAN IsBsp, UINT32 Bist) {
  const UINT32 apicId = GetApicId(nullptr, nullptr);
  UINTN number = 0;
  UINT32 bist = Bist;
  if (!IsBsp) {
    number = FindOwnApNumber();
    if (number == 0) return EFI_NOT_FOUND;
    bist = CurrentExchangeInfo()->ApicIdTable[apicId].Bist;
  }

  CPU_RECORD& record = Data->CpuRecord[number];
  record.Procedure = 0;
  record.ProcedureArgument = 0;
  record.State = CpuStateIdle;
  record.ApicId = apicId;
  record.IsSecondaryThread = IsSecondaryThread();
  record.StateLock = kSpinLockFree;
  record.ProcedureLock = kSpinLockFree;

  // The earlier boot phase's list wins over what the start-up code saw, and
  // within the list the last entry for an APIC ID wins.
  const auto* entries = static_cast<const CPU_BIST_ENTRY*>(Data->BistList);
  const UINTN count = entries != nullptr ? Data->BistListSize / sizeof(CPU_BIST_ENTRY) : 0;
  for (UINTN i = 0; i < count; ++i) {
    if (entries[i].ApicId == apicId) bist = entries[i].Bist;
  }

  if (bist != 0) {
    record.State = CpuStateDisabled;
    Data->DisableCause[number] = EFI_CPU_CAUSE_SELFTEST_FAILURE;
  } else {
    Data->DisableCause[number] = EFI_CPU_CAUSE_NOT_DISABLED;
  }
  (void)CollectCpuInfo(number, &record.Info);
  record.Info.BistResult = bist;
  return EFI_SUCCESS;
}

void ResetMpRecordsState() {
  MpHeaderBlock = nullptr;
  MpData = nullptr;
  CurrentGdtr = {};
  CurrentIdtr = {};
}
