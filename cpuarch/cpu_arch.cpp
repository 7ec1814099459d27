// EFI_CPU_ARCH_PROTOCOL: interrupt control, handler registration, the timer
// value and the data-cache flush; memory attributes come from the MTRR code.
#include "cpuarch/cpu_arch.h"

#include "cpuarch/descriptor_tables.h"
#include "cpuarch/exception_report.h"
#include "driver/driver_entry.h"
#include "hw/hw.h"
#include "mtrr/set_memory_attributes.h"
#include "uefi/smm_base.h"

UINT8 InterruptState = 0;
UINT64 TscTicksPerMicrosecond = 0;

namespace {

// One time-stamp-counter tick in femtoseconds is 10^9 / ticks per microsecond.
constexpr UINT64 kFemtosecondsPerMicrosecond = 1000000000;

// STI unless the processor is in SMM, where interrupts stay masked; the
// recorded state says enabled either way.
void EnableInterruptsAsProtocol() {
  if (!QueryInSmm()) {
    SetInterruptFlag();
  }
  InterruptState = 1;
}

// Start and length are not used: the whole cache hierarchy of the calling
// processor is flushed.
EFI_STATUS EFIAPI FlushDataCache(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start, UINT64 Length,
                                 EFI_CPU_FLUSH_TYPE FlushType) {
  switch (FlushType) {
    case EfiCpuFlushTypeWriteBackInvalidate:
      WriteBackInvalidateCaches();
      return EFI_SUCCESS;
    case EfiCpuFlushTypeInvalidate:
      InvalidateCaches();
      return EFI_SUCCESS;
    default:
      // There is no instruction that writes back without invalidating.
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL* This) {
  EnableInterruptsAsProtocol();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL* This) {
  ClearInterruptFlag();
  InterruptState = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInterruptState(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State) {
  if (State == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *State = InterruptState;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Init(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL* This, EFI_EXCEPTION_TYPE InterruptType,
                                           EFI_CPU_INTERRUPT_HANDLER InterruptHandler) {
  // Compared unsigned, so a negative vector is out of range too.
  const auto vector = static_cast<UINT64>(InterruptType);
  if (vector >= kInterruptVectorCount) {
    return EFI_UNSUPPORTED;
  }
  if (InterruptHandler != nullptr && InterruptHandlerTable[vector] != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  if (InterruptHandler == nullptr && InterruptHandlerTable[vector] == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Other processors read the table inside the common entry.
  SharedStore(&InterruptHandlerTable[vector], InterruptHandler);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimerValue(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex, UINT64* TimerValue,
                                UINT64* TimerPeriod) {
  if (TimerValue == nullptr || TimerIndex != 0) {
    return EFI_INVALID_PARAMETER;
  }
  *TimerValue = ReadTsc();
  if (TimerPeriod == nullptr) {
    return EFI_SUCCESS;
  }
  // Without a rate (metronome not located yet, or unusable) there is no
  // period to report: the value stands, the period is left alone.
  UINT64 ticksPerMicrosecond = 0;
  EFI_STATUS status = GetTscTicksPerMicrosecond(Metronome, &ticksPerMicrosecond);
  if (EFI_ERROR(status)) {
    return EFI_DEVICE_ERROR;
  }
  *TimerPeriod = kFemtosecondsPerMicrosecond / ticksPerMicrosecond;
  return EFI_SUCCESS;
}

}  // namespace

EFI_CPU_ARCH_PROTOCOL CpuArchProtocol = {
    .FlushDataCache = FlushDataCache,
    .EnableInterrupt = EnableInterrupt,
    .DisableInterrupt = DisableInterrupt,
    .GetInterruptState = GetInterruptState,
    .Init = Init,
    .RegisterInterruptHandler = RegisterInterruptHandler,
    .GetTimerValue = GetTimerValue,
    .SetMemoryAttributes = SetMemoryAttributes,
    .NumberOfTimers = 1,  // the time-stamp counter
    .DmaBufferAlignment = 4,
};

BOOLEAN QueryInSmm() {
  if (SmmBase == nullptr) {
    return FALSE;
  }
  BOOLEAN inSmm = FALSE;
  (void)SmmBase->InSmm(SmmBase, &inSmm);
  return inSmm;
}

EFI_STATUS GetTscTicksPerMicrosecond(EFI_METRONOME_ARCH_PROTOCOL* Metronome, UINT64* TicksPerMicrosecond) {
  if (Metronome == nullptr || TicksPerMicrosecond == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (TscTicksPerMicrosecond != 0) {
    *TicksPerMicrosecond = TscTicksPerMicrosecond;
    return EFI_SUCCESS;
  }

  // The 1000 ticks last 100 x period microseconds; period x 1000 is the
  // divisor and must be a nonzero 32-bit value.
  const UINT32 tickPeriod = Metronome->TickPeriod;
  if (tickPeriod == 0 || tickPeriod > kMaxMetronomeTickPeriod) {
    return EFI_DEVICE_ERROR;
  }

  // No interrupt handler may run between the two counter readings.
  const BOOLEAN interruptsWereEnabled = InterruptState;
  if (interruptsWereEnabled) {
    ClearInterruptFlag();
    InterruptState = 0;
  }

  // A failing metronome is retried a few times only: the caller may be the
  // MP start-up with interrupts off.
  UINT64 start = 0;
  UINT64 end = 0;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  for (UINT32 attempt = 0; attempt < kWaitForTickAttempts; ++attempt) {
    start = ReadTsc();
    status = Metronome->WaitForTick(Metronome, kTscMeasurementTicks);
    end = ReadTsc();
    if (!EFI_ERROR(status)) {
      break;
    }
  }

  if (interruptsWereEnabled) {
    EnableInterruptsAsProtocol();
  }
  if (EFI_ERROR(status)) {
    return EFI_DEVICE_ERROR;
  }

  // (d x 10) / (p x 1000): counter ticks per microsecond, truncated.
  const UINT64 rate = DivideU64ByU32(MultiplyU64ByU32(end - start, 10), tickPeriod * 1000, nullptr);
  if (rate == 0) {
    // A counter slower than 1 MHz: no usable rate, and nothing to cache.
    return EFI_DEVICE_ERROR;
  }
  TscTicksPerMicrosecond = rate;
  *TicksPerMicrosecond = rate;
  return EFI_SUCCESS;
}

void ResetCpuArchState() {
  InterruptState = 0;
  TscTicksPerMicrosecond = 0;
  ResetDescriptorTablesState();
  ResetExceptionReportState();
}
