// Task priority levels, events, event groups, timers and Stall.
//
// Notifications wait in one FIFO queue per TPL. Whenever the TPL drops, the
// queues above the new level are drained highest level first, each
// notification running at its own level, so a notification may itself raise,
// signal and be pre-empted by higher-level ones. The queues and the timer list
// are guarded at TPL_HIGH_LEVEL because the timer interrupt touches them.
#include "hw/hw.h"
#include "platform/dxe/core_private.h"
#include "uefi/guids.h"

namespace dxe {

namespace {

constexpr UINT32 kKnownEventTypes = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                    EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;

void SetInterrupts(bool enable) {
  EFI_CPU_ARCH_PROTOCOL* cpu = gCore.Cpu;
  if (cpu == nullptr) {
    return;  // no handler can run before the CPU protocol exists
  }
  if (enable) {
    cpu->EnableInterrupt(cpu);
  } else {
    cpu->DisableInterrupt(cpu);
  }
}

UINT16 IndexOf(const CoreEvent* event) { return static_cast<UINT16>(event - gCore.Events); }

void Enqueue(CoreEvent* event) {
  if (event->Queued) {
    return;
  }
  const EFI_TPL level = event->NotifyTpl;
  const UINT16 index = IndexOf(event);
  event->QueueNext = kNoEvent;
  event->QueuePrevious = gCore.QueueTail[level];
  if (gCore.QueueTail[level] == kNoEvent) {
    gCore.QueueHead[level] = index;
  } else {
    gCore.Events[gCore.QueueTail[level]].QueueNext = index;
  }
  gCore.QueueTail[level] = index;
  event->Queued = true;
  gCore.PendingLevels |= 1ULL << level;
}

void Dequeue(CoreEvent* event) {
  if (!event->Queued) {
    return;
  }
  const EFI_TPL level = event->NotifyTpl;
  if (event->QueuePrevious == kNoEvent) {
    gCore.QueueHead[level] = event->QueueNext;
  } else {
    gCore.Events[event->QueuePrevious].QueueNext = event->QueueNext;
  }
  if (event->QueueNext == kNoEvent) {
    gCore.QueueTail[level] = event->QueuePrevious;
  } else {
    gCore.Events[event->QueueNext].QueuePrevious = event->QueuePrevious;
  }
  event->Queued = false;
}

// Marks one event signalled; a notify-signal event is queued once until its
// notification has been dispatched. Caller holds the event lock.
void SignalOne(CoreEvent* event) {
  if (event->Signalled) {
    return;
  }
  event->Signalled = true;
  if ((event->Type & EVT_NOTIFY_SIGNAL) != 0) {
    Enqueue(event);
  }
}

void SignalGroupLocked(const EFI_GUID& group) {
  for (CoreEvent& event : gCore.Events) {
    if (event.Signature == kEventSignature && event.HasGroup && GuidEquals(event.Group, group)) {
      SignalOne(&event);
    }
  }
}

void SignalLocked(CoreEvent* event) {
  if (event->HasGroup) {
    SignalGroupLocked(event->Group);
  } else {
    SignalOne(event);
  }
}

// Runs the notifications queued at one level; the caller has set the TPL to
// that level. Each one runs with the lock released, so higher-level
// notifications it causes run before it returns.
void DispatchLevel(EFI_TPL level) {
  RaiseTplInternal(TPL_HIGH_LEVEL);
  while (gCore.QueueHead[level] != kNoEvent) {
    CoreEvent* event = &gCore.Events[gCore.QueueHead[level]];
    Dequeue(event);
    if ((event->Type & EVT_NOTIFY_SIGNAL) != 0) {
      event->Signalled = false;
    }
    const EFI_EVENT_NOTIFY function = event->NotifyFunction;
    void* const context = event->NotifyContext;
    RestoreTplInternal(level);
    function(event, context);
    RaiseTplInternal(TPL_HIGH_LEVEL);
  }
  gCore.PendingLevels &= ~(1ULL << level);
  RestoreTplInternal(level);
}

bool ValidNotifyTpl(EFI_TPL tpl) { return tpl > TPL_APPLICATION && tpl < TPL_HIGH_LEVEL; }

// ---- Boot services ----

EFI_TPL EFIAPI CoreRaiseTpl(EFI_TPL NewTpl) {
  const EFI_TPL old = gCore.CurrentTpl;
  if (NewTpl < old || NewTpl > TPL_HIGH_LEVEL) {
    ++gCore.BadTplCalls;
    return old;
  }
  return RaiseTplInternal(NewTpl);
}

void EFIAPI CoreRestoreTpl(EFI_TPL OldTpl) {
  if (OldTpl > gCore.CurrentTpl) {
    ++gCore.BadTplCalls;
    return;
  }
  RestoreTplInternal(OldTpl);
}

EFI_STATUS EFIAPI CoreCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void* NotifyContext,
                                  EFI_EVENT* Event) {
  return CreateEventInternal(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CoreCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const void* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  if (EventGroup != nullptr && (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return EFI_INVALID_PARAMETER;  // these types name their group already
  }
  return CreateEventInternal(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI CoreSignalEvent(EFI_EVENT Event) { return SignalEventInternal(Event); }

EFI_STATUS EFIAPI CoreCloseEvent(EFI_EVENT Event) {
  CoreEvent* event = ToEvent(Event);
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_HIGH_LEVEL);
  Dequeue(event);
  RemoveRegistrationsOf(event);
  FillBytes(event, sizeof(*event), 0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreCheckEvent(EFI_EVENT Event) {
  CoreEvent* event = ToEvent(Event);
  if (event == nullptr || (event->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!event->Signalled && (event->Type & EVT_NOTIFY_WAIT) != 0) {
    // A wait event's notification runs when it is checked unsignalled, so the
    // notification can signal it (at once when its TPL is above the caller's).
    TplLock lock(TPL_HIGH_LEVEL);
    Enqueue(event);
  }
  TplLock lock(TPL_HIGH_LEVEL);
  if (event->Signalled) {
    event->Signalled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI CoreWaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gCore.CurrentTpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  for (;;) {
    for (UINTN index = 0; index < NumberOfEvents; ++index) {
      const EFI_STATUS status = CoreCheckEvent(Event[index]);
      if (status != EFI_NOT_READY) {
        *Index = index;
        return status;
      }
    }
    // Idle until an interrupt (the timer) signals something.
    CpuPause();
  }
}

EFI_STATUS EFIAPI CoreSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  CoreEvent* event = ToEvent(Event);
  if (event == nullptr || (event->Type & EVT_TIMER) == 0 || Type > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_HIGH_LEVEL);
  event->TimerArmed = Type != TimerCancel;
  event->TimerPeriodic = Type == TimerPeriodic;
  event->Period = Type == TimerPeriodic ? TriggerTime : 0;
  // A trigger time of 0 expires at the next tick (every tick when periodic).
  event->TriggerTime = gCore.SystemTime + TriggerTime;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreStall(UINTN Microseconds) {
  const UINT64 frequency = gCore.Config.TscFrequencyHz;
  // Split so the product cannot overflow for any argument.
  const UINT64 ticks = (Microseconds / 1000000) * frequency + (Microseconds % 1000000) * frequency / 1000000;
  const UINT64 start = ReadTsc();
  while (ReadTsc() - start < ticks) {
    // PAUSE is also where a pending interrupt (the timer) can be taken.
    CpuPause();
  }
  return EFI_SUCCESS;
}

void EFIAPI TimerInterruptHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  if (gCore.Config.TimerInterruptAcknowledge != nullptr) {
    gCore.Config.TimerInterruptAcknowledge();
  }
  DxeCoreTimerTick();
}

}  // namespace

TplLock::TplLock(EFI_TPL level) : saved_(RaiseTplInternal(level)) {}
TplLock::~TplLock() { RestoreTplInternal(saved_); }

EFI_TPL RaiseTplInternal(EFI_TPL level) {
  const EFI_TPL old = gCore.CurrentTpl;
  if (level > old) {
    if (level >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) {
      SetInterrupts(false);
    }
    gCore.CurrentTpl = level;
  }
  return old;
}

void RestoreTplInternal(EFI_TPL level) {
  const EFI_TPL old = gCore.CurrentTpl;
  if (level >= old) {
    return;
  }
  bool atHighLevel = old >= TPL_HIGH_LEVEL;
  if (atHighLevel) {
    gCore.CurrentTpl = TPL_HIGH_LEVEL;
  }
  while ((gCore.PendingLevels >> (level + 1)) != 0) {
    const EFI_TPL pending = 63 - static_cast<EFI_TPL>(__builtin_clzll(gCore.PendingLevels));
    gCore.CurrentTpl = pending;
    if (atHighLevel && pending < TPL_HIGH_LEVEL) {
      SetInterrupts(true);
      atHighLevel = false;
    }
    DispatchLevel(pending);
  }
  gCore.CurrentTpl = level;
  if (atHighLevel) {
    SetInterrupts(true);
  }
}

CoreEvent* ToEvent(EFI_EVENT event) {
  const auto address = reinterpret_cast<UINTN>(event);
  const auto first = reinterpret_cast<UINTN>(&gCore.Events[0]);
  if (address < first || address >= first + sizeof(gCore.Events) || (address - first) % sizeof(CoreEvent) != 0) {
    return nullptr;
  }
  auto* slot = static_cast<CoreEvent*>(event);
  return slot->Signature == kEventSignature ? slot : nullptr;
}

EFI_STATUS CreateEventInternal(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY function, const void* context,
                               const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr || (type & ~kKnownEventTypes) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const bool waits = (type & EVT_NOTIFY_WAIT) != 0;
  const bool signals = (type & EVT_NOTIFY_SIGNAL) != 0;
  if (waits && signals) {
    return EFI_INVALID_PARAMETER;
  }
  if ((waits || signals) && (function == nullptr || !ValidNotifyTpl(notifyTpl))) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_HIGH_LEVEL);
  for (CoreEvent& slot : gCore.Events) {
    if (slot.Signature == kEventSignature) {
      continue;
    }
    FillBytes(&slot, sizeof(slot), 0);
    slot.Signature = kEventSignature;
    slot.Type = type;
    slot.QueuePrevious = kNoEvent;
    slot.QueueNext = kNoEvent;
    if (waits || signals) {
      slot.NotifyTpl = notifyTpl;
      slot.NotifyFunction = function;
      slot.NotifyContext = const_cast<void*>(context);
    }
    if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
      group = &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
    }
    if (group != nullptr) {
      slot.HasGroup = true;
      slot.Group = *group;
    }
    *event = &slot;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS SignalEventInternal(EFI_EVENT event) {
  CoreEvent* slot = ToEvent(event);
  if (slot == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_HIGH_LEVEL);
  SignalLocked(slot);
  return EFI_SUCCESS;
}

void ResetEvents() {
  for (UINTN level = 0; level < kTplLevels; ++level) {
    gCore.QueueHead[level] = kNoEvent;
    gCore.QueueTail[level] = kNoEvent;
  }
}

void InstallEventServices(EFI_BOOT_SERVICES& bs) {
  bs.RaiseTPL = CoreRaiseTpl;
  bs.RestoreTPL = CoreRestoreTpl;
  bs.CreateEvent = CoreCreateEvent;
  bs.CreateEventEx = CoreCreateEventEx;
  bs.SetTimer = CoreSetTimer;
  bs.WaitForEvent = CoreWaitForEvent;
  bs.SignalEvent = CoreSignalEvent;
  bs.CloseEvent = CoreCloseEvent;
  bs.CheckEvent = CoreCheckEvent;
  bs.Stall = CoreStall;
}

void EFIAPI OnCpuArchInstalled(EFI_EVENT, void*) {
  if (gCore.Cpu != nullptr) {
    return;
  }
  void* interface = nullptr;
  if (EFI_ERROR(LocateProtocolInternal(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &interface)) || interface == nullptr) {
    return;
  }
  auto* cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
  gCore.Cpu = cpu;
  gCore.TimerRegistrationStatus = cpu->RegisterInterruptHandler(cpu, gCore.Config.TimerVector, TimerInterruptHandler);
  // From now on the TPL rules own the interrupt flag: on below TPL_HIGH_LEVEL.
  if (gCore.CurrentTpl < TPL_HIGH_LEVEL) {
    cpu->EnableInterrupt(cpu);
  }
}

}  // namespace dxe

using namespace dxe;

void DxeCoreTimerTick() {
  if (!gCore.Initialized) {
    return;
  }
  TplLock lock(TPL_HIGH_LEVEL);
  gCore.SystemTime += gCore.Config.TimerPeriod100ns;
  const UINT64 now = gCore.SystemTime;
  // Expired timers are signalled in the order of their trigger times, so
  // notifications of one level run in that order.
  UINT16 expired[kDxeMaxEvents];
  UINTN count = 0;
  for (CoreEvent& event : gCore.Events) {
    if (event.Signature != kEventSignature || !event.TimerArmed || event.TriggerTime > now) {
      continue;
    }
    UINTN position = count++;
    while (position > 0 && gCore.Events[expired[position - 1]].TriggerTime > event.TriggerTime) {
      expired[position] = expired[position - 1];
      --position;
    }
    expired[position] = IndexOf(&event);
  }
  for (UINTN index = 0; index < count; ++index) {
    CoreEvent* event = &gCore.Events[expired[index]];
    if (event->TimerPeriodic) {
      event->TriggerTime += event->Period;
      if (event->Period != 0 && event->TriggerTime <= now) {
        event->TriggerTime = now + event->Period;  // missed periods are not made up
      }
    } else {
      event->TimerArmed = false;
    }
    SignalLocked(event);
  }
}

void DxeCoreSignalEventGroup(const EFI_GUID& group) {
  if (!gCore.Initialized) {
    return;
  }
  TplLock lock(TPL_HIGH_LEVEL);
  SignalGroupLocked(group);
}

EFI_TPL DxeCoreCurrentTpl() { return gCore.CurrentTpl; }
UINTN DxeCoreBadTplCallCount() { return gCore.BadTplCalls; }
UINT64 DxeCoreSystemTime() { return gCore.SystemTime; }
EFI_CPU_ARCH_PROTOCOL* DxeCoreCpuArch() { return gCore.Cpu; }
EFI_STATUS DxeCoreTimerRegistrationStatus() { return gCore.TimerRegistrationStatus; }
