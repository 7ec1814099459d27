// EFI_CPU_ARCH_PROTOCOL: interrupt control, handler registration, the timer
// value and the data-cache flush; memory attributes come from the MTRR code.
#include "cpuarch/cpu_arch.h"

#include "driver/driver_entry.h"
#include "hw/hw.h"
#include "mtrr/set_memory_attributes.h"

namespace {

EFI_STATUS EFIAPI FlushDataCache(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start, UINT64 Length,
                                 EFI_CPU_FLUSH_TYPE FlushType) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL* This) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL* This) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetInterruptState(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Init(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL* This, EFI_EXCEPTION_TYPE InterruptType,
                                           EFI_CPU_INTERRUPT_HANDLER InterruptHandler) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetTimerValue(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex, UINT64* TimerValue,
                                UINT64* TimerPeriod) {
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_CPU_ARCH_PROTOCOL CpuArchProtocol = {
    FlushDataCache, EnableInterrupt, DisableInterrupt, GetInterruptState, Init, RegisterInterruptHandler,
    GetTimerValue,  SetMemoryAttributes, 1, 4,
};

EFI_STATUS GetTscTicksPerMicrosecond(EFI_METRONOME_ARCH_PROTOCOL* Metronome, UINT64* TicksPerMicrosecond) {
  return EFI_UNSUPPORTED;
}

void ResetCpuArchState() {}
