/*
 * Plays the driver's AP start-up code on simulated processors, from the interrupt command that
 * starts one to its idle loop. Send decodes a command and hands it per target to Init, StartupIpi
 * or Fixed; an accepted start-up IPI makes the machine execute Run for that processor. Run checks
 * the start-up page, goes through the 16-, 32- and 64-bit parts on the exchange area behind the
 * code, then alternates between calling ApFunction and waiting for a run signal; Park and
 * TripleFault are its ways out on bad data. A start is accepted only in the idle or waiting phase,
 * so a running processor needs an INIT first. mutex_ guards the per-processor states and the stack
 * table, while the spin counters are atomics outside it.
 */
#include "platform/sim/ap_startup.h"

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>

#include "mp/ap_rendezvous_layout.h"
#include "mp_data.h"
#include "msr/apic.h"
#include "msr/misc.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/processor.h"
#include "platform/sim/text_format.h"
#include "x86/control_registers.h"
#include "x86/cpuid.h"
#include "x86/local_apic.h"

// The driver's description of its start-up code. The simulated machine is
// linked with the driver in every program that starts APs; without it the
// start-up code cannot be checked and a start is a triple fault.
__attribute__((weak)) void GetApRendezvousCodeMap(AP_RENDEZVOUS_CODE_MAP* Map);

namespace sim {

namespace {

// A start-up IPI's vector is the page number of the code it starts.
constexpr unsigned kStartupVectorPageShift = 12;

// The acquire load pairs with the release in Store: whoever sees a value stored there also sees
// what was written before it.
template <typename T>
T Load(uint64_t address) {
  return __atomic_load_n(reinterpret_cast<const T*>(address), __ATOMIC_ACQUIRE);
}
template <typename T>
void Store(uint64_t address, T value) {
  __atomic_store_n(reinterpret_cast<T*>(address), value, __ATOMIC_RELEASE);
  // The note comes after the store, so whatever it sets off already finds the new value in memory.
  NoteStoreToLine(address);
}

// The processor the calling thread is, after the per-instruction checks (an
// INIT or the machine's end parks the thread here).
Processor& Cpu() { return Processor::Enter(__builtin_return_address(0)); }

uint64_t LinearAddressOf(const PSEUDO_DESCRIPTOR& d) { return d.Base; }

}  // namespace

// All per-processor containers are sized here from the processor list and indexed by machine
// index, so the list must be complete before the model is built.
ApStartupModel::ApStartupModel(Machine& machine, MachineState& state, ApStartupOptions options)
    : machine_(machine), state_(state), options_(std::move(options)) {
  states_.resize(state.processors.size());
  fixedIpis_.resize(state.processors.size());
  hung_.resize(state.processors.size());
  spinCounts_ = std::make_unique<SpinCounts[]>(state.processors.size());
}

uint64_t ApStartupModel::LostWakeups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t lost = 0;
  for (const ApStartupState& s : states_) lost += s.lostWakeups;
  return lost;
}

// Compares the processor's PAUSE count with the one of the previous pass: 7 before and 8 now is a
// pass with PAUSE, 7 and 7 one without. The caller must refresh lastPauses just before its loop,
// or a PAUSE executed elsewhere is credited to the first pass.
void ApStartupModel::CountSpinPass(unsigned index, uint64_t* lastPauses) {
  const uint64_t pauses = Cpu().PauseCount();
  const bool paused = pauses != *lastPauses;
  *lastPauses = pauses;
  SpinCounts& counts = spinCounts_[index];
  counts.passes.fetch_add(1, std::memory_order_relaxed);
  if (!paused) counts.withoutPause.fetch_add(1, std::memory_order_relaxed);
}

// Claims a stack top for the calling thread. An earlier claim counts as a clash only while its
// thread still exists, is another one, and has neither been abandoned nor left; claims are
// therefore not released explicitly but simply overwritten once stale.
void ApStartupModel::TakeStack(unsigned index, uint64_t stackTop, const std::string& what) {
  const std::shared_ptr<ThreadSlot> me = CurrentThread().slot;
  std::string clash;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stackUsers_.find(stackTop);
    if (it != stackUsers_.end()) {
      const std::shared_ptr<ThreadSlot> other = it->second.thread.lock();
      if (other != nullptr && other != me && !other->abandoned.load(std::memory_order_acquire) &&
          !other->left.load(std::memory_order_acquire)) {
        clash = Format("processor %u", it->second.processor);
      }
    }
    // On a clash the entry keeps its first user, so that a third processor is still compared with
    // the thread that really runs there.
    if (clash.empty()) stackUsers_[stackTop] = {me, index};
  }
  // Reported outside the lock's scope: TripleFault goes through Update, which takes mutex_ again,
  // and a std::mutex cannot be taken twice by one thread.
  if (!clash.empty()) {
    state_.FailBoot(Format("processor %u loads RSP %s (%s), the stack %s runs on", index, Hex(stackTop).c_str(),
                           what.c_str(), clash.c_str()));
    TripleFault(index, "its stack " + Hex(stackTop) + " is " + clash + "'s");
  }
}

// Returns a copy. The spin counters are added after the lock is released, so they may be slightly
// newer than the rest. The at() call also rejects an index out of range before the unchecked
// counter array is touched.
ApStartupState ApStartupModel::State(unsigned index) const {
  ApStartupState state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = states_.at(index);
  }
  state.spinPasses = spinCounts_[index].passes.load(std::memory_order_relaxed);
  state.spinPassesWithoutPause = spinCounts_[index].withoutPause.load(std::memory_order_relaxed);
  return state;
}

// Resets the state and both spin counters, lost wake-ups and INIT count included. The fixed IPI
// counts and the hung_ marks are not touched, so a processor that has already hung once does not
// hang again after it.
void ApStartupModel::PowerOn(unsigned index) {
  Update(index, [](ApStartupState& s) { s = ApStartupState{}; });
  spinCounts_[index].passes.store(0, std::memory_order_relaxed);
  spinCounts_[index].withoutPause.store(0, std::memory_order_relaxed);
}

uint64_t ApStartupModel::FixedIpisReceived(unsigned index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fixedIpis_.at(index);
}

// The change runs with mutex_ held. It must be short and must not call Update, State or TakeStack,
// which would deadlock.
void ApStartupModel::Update(unsigned index, const std::function<void(ApStartupState&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(states_.at(index));
}

// Example: the low word 0x000C4500 holds vector 0, delivery mode 5 (INIT), level assert and
// shorthand 3, so every processor but the sender gets an INIT and the destination field is not
// looked at.
void ApStartupModel::Send(unsigned sender, uint64_t command, bool x2apic) {
  const auto low = static_cast<uint32_t>(command);
  const uint32_t vector = low & APIC_ICR_VECTOR;
  const uint32_t mode = (low & APIC_ICR_DELIVERY_MODE) >> APIC_ICR_DELIVERY_MODE_SHIFT;
  const uint32_t shorthand = (low & APIC_ICR_SHORTHAND) >> APIC_ICR_SHORTHAND_SHIFT;
  // An x2APIC command carries a 32-bit destination in its upper half, an xAPIC command an 8-bit
  // one in its top byte. That is why the broadcast value differs too.
  const uint32_t destination = x2apic ? static_cast<uint32_t>(command >> X2APIC_ICR_DESTINATION_SHIFT)
                                      : static_cast<uint32_t>(command >> (32 + XAPIC_ICR_HIGH_DESTINATION_SHIFT));
  const uint32_t broadcast = x2apic ? 0xFFFFFFFF : 0xFF;
  // Observed before the de-assert check, so the probe also hears of messages that reach no
  // processor.
  state_.Observe({.processor = sender, .kind = ProbeKind::kIpiSent, .index = x2apic ? 1U : 0U, .value = command});
  // The INIT de-assert message (level trigger, level 0) only synchronises
  // arbitration IDs.
  if (mode == APIC_DELIVERY_INIT && (low & APIC_ICR_TRIGGER_LEVEL) != 0 && (low & APIC_ICR_LEVEL_ASSERT) == 0) return;

  for (unsigned target = 0; target < state_.processors.size(); ++target) {
    const uint32_t apicId = state_.processors[target]->ApicId();
    bool selected = false;
    switch (shorthand) {
      case 0:
        // An xAPIC destination is matched against the low byte of the ID alone: 0x05 also selects
        // a processor whose ID is 0x105.
        selected = destination == broadcast || (x2apic ? apicId == destination : (apicId & 0xFF) == destination);
        break;
      case 1:
        selected = target == sender;
        break;
      case 2:
        selected = true;
        break;
      case 3:
        selected = target != sender;
        break;
    }
    if (!selected) continue;
    switch (mode) {
      case APIC_DELIVERY_INIT:
        Init(target);
        break;
      case APIC_DELIVERY_STARTUP:
        StartupIpi(target, vector);
        break;
      case APIC_DELIVERY_FIXED:
      case APIC_DELIVERY_LOWEST_PRIORITY:
        Fixed(target, static_cast<uint8_t>(vector));
        break;
      default:
        break;  // SMI, NMI and ExtINT messages have no effect in this model
    }
  }
}

// Has no effect on the boot processor's thread or on a stopped processor: these keep their phase,
// and neither the INIT count nor the probe records anything.
void ApStartupModel::Init(unsigned target) {
  Processor& processor = *state_.processors[target];
  {
    // The thread of the boot processor runs the firmware: the model does not
    // reset it.
    std::lock_guard<std::mutex> lock(state_.mutex);
    if (processor.slot != nullptr && processor.slot == state_.bspSlot) return;
    if (processor.stopped.load()) return;
  }
  // Both resets come before the phase becomes kWaitingForSipi. From that moment StartupIpi accepts
  // a start, and a later reset would hit the new run.
  machine_.ResetProcessor(target);
  processor.InitReset();
  // The processor no longer runs on any stack.
  Update(target, [](ApStartupState& s) {
    s.phase = ApStartupPhase::kWaitingForSipi;
    ++s.inits;
    s.mailbox = 0;
    s.parkStack = 0;
  });
  state_.Observe({.processor = target, .kind = ProbeKind::kInitReceived});
}

// Accepts the first start-up IPI after INIT and ignores the next: in the usual INIT-SIPI-SIPI
// sequence the second one finds the phase already at kStarting. An absent processor leaves no
// trace, not even an ignored IPI.
void ApStartupModel::StartupIpi(unsigned target, uint32_t vector) {
  Processor& processor = *state_.processors[target];
  if (options_.absent.count(processor.ApicId()) != 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ApStartupState& s = states_.at(target);
    // Only a processor waiting after INIT (or since power-on) takes it.
    if (s.phase != ApStartupPhase::kWaitingForSipi && s.phase != ApStartupPhase::kIdle) {
      // The probe is told with mutex_ held here, so a handler that calls State or LostWakeups on
      // this thread would deadlock.
      state_.Observe({.processor = target, .kind = ProbeKind::kStartupIpiIgnored, .index = vector});
      return;
    }
    // Set under the same lock as the check above, so two senders cannot both start the processor.
    s.phase = ApStartupPhase::kStarting;
    ++s.startupIpisAccepted;
    // Vector 0x9A, for example, starts the code at 0x9A000. The fields below drop what the
    // previous start left behind.
    s.page = uint64_t{vector} << kStartupVectorPageShift;
    s.recorded = false;
    s.number = 0;
    s.mailbox = 0;
    s.parkStack = 0;
  }
  const uint64_t page = uint64_t{vector} << kStartupVectorPageShift;
  // Taken before the processor runs, so a configured lateness counts from the IPI and not from
  // when the host schedules the thread.
  const uint64_t now = machine_.NowNs();
  state_.Observe({.processor = target, .kind = ProbeKind::kStartupIpiAccepted, .index = vector});
  // If the machine refuses the start, the phase goes back to waiting, or each later start-up IPI
  // would be ignored until the next INIT.
  if (!machine_.StartProcessor(target, [this, target, page, now] { Run(target, page, now); })) {
    Update(target, [](ApStartupState& s) { s.phase = ApStartupPhase::kWaitingForSipi; });
  }
}

// The count and the probe cover refused vectors as well: vector 8 raises the count but requests no
// interrupt.
void ApStartupModel::Fixed(unsigned target, uint8_t vector) {
  Processor& processor = *state_.processors[target];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++fixedIpis_.at(target);
  }
  state_.Observe({.processor = target, .kind = ProbeKind::kFixedIpiReceived, .index = vector});
  // Vectors 0-31 are no fixed interrupts (the APIC refuses them).
  if (vector >= 32) processor.RequestInterrupt(vector);
}

// Takes a processor out of play without a numbered stack: it claims a slot in the park area,
// builds a small IDT there, marks itself parked and halts. The page must still hold its exchange
// area, since the slot address and the IRETQ come from it.
void ApStartupModel::Park(unsigned index, uint64_t page, const std::string& why) {
  const uint64_t exchange = page + kApExchangeInfoOffset;
  const uint64_t area = Load<uint64_t>(exchange + offsetof(AP_EXCHANGE_INFO, ParkArea));
  if (area == 0 || !state_.memory.IsRam(area, kApParkAreaSize)) {
    TripleFault(index, "parks with no park area (" + Hex(area) + ")");
  }
  // LOCK XADD on the count in slot 0; the last slot is shared once the
  // others are taken.
  uint32_t slotIndex = __atomic_fetch_add(reinterpret_cast<uint32_t*>(area), 1U, __ATOMIC_SEQ_CST) + 1;
  // The old count plus one makes the first processor take slot 1, as slot 0 holds the count. With
  // 4 slots the first two get slots 1 and 2 to themselves, and each one after them gets slot 3.
  if (slotIndex > kApParkSlots - 1) slotIndex = kApParkSlots - 1;
  const uint64_t slot = area + uint64_t{slotIndex} * sizeof(AP_PARK_SLOT);
  // Its IDT: gates 0 and 1 not present, the NMI's to the IRETQ in the page.
  uint8_t idt[sizeof(AP_PARK_SLOT::Idt)] = {};
  const uint64_t iret = page + AP_CODE_PARK_IRET_OFFSET;
  // A long-mode gate has 16 bytes, so vector 2, the NMI, starts at byte 32. The upper half of the
  // handler's address stays 0, because an 8-bit start-up vector puts the page below 1 MiB.
  uint8_t* gate = idt + 2 * 16;
  gate[0] = static_cast<uint8_t>(iret);
  gate[1] = static_cast<uint8_t>(iret >> 8);
  gate[2] = static_cast<uint8_t>(AP_CODE_CODE64_SELECTOR);
  gate[3] = 0;
  gate[4] = 0;  // IST 0
  gate[5] = static_cast<uint8_t>(AP_IDT_GATE_INTERRUPT_PRESENT >> 8);
  gate[6] = static_cast<uint8_t>(iret >> 16);
  gate[7] = static_cast<uint8_t>(iret >> 24);
  // Written in whole 8-byte words, so a processor joining the shared slot replaces each word by an
  // identical one. The IDT's size must be a multiple of 8.
  for (size_t i = 0; i < sizeof(idt); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, idt + i, 8);
    Store<uint64_t>(slot + offsetof(AP_PARK_SLOT, Idt) + i, word);
  }
  PSEUDO_DESCRIPTOR idtr{static_cast<uint16_t>(sizeof(idt) - 1), slot + offsetof(AP_PARK_SLOT, Idt)};
  std::memcpy(reinterpret_cast<void*>(slot + offsetof(AP_PARK_SLOT, Idtr)), &idtr, sizeof(idtr));
  Cpu().LoadIdtr(idtr);
  uint32_t regs[4];
  Cpu().Cpuid(CPUID_LEAF_FEATURES, 0, regs);
  // The 8-bit initial ID is the fallback. It gives way to the 32-bit x2APIC ID in EDX of the
  // topology leaf when that leaf exists and reports a non-zero EBX.
  uint32_t apicId = regs[1] >> CPUID_01_EBX_INITIAL_APIC_ID_SHIFT;
  Cpu().Cpuid(CPUID_LEAF_VENDOR, 0, regs);
  if (regs[0] >= CPUID_LEAF_TOPOLOGY) {
    Cpu().Cpuid(CPUID_LEAF_TOPOLOGY, 0, regs);
    if (regs[1] != 0) apicId = regs[3];
  }
  Store<uint32_t>(slot + offsetof(AP_PARK_SLOT, ApicId), apicId);
  // Stored after the ID and with release order, so whoever reads the mark also reads the right ID.
  Store<uint32_t>(slot + offsetof(AP_PARK_SLOT, Parked), kApParkedMark);
  const uint64_t stackTop = slot + sizeof(AP_PARK_SLOT);
  // The shared last slot holds the same frame from every processor in it.
  if (slotIndex != kApParkSlots - 1) TakeStack(index, stackTop, "park slot " + std::to_string(slotIndex));
  Update(index, [&](ApStartupState& s) {
    s.phase = ApStartupPhase::kParked;
    s.parkStack = stackTop;
    s.message = why;
  });
  state_.Observe({.processor = index, .kind = ProbeKind::kStartupParked});
  // CLI; HLT for ever: only INIT takes the processor out of here.
  for (;;) {
    Cpu().ClearInterrupts();
    Cpu().Halt();
  }
}

// Records the reason, then stops the processor. Callers have no path for a return: Run would go on
// to use the very data it has just rejected.
void ApStartupModel::TripleFault(unsigned index, const std::string& why) {
  Update(index, [&](ApStartupState& s) {
    s.phase = ApStartupPhase::kFaulted;
    s.message = why;
  });
  state_.Observe({.processor = index, .kind = ProbeKind::kStartupFaulted});
  Cpu().Stop(-1, std::nullopt, "triple fault in the AP start-up code: " + why);
}

// Has no normal return: it ends in Park, in TripleFault, or when a Cpu() check takes the thread
// away. Loops in it must therefore keep passing through Cpu(), or an INIT could not end them.
void ApStartupModel::Run(unsigned index, uint64_t page, uint64_t acceptedNs) {
  const uint32_t apicIdOfProcessor = state_.processors[index]->ApicId();
  auto late = options_.lateUs.find(apicIdOfProcessor);
  auto waitLate = [&] {
    if (late == options_.lateUs.end()) return;
    // The lateness is in microseconds and the clock in nanoseconds: 250 means 250000 ns after
    // acceptance.
    while (machine_.NowNs() < acceptedNs + late->second * 1000) {
      (void)Cpu();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  };
  // Chooses where the lateness falls: normally before the code is entered, for a late mark between
  // reading the collection flag and recording. Such a processor still records on the old flag,
  // even if the flag was cleared while it waited.
  const bool lateMark = options_.lateMarks.count(apicIdOfProcessor) != 0;
  if (!lateMark) waitLate();
  state_.Observe({.processor = index, .kind = ProbeKind::kStartupCodeEntered, .value = page});

  // ---- The page must hold the driver's code, fixed up for this page ----
  if (GetApRendezvousCodeMap == nullptr) TripleFault(index, "no start-up code map in this program");
  AP_RENDEZVOUS_CODE_MAP map{};
  GetApRendezvousCodeMap(&map);
  if (!state_.memory.IsRam(page, kApWakeupPageSize))
    TripleFault(index, "the start-up page " + Hex(page) + " is no RAM");
  std::vector<uint8_t> bytes(map.Size);
  if (!state_.ReadLinear(page, bytes.data(), bytes.size())) TripleFault(index, "the start-up page is unreadable");
  const auto* code = reinterpret_cast<const uint8_t*>(map.CodeAddress);
  const uint64_t flatField = map.FlatJumpOffset + AP_CODE_FLAT_JUMP_TARGET_FIELD;
  const uint64_t longField = map.LongJumpOffset + AP_CODE_LONG_JUMP_TARGET_FIELD;
  for (uint64_t i = 0; i < map.Size; ++i) {
    // The two 4-byte jump targets depend on the page and are left out of the comparison; they are
    // checked on their own below. For a page at 0x9A000 and an entry offset of 0x40 the target
    // must be 0x9A040.
    const bool patched = (i >= flatField && i < flatField + 4) || (i >= longField && i < longField + 4);
    if (!patched && bytes[i] != code[i]) {
      TripleFault(index, "the page at " + Hex(page) + " does not hold the start-up code (offset " + Hex(i) + ")");
    }
  }
  uint32_t flatTarget = 0;
  uint32_t longTarget = 0;
  std::memcpy(&flatTarget, bytes.data() + flatField, 4);
  std::memcpy(&longTarget, bytes.data() + longField, 4);
  if (flatTarget != page + map.ProtectedModeEntryOffset) {
    TripleFault(index, "the 16-bit far jump leads to " + Hex(flatTarget) + " instead of " +
                           Hex(page + map.ProtectedModeEntryOffset));
  }
  if (longTarget != page + map.LongModeEntryOffset) {
    TripleFault(index, "the 32-bit far jump leads to " + Hex(longTarget) + " instead of " +
                           Hex(page + map.LongModeEntryOffset));
  }

  const uint64_t exchange = page + kApExchangeInfoOffset;
  auto field = [exchange](size_t offset) { return exchange + offset; };

  // ---- 16-bit part ----
  auto bist = options_.resetBist.find(apicIdOfProcessor);
  // EAX holds the self-test result after a reset; 0, the default, means it passed.
  const uint32_t eaxAtReset = bist != options_.resetBist.end() ? bist->second : 0;
  uint32_t regs[4];
  Cpu().Cpuid(CPUID_LEAF_FEATURES, 0, regs);
  const uint32_t apicId = regs[1] >> CPUID_01_EBX_INITIAL_APIC_ID_SHIFT;
  // A processor the table does not cover records nothing and parks once in
  // long mode.
  std::string noTableEntry;
  if (apicId >= kApicIdTableEntries) {
    noTableEntry = "initial APIC ID " + Hex(apicId) + " is beyond the APIC ID table";
  } else {
    Cpu().Cpuid(CPUID_LEAF_VENDOR, 0, regs);
    if (regs[0] >= CPUID_LEAF_TOPOLOGY) {
      Cpu().Cpuid(CPUID_LEAF_TOPOLOGY, 0, regs);
      // The initial ID is just 8 bits wide. A processor with x2APIC ID 0x105 shows 0x05 there and
      // would use another processor's entry, so the full ID must fit the table as well.
      if (regs[1] != 0 && regs[3] >= kApicIdTableEntries) {
        noTableEntry = "x2APIC ID " + Hex(regs[3]) + " is beyond the APIC ID table";
      }
    }
  }
  // Computed even for an ID beyond the table, but not accessed then: recording is skipped and the
  // processor parks before the entry is read.
  const uint64_t entry = field(offsetof(AP_EXCHANGE_INFO, ApicIdTable)) + apicId * sizeof(AP_APIC_ID_ENTRY);
  const bool collecting = Load<uint32_t>(field(offsetof(AP_EXCHANGE_INFO, BistCollection))) != 0;
  if (lateMark) waitLate();
  if (noTableEntry.empty() && collecting) {
    Store<uint32_t>(entry + offsetof(AP_APIC_ID_ENTRY, Bist), eaxAtReset);
    // Number is stored after Bist, so a reader that sees the 1 has the self-test result too. The 1
    // marks the arrival; the same field is read again below as the processor's number.
    Store<uint32_t>(entry + offsetof(AP_APIC_ID_ENTRY, Number), 1U);
    Update(index, [](ApStartupState& s) { s.recorded = true; });
    state_.Observe({.processor = index, .kind = ProbeKind::kStartupRecorded});
  }
  const uint32_t bufferStart = Load<uint32_t>(field(offsetof(AP_EXCHANGE_INFO, BufferStart)));
  const uint32_t cr3 = Load<uint32_t>(field(offsetof(AP_EXCHANGE_INFO, Cr3)));
  const uint32_t eferExtra = Load<uint32_t>(field(offsetof(AP_EXCHANGE_INFO, EferExtraBits)));
  // LGDT/LIDT with a 32-bit operand: the low 32 bits of each base.
  PSEUDO_DESCRIPTOR gdtr{};
  PSEUDO_DESCRIPTOR idtr{};
  std::memcpy(&gdtr, reinterpret_cast<const void*>(field(offsetof(AP_EXCHANGE_INFO, Gdtr))), sizeof(gdtr));
  std::memcpy(&idtr, reinterpret_cast<const void*>(field(offsetof(AP_EXCHANGE_INFO, Idtr))), sizeof(idtr));
  gdtr.Base &= 0xFFFFFFFF;
  idtr.Base &= 0xFFFFFFFF;
  Cpu().LoadGdtr(gdtr);
  Cpu().LoadIdtr(idtr);

  // The selectors the code loads must be there, of the right kind.
  struct Selector {
    uint16_t value;
    bool code;
    bool longMode;
  };
  for (const Selector& s :
       {Selector{AP_CODE_DATA32_SELECTOR, false, false}, Selector{AP_CODE_CODE32_SELECTOR, true, false},
        Selector{AP_CODE_DATA64_SELECTOR, false, false}, Selector{AP_CODE_CODE64_SELECTOR, true, true}}) {
    uint64_t descriptor = 0;
    // The limit is the offset of the last valid byte, so selector 0x10 needs a limit of at least
    // 0x17.
    if (gdtr.Limit < s.value + 7u || !state_.ReadLinear(LinearAddressOf(gdtr) + s.value, &descriptor, 8)) {
      TripleFault(index, "the GDT (limit " + Hex(gdtr.Limit) + ") has no selector " + Hex(s.value));
    }
    const bool present = (descriptor >> 47) & 1;
    const bool segment = (descriptor >> 44) & 1;
    const bool isCode = (descriptor >> 43) & 1;
    const bool l = (descriptor >> 53) & 1;
    const bool d = (descriptor >> 54) & 1;
    const bool writable = (descriptor >> 41) & 1;
    // A data segment must be writable, 32-bit code needs D set and L clear, 64-bit code the
    // reverse. 0x00AF9A000000FFFF passes as 64-bit code and 0x00CF92000000FFFF as data.
    const bool ok =
        present && segment && isCode == s.code && (s.code ? (s.longMode ? (l && !d) : (!l && d)) : writable);
    if (!ok)
      TripleFault(index, "GDT selector " + Hex(s.value) + " is not the segment the code needs: " + Hex(descriptor));
  }
  // Any exception from here on is delivered through this IDT.
  if (idtr.Limit < 32 * 16 - 1 || !state_.memory.IsRam(idtr.Base, 32 * 16)) {
    TripleFault(index, "the IDT at " + Hex(idtr.Base) + " (limit " + Hex(idtr.Limit) + ") cannot take an exception");
  }
  Cpu().WriteControlRegister(ControlRegister::kCr0,
                             Cpu().ReadControlRegister(ControlRegister::kCr0) | AP_CODE_CR0_PROTECTED);

  // ---- 32-bit part ----
  Cpu().LoadSegments(AP_CODE_CODE32_SELECTOR, AP_CODE_DATA32_SELECTOR);
  // The order is the architecture's: the CR4 bits, the page table base and EFER.LME must be in
  // place before CR0 turns paging on, or the switch to long mode faults.
  Cpu().WriteControlRegister(ControlRegister::kCr4,
                             Cpu().ReadControlRegister(ControlRegister::kCr4) | AP_CODE_CR4_LONG_MODE);
  Cpu().WriteControlRegister(ControlRegister::kCr3, cr3);
  Cpu().WriteMsr(AP_CODE_EFER, Cpu().ReadMsr(AP_CODE_EFER) | AP_CODE_EFER_LME | eferExtra);
  Cpu().WriteControlRegister(ControlRegister::kCr0,
                             Cpu().ReadControlRegister(ControlRegister::kCr0) | AP_CODE_CR0_PAGING);
  // Paging with LME set activates IA-32e mode.
  Cpu().PopulateMsr(IA32_EFER, *Cpu().PeekMsr(IA32_EFER) | IA32_EFER_LMA);

  // ---- 64-bit part ----
  Cpu().LoadSegments(AP_CODE_CODE64_SELECTOR, AP_CODE_DATA64_SELECTOR);
  // Park cannot come earlier, since the 16-byte gates it builds are understood in long mode only.
  if (!noTableEntry.empty()) Park(index, page, noTableEntry);
  const uint64_t apFunctionField = field(offsetof(AP_EXCHANGE_INFO, ApFunction));
  uint64_t lastPauses = Cpu().PauseCount();
  // ApFunction is the gate for all that follows: numbers, owners and stack fields are read after
  // it is seen non-zero, so the BSP must write them first and the function last.
  while (Load<uint64_t>(apFunctionField) == 0) {
    Cpu().Pause();
    CountSpinPass(index, &lastPauses);
  }
  // The number is this processor's only when the BSP gave it to this APIC
  // ID; otherwise it parks before it loads any stack.
  const uint32_t number = Load<uint32_t>(entry + offsetof(AP_APIC_ID_ENTRY, Number));
  // Checked before the number indexes NumberOwner, which would otherwise be read past the range of
  // valid numbers.
  if (number >= kApicIdTableEntries) Park(index, page, "its table entry holds " + std::to_string(number));
  const uint32_t owner = Load<uint32_t>(field(offsetof(AP_EXCHANGE_INFO, NumberOwner)) + 4 * number);
  if (owner != apicId) {
    Park(index, page,
         number == 0
             ? std::string("its table entry holds no number")
             : "its table entry holds " + std::to_string(number) +
                   (owner == kNoNumberOwner ? ", a number nobody owns" : ", the number of APIC ID " + Hex(owner)));
  }
  const uint64_t stackBase = Load<uint64_t>(field(offsetof(AP_EXCHANGE_INFO, StackBase)));
  const uint64_t stackSize = Load<uint64_t>(field(offsetof(AP_EXCHANGE_INFO, StackSize)));
  // The mailbox sits at the top of the stack slot and the stack grows down from it. With base
  // 0x100000, slot size 0x8000 and number 2 the slot ends at 0x118000, and the mailbox lies
  // kApMailboxSize below that.
  const uint64_t mailbox = stackBase + (uint64_t{number} + 1) * stackSize - kApMailboxSize;
  // Covers the mailbox and the 4 KiB of stack right below it, not the whole slot.
  if (!state_.memory.IsRam(mailbox - 0x1000, 0x1000 + kApMailboxSize)) {
    TripleFault(index, "stack slot " + std::to_string(number) + " at " + Hex(mailbox) + " is outside memory");
  }
  TakeStack(index, mailbox, "the mailbox of stack slot " + std::to_string(number));
  Update(index, [&](ApStartupState& s) {
    s.phase = ApStartupPhase::kInStartupCode;
    s.number = number;
    s.mailbox = mailbox;
  });
  state_.Observe({.processor = index, .kind = ProbeKind::kStartupNumbered, .index = number});
  (void)bufferStart;
  // The APIC ID is part of the signal, so a value meant for another processor does not release
  // this one.
  const uint64_t runSignal = AP_RUN_SIGNAL | apicId;
  const uint64_t signalField = mailbox + offsetof(AP_MAILBOX, RunSignal);
  const uint64_t idleModeField = field(offsetof(AP_EXCHANGE_INFO, ApIdleMode));

  using ApFunction = void(__attribute__((ms_abi))*)(void*);
  // After a role exchange the thread that returns into this loop is the
  // other processor: the probe hears of it under that processor.
  auto self = [index] {
    const Processor* current = Processor::Current();
    return current != nullptr ? current->Index() : index;
  };
  // The idle mode last seen, for the probe: it sees each change once.
  uint32_t observedMode = 0xFFFFFFFF;
  auto observeMode = [&](uint32_t mode) {
    if (mode == observedMode) return;
    observedMode = mode;
    state_.Observe({.processor = self(), .kind = ProbeKind::kIdleMode, .index = mode});
  };
  auto held = options_.heldAfterFirstCallUs.find(apicIdOfProcessor);
  bool called = false;
  for (;;) {
    // Read afresh in each round, because the function may have changed since the last one. A null
    // function is skipped, and the processor goes straight back to waiting.
    const uint64_t function = Load<uint64_t>(apFunctionField);
    (void)Cpu();
    if (function != 0) {
      bool hang = false;
      Update(index, [](ApStartupState& s) { ++s.functionCalls; });
      state_.Observe({.processor = self(), .kind = ProbeKind::kApFunctionCall, .value = function});
      if (options_.hangInInit.count(apicIdOfProcessor) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The mark outlives INIT, so the processor hangs in its first call and gets through after
        // being started again.
        hang = !hung_[index];
        hung_[index] = true;
      }
      // Hangs in its initialisation: spins until INIT takes it away.
      if (hang) {
        for (;;) {
          Cpu().Pause();
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
      reinterpret_cast<ApFunction>(function)(nullptr);
      state_.Observe({.processor = self(), .kind = ProbeKind::kApFunctionReturn, .value = function});
      // Forgetting the mode makes the probe hear of it again after each call, even if it is
      // unchanged.
      observedMode = 0xFFFFFFFF;
    }
    // Sampled before the hold below, so whether the mailbox is cleared depends on the mode found
    // when the function returned.
    const bool startupMode = Load<uint32_t>(idleModeField) == ApIdleStartup;
    if (function != 0 && !called && held != options_.heldAfterFirstCallUs.end()) {
      const uint64_t until = machine_.NowNs() + held->second * 1000;
      while (machine_.NowNs() < until) {
        (void)Cpu();
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    called = called || function != 0;
    if (startupMode) {
      // Clears the fields ahead of Unused, the run signal among them. In the other modes the loop
      // leaves the signal alone, so the called function has to see to it, or the next check would
      // call it again.
      for (size_t offset = 0; offset < offsetof(AP_MAILBOX, Unused); offset += 8) Store<uint64_t>(mailbox + offset, 0);
    }
    lastPauses = Cpu().PauseCount();
    for (;;) {
      const uint32_t mode = Load<uint32_t>(idleModeField);
      observeMode(mode);
      if (mode == ApIdleHlt) {
        // No run signal is looked at in this mode.
        for (;;) {
          Cpu().ClearInterrupts();
          Cpu().Halt();
        }
      }
      if (mode == ApIdleMwait) {
        Cpu().ClearInterrupts();
        // MONITOR is armed before the signal is checked. A signal stored between the check and
        // MWAIT then still ends the wait; in the reverse order it would go unnoticed.
        Cpu().Monitor(reinterpret_cast<const void*>(mailbox), 0, 0);
        if (Load<uint64_t>(signalField) == runSignal) break;
        Cpu().Mwait(static_cast<uint32_t>(Load<uint64_t>(mailbox + offsetof(AP_MAILBOX, MwaitHint))), 0);
        // Waking for no reason is allowed. A wait the safety time-out alone
        // ended while the run signal was in the line since MONITOR armed is
        // a wake-up lost: on a processor that MWAIT would never end.
        if (Cpu().MwaitEndedBySafetyTimeout() &&
            Cpu().MonitoredValueWhenArmed(reinterpret_cast<const void*>(signalField)) == runSignal) {
          Update(index, [](ApStartupState& s) { ++s.lostWakeups; });
        }
      } else {
        // Modes 0 and 3 spin on the mailbox with PAUSE; the host thread then
        // lets the others run, so that processors outnumbering the host's
        // cores still make progress.
        Cpu().Pause();
        CountSpinPass(index, &lastPauses);
        std::this_thread::yield();
      }
      // Checked after a wake-up as well as after a PAUSE. If the signal is not there the loop
      // reads the idle mode again, so a change of mode takes effect at the next pass.
      if (Load<uint64_t>(signalField) == runSignal) break;
    }
  }
}

}  // namespace sim
