// A bare-metal kernel that runs the driver's real AP start-up code
// (mp/ap_rendezvous.S) on QEMU: it copies and patches the code into a page
// below 1 MiB, wakes the APs with INIT and start-up IPIs, numbers them, and
// checks what each AP saw on arrival (its stack slot, the EFER bits, the
// table entry) and how the rendezvous loop behaves in every idle mode. Each
// check prints PASS or FAIL on COM1; QEMU ends through isa-debug-exit.
#include "hw/hw.h"
#include "mp/ap_rendezvous_layout.h"
#include "mp_data.h"
#include "msr/apic.h"
#include "platform/qemu/base/checks.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/base/kernel.h"
#include "platform/qemu/base/pit.h"
#include "platform/qemu/base/processor.h"
#include "x86/control_registers.h"
#include "x86/local_apic.h"

extern "C" {
extern const UINT8 ApRendezvousCode[];
extern const UINT8 ApRendezvousCodeEnd[];
}

namespace {

constexpr UINT64 kPage = 0x87000;
constexpr UINT64 kStackBase = 0x800000;
constexpr UINT64 kParkArea = 0xA00000;  // behind the stack slots the run uses
// -smp 6,sockets=2,cores=3,threads=1: APIC IDs 0-2 and 4-6.
constexpr UINT32 kApicIds[] = {1, 2, 4, 5, 6};
constexpr UINT32 kApCount = sizeof(kApicIds) / sizeof(kApicIds[0]);

// Interrupt commands: INIT and start-up IPIs with the level asserted, to every
// other processor or to the one in the destination field.
constexpr UINT32 kIcrInit = APIC_ICR_LEVEL_ASSERT | ApicDeliveryMode(APIC_DELIVERY_INIT);
constexpr UINT32 kIcrStartup = APIC_ICR_LEVEL_ASSERT | ApicDeliveryMode(APIC_DELIVERY_STARTUP);
constexpr UINT32 kIcrAllExcludingSelf = APIC_ICR_SHORTHAND_ALL_EXCLUDING_SELF;
// A shorthand makes the destination field irrelevant.
constexpr UINT32 kIcrHighAnyDestination = 0x0FU << XAPIC_ICR_HIGH_DESTINATION_SHIFT;
constexpr UINT32 kStartupVector = static_cast<UINT32>(kPage >> 12);

// ---- Time: PIT channel 2 one-shot, polled through port 0x61 ----

void DelayMicroseconds(UINT64 us) {
  while (us > 0) {
    const UINT64 chunk = us > 50000 ? 50000 : us;
    us -= chunk;
    const UINT32 count = static_cast<UINT32>(chunk * kPitFrequencyHz / 1000000) + 1;
    // Gate on, speaker off; writing the count starts the one-shot.
    WritePort8(kSystemControlPortB,
               static_cast<UINT8>((ReadPort8(kSystemControlPortB) & ~kPortBSpeaker) | kPortBGate2));
    WritePort8(kPitModeControl, kPitChannel2OneShot);
    WritePort8(kPitChannel2, static_cast<UINT8>(count));
    WritePort8(kPitChannel2, static_cast<UINT8>(count >> 8));
    while ((ReadPort8(kSystemControlPortB) & kPortBOutput2) == 0) {
    }
  }
}

// ---- Processor ----

void WriteApic(UINT32 offset, UINT32 value) { MmioWrite32(kDefaultLocalApicBase + offset, value); }

void SendIpi(UINT32 high, UINT32 low) {
  WriteApic(XAPIC_ICR_HIGH_OFFSET, high);
  WriteApic(XAPIC_ICR_LOW_OFFSET, low);
  DelayMicroseconds(10);
}

AP_EXCHANGE_INFO* Exchange() { return reinterpret_cast<AP_EXCHANGE_INFO*>(kPage + kApExchangeInfoOffset); }
AP_MAILBOX* Mailbox(UINT32 number) {
  return reinterpret_cast<AP_MAILBOX*>(kStackBase + (number + 1) * kApStackSize - kApMailboxSize);
}

// ---- What the APs record ----

UINT32 arrivals = 0;
UINT32 calls[kMaxCpus] = {};
UINT64 localAddress[kMaxCpus] = {};
UINT64 efer[kMaxCpus] = {};
UINT64 cr4[kMaxCpus] = {};
UINT64 cr3[kMaxCpus] = {};

UINT32 OwnNumber() { return SharedLoad(&Exchange()->ApicIdTable[InitialApicId()].Number); }

// The start-up code calls by the x64 firmware convention.
__attribute__((ms_abi)) void FirstCall(void*) {
  volatile UINT32 onStack = 0;
  const UINT32 n = OwnNumber();
  localAddress[n] = reinterpret_cast<UINT64>(&onStack);
  efer[n] = ReadMsr64(IA32_EFER);
  cr4[n] = ReadCr4();
  cr3[n] = ReadCr3();
  __atomic_fetch_add(&arrivals, 1U, __ATOMIC_SEQ_CST);
}

// As the dispatch wrapper does: count, then clear the own run signal.
__attribute__((ms_abi)) void SecondCall(void*) {
  const UINT32 n = OwnNumber();
  __atomic_fetch_add(&calls[n], 1U, __ATOMIC_SEQ_CST);
  SharedStore(&Mailbox(n)->RunSignal, UINT64{0});
}

bool WaitFor(bool (*done)(), UINT64 milliseconds) {
  for (UINT64 i = 0; i < milliseconds; ++i) {
    if (done()) return true;
    DelayMicroseconds(1000);
  }
  return done();
}

UINT32 expectedCalls = 0;
bool AllCalled() {
  for (UINT32 n = 1; n <= kApCount; ++n) {
    if (SharedLoad(&calls[n]) != expectedCalls || SharedLoad(&Mailbox(n)->RunSignal) != 0) return false;
  }
  return true;
}

void SignalAll() {
  for (UINT32 i = 0; i < kApCount; ++i) {
    SharedStore(&Mailbox(i + 1)->RunSignal, AP_RUN_SIGNAL | kApicIds[i]);
  }
}

void Run() {
  // Page: code, then the patched jumps, then the exchange area.
  auto* page = reinterpret_cast<UINT8*>(kPage);
  const UINT64 size = static_cast<UINT64>(ApRendezvousCodeEnd - ApRendezvousCode);
  CheckEqual(size, AP_CODE_SIZE, "the code has the size of its layout");
  for (UINT64 i = 0; i < 0x1000; ++i) page[i] = 0;
  for (UINT64 i = 0; i < size; ++i) page[i] = ApRendezvousCode[i];
  const auto flat = static_cast<UINT32>(kPage + AP_CODE_PROTECTED_MODE_ENTRY_OFFSET);
  const auto longTarget = static_cast<UINT32>(kPage + AP_CODE_LONG_MODE_ENTRY_OFFSET);
  __builtin_memcpy(page + AP_CODE_FLAT_JUMP_OFFSET + AP_CODE_FLAT_JUMP_TARGET_FIELD, &flat, 4);
  __builtin_memcpy(page + AP_CODE_LONG_JUMP_OFFSET + AP_CODE_LONG_JUMP_TARGET_FIELD, &longTarget, 4);

  AP_EXCHANGE_INFO* x = Exchange();
  x->StackBase = kStackBase;
  x->StackSize = kApStackSize;
  x->ApFunction = 0;
  StoreGdtr(&x->Gdtr);
  x->Idtr.Limit = 0;
  x->Idtr.Base = 0;
  x->BufferStart = static_cast<UINT32>(kPage);
  const UINT64 kernelCr3 = ReadCr3();
  x->Cr3 = static_cast<UINT32>(kernelCr3);
  x->BistCollection = 1;
  x->ApIdleMode = ApIdleStartup;
  x->EferExtraBits = static_cast<UINT32>(IA32_EFER_NXE);
  x->ParkArea = kParkArea;
  for (UINT64 i = 0; i < kApParkAreaSize; ++i) reinterpret_cast<UINT8*>(kParkArea)[i] = 0;
  for (UINT32& owner : x->NumberOwner) owner = kNoNumberOwner;
  x->NumberOwner[0] = 0;
  for (UINT32 n = 0; n <= kApCount; ++n) Mailbox(n)->HltRunCount = 0x1234;

  SendIpi(kIcrHighAnyDestination, kIcrAllExcludingSelf | kIcrInit);
  DelayMicroseconds(10000);
  SendIpi(kIcrHighAnyDestination, kIcrAllExcludingSelf | kIcrStartup | kStartupVector);
  DelayMicroseconds(200);
  SendIpi(kIcrHighAnyDestination, kIcrAllExcludingSelf | kIcrStartup | kStartupVector);
  DelayMicroseconds(200);

  UINT32 reported = 0;
  for (int poll = 0; poll < 1000 && reported != kApCount; ++poll) {
    DelayMicroseconds(1000);
    reported = 0;
    for (UINT32 id = 0; id < kApicIdTableEntries; ++id) reported += SharedLoad(&x->ApicIdTable[id].Number) == 1 ? 1 : 0;
  }
  CheckEqual(reported, kApCount, "every AP records itself once");
  for (UINT32 i = 0; i < kApCount; ++i) {
    CheckEqual(x->ApicIdTable[kApicIds[i]].Number, 1, "presence mark at the AP's initial APIC ID");
    CheckEqual(x->ApicIdTable[kApicIds[i]].Bist, 0, "BIST result taken from EAX at reset");
  }
  CheckEqual(x->ApicIdTable[3].Number, 0, "no mark for an absent APIC ID");
  // A processor whose APIC ID is beyond the table (the wide run adds one
  // with ID 64) must write nothing into the page: its entry would lie on
  // the EFER field and beyond.
  CheckEqual(x->EferExtraBits, IA32_EFER_NXE, "nothing written behind the table");
  UINT64 written = 0;
  for (UINT64 i = kApExchangeInfoOffset + sizeof(AP_EXCHANGE_INFO); i < 0x1000; ++i) written |= page[i];
  CheckEqual(written, 0, "nothing written beyond the exchange area");

  SharedStore(&x->BistCollection, 0U);
  for (UINT32 i = 0; i < kApCount; ++i) {
    SharedStore(&x->NumberOwner[i + 1], kApicIds[i]);
    SharedStore(&x->ApicIdTable[kApicIds[i]].Number, i + 1);
  }
  SharedStore(&x->ApFunction, reinterpret_cast<UINT64>(&FirstCall));
  WaitFor([] { return SharedLoad(&arrivals) == kApCount; }, 1000);
  CheckEqual(arrivals, kApCount, "every AP reaches long mode and calls the function");
  // The wide run's processor with APIC ID 64 has no table entry: it parks in
  // a park slot of its own, names itself there, and its IDT's only gate is
  // the NMI's, to the IRETQ in the page.
  const auto* slots = reinterpret_cast<const AP_PARK_SLOT*>(kParkArea);
  const UINT32 parked = SharedLoad(reinterpret_cast<const UINT32*>(kParkArea));
  Check(parked <= 1, "only a processor beyond the table parks", parked, 1);
  if (parked == 1) {
    WaitFor([] { return SharedLoad(&reinterpret_cast<const AP_PARK_SLOT*>(kParkArea)[1].Parked) == kApParkedMark; },
            1000);
    CheckEqual(slots[1].Parked, kApParkedMark, "the parked processor marks its slot");
    CheckEqual(slots[1].ApicId, 64, "the parked processor names itself");
    UINT64 gate[2];
    __builtin_memcpy(gate, slots[1].Idt + 32, 16);
    const UINT64 handler = (gate[0] & 0xFFFF) | ((gate[0] >> 32) & 0xFFFF0000) | (gate[1] << 32);
    CheckEqual(handler, kPage + AP_CODE_PARK_IRET_OFFSET, "its NMI gate leads to the IRETQ in the page");
    CheckEqual((gate[0] >> 16) & 0xFFFFFFFF, 0x8E000038, "a present 64-bit interrupt gate through selector 0x38");
    UINT64 absent[4];
    __builtin_memcpy(absent, slots[1].Idt, 32);
    CheckEqual(absent[0] | absent[1] | absent[2] | absent[3], 0, "no other gate");
    CheckEqual(slots[1].Idtr.Limit, 47, "its IDT limit covers three gates");
    CheckEqual(slots[1].Idtr.Base, reinterpret_cast<UINT64>(slots[1].Idt), "its IDT lies in its slot");
    CheckEqual(page[AP_CODE_PARK_IRET_OFFSET] | (page[AP_CODE_PARK_IRET_OFFSET + 1] << 8), 0xCF48, "IRETQ there");
    // An NMI: its frame lands at the top of the slot and it returns into
    // the park loop (a wrong gate or stack would shut QEMU down here).
    SendIpi(64U << XAPIC_ICR_HIGH_DESTINATION_SHIFT, APIC_ICR_LEVEL_ASSERT | ApicDeliveryMode(APIC_DELIVERY_NMI));
    DelayMicroseconds(10000);
    const auto* frame = reinterpret_cast<const UINT64*>(kParkArea + 2 * sizeof(AP_PARK_SLOT)) - 5;
    Check(frame[0] > kPage + AP_CODE_LONG_MODE_ENTRY_OFFSET && frame[0] < kPage + AP_CODE_PARK_IRET_OFFSET,
          "the NMI interrupted the park loop, its frame at the slot's top", frame[0], kPage);
    CheckEqual(frame[1], AP_CODE_CODE64_SELECTOR, "the frame's CS");
    CheckEqual(frame[2] & RFLAGS_IF, 0, "interrupts stay off in the park");
    CheckEqual(frame[3], kParkArea + 2 * sizeof(AP_PARK_SLOT), "the frame's RSP is the slot's top");
    CheckEqual(slots[1].ApicId, 64, "the NMI left the slot's fields alone");
    // INIT and start-up IPI: back through the code into a slot of its own.
    SendIpi(64U << XAPIC_ICR_HIGH_DESTINATION_SHIFT, kIcrInit);
    DelayMicroseconds(10000);
    SendIpi(64U << XAPIC_ICR_HIGH_DESTINATION_SHIFT, kIcrStartup | kStartupVector);
    WaitFor([] { return SharedLoad(&reinterpret_cast<const AP_PARK_SLOT*>(kParkArea)[2].Parked) == kApParkedMark; },
            1000);
    CheckEqual(slots[2].ApicId, 64, "after the NMI it answers INIT and parks again, in the next slot");
  }
  for (UINT32 n = 1; n <= kApCount; ++n) {
    const UINT64 slot = kStackBase + n * kApStackSize;
    Check(localAddress[n] >= slot && localAddress[n] < slot + kApStackSize - kApMailboxSize,
          "the AP runs on the stack slot of its number, below its mailbox", localAddress[n], slot);
    CheckEqual(efer[n] & (IA32_EFER_LME | IA32_EFER_NXE), IA32_EFER_LME | IA32_EFER_NXE,
               "EFER.LME and the requested NXE");
    CheckEqual(cr4[n] & (CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT), CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT,
               "CR4 PAE, OSFXSR, OSXMMEXCPT");
    CheckEqual(cr3[n], kernelCr3, "CR3 from the exchange area");
  }
  // Each AP clears its mailbox once the function has returned.
  WaitFor(
      [] {
        for (UINT32 n = 1; n <= kApCount; ++n) {
          if (SharedLoad(&Mailbox(n)->HltRunCount) != 0) return false;
        }
        return true;
      },
      1000);
  for (UINT32 n = 1; n <= kApCount; ++n) CheckEqual(Mailbox(n)->HltRunCount, 0, "mode 0 clears the mailbox");

  // Mode 0: a run signal calls the function again, and the loop clears it.
  SharedStore(&x->ApFunction, reinterpret_cast<UINT64>(&SecondCall));
  expectedCalls = 1;
  SignalAll();
  Check(WaitFor(AllCalled, 1000), "mode 0: each AP answers its run signal once");

  // Mode 3: polling; only the AP's own signal counts.
  SharedStore(&x->ApIdleMode, static_cast<UINT32>(ApIdlePoll));
  DelayMicroseconds(1000);
  SharedStore(&Mailbox(1)->RunSignal, AP_RUN_SIGNAL | kApicIds[1]);
  DelayMicroseconds(5000);
  CheckEqual(SharedLoad(&calls[1]), 1, "mode 3: another AP's run signal is ignored");
  SharedStore(&Mailbox(1)->RunSignal, UINT64{0});
  expectedCalls = 2;
  SignalAll();
  Check(WaitFor(AllCalled, 1000), "mode 3: each AP answers its run signal");

  // Mode 2: MONITOR/MWAIT on the mailbox.
  SharedStore(&x->ApIdleMode, static_cast<UINT32>(ApIdleMwait));
  DelayMicroseconds(1000);
  expectedCalls = 3;
  SignalAll();
  Check(WaitFor(AllCalled, 1000), "mode 2: each AP answers its run signal");

  // Mode 1: HLT; a run signal alone does nothing, INIT + start-up IPI brings
  // the AP back through the real-mode entry, straight into the function,
  // with its table entry untouched now that collection is over. An AP
  // halts as soon as its idle loop reads mode 1 (MWAIT returns at once
  // here); the pause gives every vCPU thread time to get there.
  SharedStore(&x->ApIdleMode, static_cast<UINT32>(ApIdleHlt));
  DelayMicroseconds(50000);
  SharedStore(&Mailbox(3)->RunSignal, AP_RUN_SIGNAL | kApicIds[2]);
  DelayMicroseconds(5000);
  CheckEqual(SharedLoad(&calls[3]), 3, "mode 1: a halted AP ignores its run signal");
  SharedStore(&Mailbox(3)->RunSignal, UINT64{0});
  SharedStore(&x->ApIdleMode, static_cast<UINT32>(ApIdlePoll));
  SendIpi(kApicIds[2] << XAPIC_ICR_HIGH_DESTINATION_SHIFT, kIcrInit);
  DelayMicroseconds(10000);
  SendIpi(kApicIds[2] << XAPIC_ICR_HIGH_DESTINATION_SHIFT, kIcrStartup | kStartupVector);
  WaitFor([] { return SharedLoad(&calls[3]) == 4; }, 1000);
  CheckEqual(SharedLoad(&calls[3]), 4, "restarted AP calls the function at once");
  CheckEqual(x->ApicIdTable[kApicIds[2]].Number, 3, "restarted AP keeps its number");
}

}  // namespace

void KernelMain(UINT32 MultibootMagic, UINT32 MultibootInfo) {
  ConsoleWrite("AP start-up code on QEMU\n");
  Run();
  EndChecks();
}
