// procsim stress: boots, then runs a random mix of Framework and PI MP
// services calls from the BSP (blocking and not, single-thread and not, with
// and without time-outs; procedures that return at once, take a while or
// never return; enabling and disabling; role exchanges; WhoAmI and PI
// members called from APs) and checks after each call the status it must
// return and the invariants of the processor states and the events.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpuarch/cpu_arch.h"
#include "framework_mp_services.h"
#include "hw/hw.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "pi_mp_services.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"
#include "tools/procsim/cli.h"
#include "tools/procsim/scenario_options.h"
#include "tools/procsim/session.h"
#include "uefi/guids.h"
#include "uefi/status_name.h"
#include "uefi/system_table.h"

namespace procsim {
namespace {

// Makes a seeded random stream of MP services calls on the simulated BSP and checks the outcomes
// against the processor states. RunStress boots, starts the watchdog and runs Stress::Run on the
// BSP; Run picks an operation, then Sweep retires the event-driven operations that were signalled
// and compares the states with the expected ones. An operation hands its APs a Token in which they
// count their runs, and an Outstanding keeps what must hold when it completes. The two protocol
// pointers are shared by the BSP and the procedures on the APs, so they must be set before the
// first call.
FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* gFramework = nullptr;
EFI_MP_SERVICES_PROTOCOL* gPi = nullptr;

// The order matters: PiAll and PiThis cast Pick(4) to this type, so 0 is kQuick and 3 is
// kPiFromAp. A new value needs a wider pick there and a case in StressProcedure and WorkName.
enum class Work { kQuick, kSlow, kForever, kPiFromAp };

std::string StatusName(EFI_STATUS status) {
  const char* name = EfiStatusName(status);
  if (name != nullptr) return name;
  // The longest text is "0x" and 16 digits with the terminator, 19 bytes of the 32.
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(status));
  return text;
}

const char* WorkName(Work work) {
  switch (work) {
    case Work::kQuick:
      return "quick";
    case Work::kSlow:
      return "slow";
    case Work::kForever:
      return "forever";
    case Work::kPiFromAp:
      return "pi-from-ap";
  }
  return "?";
}

// What one operation hands its APs; each AP records what it saw.
struct Token {
  Work work = Work::kQuick;
  UINT64 slowTicks = 0;
  // One counter for each processor number. They are atomic because APs started together write to
  // the same token while the BSP may read it.
  std::atomic<UINT32> runs[kMaxCpus] = {};
  std::atomic<UINT32> badWhoAmI{0};
  std::atomic<UINT32> badApStatus{0};
  std::atomic<UINT32> traceNext{0};
  // Keeps the first eight runs for the message of CheckRunsOnce. A slot has a single writer, the
  // processor that drew its index from traceNext.
  uint64_t trace[8][4] = {};  // number, thread, TSC, state when it started
};

// Runs on the APs. It first proves its identity: the number WhoAmI gives must lead to the record
// that holds this processor's own APIC ID. A processor that fails this is counted in badWhoAmI and
// goes on as number 0, which keeps the array indexes below in range; CheckRunsOnce looks at
// badWhoAmI before the run counts.
void EFIAPI StressProcedure(void* Argument) {
  auto* token = static_cast<Token*>(Argument);
  UINTN number = 0;
  if (gFramework->WhoAmI(gFramework, &number) != EFI_SUCCESS || number >= MpData->NumberOfCpus ||
      MpData->CpuRecord[number].ApicId != GetApicId(nullptr, nullptr)) {
    token->badWhoAmI++;
    number = 0;
  }
  token->runs[number]++;
  // traceNext goes on counting past the eight slots, so a reader of the trace must bound its index
  // by 8 as well.
  const UINT32 slot = token->traceNext.fetch_add(1);
  if (slot < 8) {
    token->trace[slot][0] = number;
    token->trace[slot][1] = std::hash<std::thread::id>()(std::this_thread::get_id()) & 0xFFFF;
    token->trace[slot][2] = ReadTsc();
    token->trace[slot][3] = SharedLoad(&MpData->CpuRecord[number].State);
  }
  switch (token->work) {
    case Work::kQuick:
      break;
    case Work::kSlow: {
      const UINT64 end = ReadTsc() + token->slowTicks;
      while (ReadTsc() < end) CpuPause();
      break;
    }
    case Work::kForever:
      // The procedure has no way out of its own. PiAll and PiThis therefore pair this work with a
      // time-out that is never 0, and only Hang passes 0 on purpose.
      for (;;) CpuPause();
    case Work::kPiFromAp: {
      UINTN a = 0;
      UINTN b = 0;
      UINTN me = 0;
      // Of these PI members only WhoAmI may succeed on an AP, and it must agree with the number
      // the Framework protocol gave. StartupThisAP gets the same token, so a start that wrongly
      // went through would also show as an extra run.
      if (gPi->GetNumberOfProcessors(gPi, &a, &b) != EFI_DEVICE_ERROR) token->badApStatus++;
      if (gPi->StartupThisAP(gPi, StressProcedure, 0, nullptr, 0, token, nullptr) != EFI_DEVICE_ERROR) {
        token->badApStatus++;
      }
      if (gPi->EnableDisableAP(gPi, 1, TRUE, nullptr) != EFI_DEVICE_ERROR) token->badApStatus++;
      if (gPi->WhoAmI(gPi, &me) != EFI_SUCCESS || me != number) token->badApStatus++;
      break;
    }
  }
}

// Runs as an event notification at TPL_CALLBACK, so it is held off while a caller has raised the
// TPL to that level.
void EFIAPI CountSignal(EFI_EVENT, void* Context) { ++*static_cast<unsigned*>(Context); }

enum class OpType { kPiAll, kPiThis, kFrameworkAll, kFrameworkThis };

struct Outstanding {
  OpType type = OpType::kPiAll;
  std::string call;
  Token* token = nullptr;
  // On the heap, like finished below, so that the address given to the event stays the same
  // wherever this object lives.
  std::unique_ptr<unsigned> signals = std::make_unique<unsigned>(0);
  EFI_EVENT event = nullptr;
  std::set<UINTN> aps;
  // PiAll passes the address of this field to a non-blocking StartupAllAPs, so the object must not
  // move while the call is under way; ops_ holds it by pointer for that reason.
  UINTN* failedList = nullptr;
  std::unique_ptr<BOOLEAN> finished = std::make_unique<BOOLEAN>(FALSE);
  // Set when no further completion is expected: after the final checks, after a refused call, or
  // when a Framework call ended at once. The signal count is still watched afterwards.
  bool retired = false;
  // 0 means not stamped yet. Run counts calls from 1, so no real call has that number.
  uint64_t retiredAt = 0;  // call count when it ended
};

struct StressOptions {
  double seconds = 10;
  uint64_t seed = 1;
  int idleMode = -1;                      // -1: the mode the start-up chose
  uint64_t hangCall = 0;                  // 0: none; else that call is made to hang (to see the watchdog)
  std::optional<double> watchdogSeconds;  // host seconds a call may take; unset: from its legal duration
};

// The call being made, as the watchdog prints it.
class CurrentCall {
 public:
  // The code making the calls writes the text while the watchdog's thread may read it, hence the
  // lock. Text returns a copy, so a reader keeps no reference to text_ after the unlock.
  CurrentCall& operator=(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
    return *this;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  operator std::string() const { return Text(); }  // NOLINT(google-explicit-constructor)

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The longest a call may legally take in simulated time: the longest time-out
// a call is given (5 s), single-threaded slow work on 64 APs, and a second
// for the rest.
constexpr double kLongestLegalCallSeconds = 5.0 + 64 * 0.00205 + 1.0;
// A call still running after this many times its longest legal duration
// (and never before this many host seconds) is taken for hung.
constexpr double kWatchdogFactor = 10.0;
// One legal call takes at most 5 + 0.1312 + 1 = 6.1312 s, and ten times that is 61.3 s. The floor
// therefore decides only at a time dilation below about 0.49.
constexpr double kWatchdogFloorSeconds = 30.0;

// A host thread that ends the run when a call does not return: it prints the
// seed, the call and the state of every processor, and exits with 1.
class Watchdog {
 public:
  Watchdog(const sim::Machine& machine, uint64_t seed, const CurrentCall& call, double limitSeconds)
      : machine_(machine), seed_(seed), call_(call), limitSeconds_(limitSeconds), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      // The flag is set under the lock, but the lock is released before the join: Watch needs the
      // mutex to wake up, see stop_ and leave its loop.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Starts a fresh deadline in host time; arming again while armed simply replaces the old one. No
  // notification is needed, because Watch polls.
  void Arm(uint64_t call) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    number_ = call;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(limitSeconds_));
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      // The mutex is held here and given up only inside wait_for. The 20 ms poll means that a hang
      // is reported up to about that much after the deadline. Fire is entered with the mutex held
      // and does not come back.
      if (armed_ && std::chrono::steady_clock::now() >= deadline_) Fire();
      wake_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  [[noreturn]] void Fire() {
    std::fprintf(stderr, "procsim stress: hung (seed %llu, call %llu: %s): no return after %.0f s\n",
                 static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(number_), call_.Text().c_str(),
                 limitSeconds_);
    // The processors may still be changing these records, so each field is loaded atomically on
    // its own. The printed lines are not a snapshot of a single instant.
    const UINTN count = __atomic_load_n(&MpData->NumberOfCpus, __ATOMIC_ACQUIRE);
    const UINTN bsp = __atomic_load_n(&MpData->BspNumber, __ATOMIC_ACQUIRE);
    for (UINTN n = 0; n < count && n < kMaxCpus; ++n) {
      const UINT32 apicId = __atomic_load_n(&MpData->CpuRecord[n].ApicId, __ATOMIC_ACQUIRE);
      const UINT32 state = __atomic_load_n(&MpData->CpuRecord[n].State, __ATOMIC_ACQUIRE);
      std::string machineState = "machine processor not found";
      for (unsigned i = 0; i < machine_.ProcessorCount(); ++i) {
        // The driver's processor number and the machine's index are separate numberings; the APIC
        // ID links the two.
        if (machine_.ApicId(i) != apicId) continue;
        machineState = machine_.IsStopped(i) ? "stopped" : (machine_.IsRunning(i) ? "running" : "not running");
      }
      std::fprintf(stderr, "  processor %llu%s (APIC ID %u): state %s, %s\n", static_cast<unsigned long long>(n),
                   n == bsp ? " BSP" : "", apicId, CpuStateName(state), machineState.c_str());
    }
    std::fflush(stderr);
    // Leaves without running destructors or exit handlers, which could wait for the call that
    // hangs. Standard error is flushed just before, since _Exit need not do it.
    std::_Exit(kExitFailed);
  }
  static const char* CpuStateName(UINT32 state) {
    // Indexed by the State value, so the order must follow the driver's state constants: 5 prints
    // as "disabled", 6 and above as "unknown".
    static const char* const kNames[] = {"idle", "queued", "assigned", "busy", "finished", "disabled"};
    return state < 6 ? kNames[state] : "unknown";
  }

  const sim::Machine& machine_;
  const uint64_t seed_;
  const CurrentCall& call_;
  const double limitSeconds_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool armed_ = false;
  uint64_t number_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  // Must stay the last member. Members are initialised in the order of declaration, and the thread
  // starts Watch at once, which uses the mutex, the flags and the deadline above.
  std::thread thread_;
};

class Stress {
 public:
  Stress(scenario::Platform& platform, const StressOptions& options, Watchdog& watchdog, CurrentCall& call)
      : platform_(platform), options_(options), rng_(options.seed), watchdog_(watchdog), call_(call) {}

  // Runs on the BSP; false after a violation (already printed).
  bool Run();

 private:
  EFI_BOOT_SERVICES* Bs() { return platform_.SystemTable()->BootServices; }
  UINTN Count() const { return MpData->NumberOfCpus; }
  UINTN Bsp() const { return MpData->BspNumber; }
  UINT32 State(UINTN n) const { return SharedLoad(&MpData->CpuRecord[n].State); }
  // Gives 0 to limit - 1, so Pick(4) gives 0 to 3. limit must be at least 1, because 0 - 1 wraps
  // to the largest unsigned value.
  unsigned Pick(unsigned limit) { return std::uniform_int_distribution<unsigned>(0, limit - 1)(rng_); }
  // Draws again until the number is not the BSP's. With a single processor that loop would never
  // end, so the BSP itself is returned, and callers must be ready for it.
  UINTN PickAp() {
    if (Count() < 2) return Bsp();
    UINTN n = Bsp();
    while (n == Bsp()) n = Pick(static_cast<unsigned>(Count()));
    return n;
  }
  // Tokens are kept until the Stress object goes away, because the APs hold only a raw pointer to
  // theirs and may use it after the call that passed it has returned.
  Token* NewToken(Work work) {
    tokens_.push_back(std::make_unique<Token>());
    Token* token = tokens_.back().get();
    token->work = work;
    // 50 to 2049 microseconds, turned into TSC ticks. The value is drawn for every kind of work,
    // though only kSlow uses it.
    token->slowTicks = TscTicksPerMicrosecond * (50 + Pick(2000));
    return token;
  }
  bool Fail(const std::string& what);
  std::string StateText();
  bool Check(bool ok, const std::string& what) { return ok || Fail(what); }
  bool ExpectStatus(EFI_STATUS got, EFI_STATUS want) {
    if (got == want) return true;
    return Fail(std::string("returned ") + StatusName(got) + ", expected " + StatusName(want));
  }
  bool CheckRunsOnce(const Token& token, const std::set<UINTN>& aps);
  bool Sweep();
  bool Retire(Outstanding& op);
  bool Reachable(const std::set<UINTN>& aps);
  // Finished or queued APs count as busy too: anything but idle and disabled does.
  bool IsBusy() {
    for (UINTN n = 0; n < Count(); ++n) {
      if (n != Bsp() && State(n) != CpuStateIdle && State(n) != CpuStateDisabled) return true;
    }
    return false;
  }
  // The set is ordered by processor number, which Retire relies on when it compares it with
  // FailedCpuList.
  std::set<UINTN> IdleAps() {
    std::set<UINTN> idle;
    for (UINTN n = 0; n < Count(); ++n) {
      if (n != Bsp() && State(n) == CpuStateIdle) idle.insert(n);
    }
    return idle;
  }
  bool AnyOutstanding() {
    for (const auto& op : ops_) {
      if (!op->retired) return true;
    }
    return false;
  }
  // Copies call_ as the operation's name, so the caller must set call_ first. A failed CreateEvent
  // is only noted here, because the function returns a reference; Sweep turns it into a violation.
  Outstanding& NewOp(OpType type, Token* token) {
    ops_.push_back(std::make_unique<Outstanding>());
    Outstanding& op = *ops_.back();
    op.type = type;
    op.call = call_;
    op.token = token;
    if (Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, op.signals.get(), &op.event) != EFI_SUCCESS) {
      op.event = nullptr;
      eventFailed_ = true;
    }
    return op;
  }

  bool PiAll();
  bool PiThis();
  bool FrameworkAll();
  bool FrameworkThis();
  bool EnableDisable();
  bool Switch();
  void Hang();

  scenario::Platform& platform_;
  StressOptions options_;
  std::mt19937_64 rng_;
  Watchdog& watchdog_;
  CurrentCall& call_;
  std::vector<std::unique_ptr<Token>> tokens_;
  std::vector<std::unique_ptr<Outstanding>> ops_;
  // The expected state by processor number, with every processor taken as enabled at first.
  // EnableDisable and Switch update it after a call succeeded, and Sweep compares the driver's
  // records with it.
  std::vector<bool> disabled_ = std::vector<bool>(kMaxCpus, false);
  uint64_t calls_ = 0;
  bool eventFailed_ = false;
};

std::string Stress::StateText() {
  std::ostringstream text;
  text << "BSP " << Bsp() << "; states:";
  for (UINTN n = 0; n < Count(); ++n) text << ' ' << n << '=' << State(n);
  text << "; outstanding:";
  for (const auto& op : ops_) {
    if (!op->retired) text << " [" << op->call << ", signals " << *op->signals << "]";
  }
  return text.str();
}

// Returns false in every case, so that a check can report and give up in one return statement. It
// prints call_, which must therefore name the operation at fault when this is called.
bool Stress::Fail(const std::string& what) {
  std::fprintf(stderr, "procsim stress: violation (seed %llu, call %llu: %s): %s\n  %s\n",
               static_cast<unsigned long long>(options_.seed), static_cast<unsigned long long>(calls_),
               call_.Text().c_str(), what.c_str(), StateText().c_str());
  return false;
}

// The processors in aps must have run exactly once and all others not at all, so an empty set
// asserts that a refused call started nothing. With aps {2}, both runs[2] == 2 and runs[3] == 1
// are violations. The two error counters come first, since a wrong WhoAmI also spoils the run
// counts.
bool Stress::CheckRunsOnce(const Token& token, const std::set<UINTN>& aps) {
  if (token.badWhoAmI != 0) return Fail("WhoAmI on an AP named another processor");
  if (token.badApStatus != 0) return Fail("a PI member called on an AP returned the wrong status");
  for (UINTN n = 0; n < kMaxCpus; ++n) {
    const UINT32 want = aps.count(n) != 0 ? 1 : 0;
    if (token.runs[n] != want) {
      std::string trace;
      for (UINT32 i = 0; i < 8 && i < token.traceNext; ++i) {
        trace += " [" + std::to_string(token.trace[i][0]) + " t" + std::to_string(token.trace[i][1]) + " @" +
                 std::to_string(token.trace[i][2]) + " s" + std::to_string(token.trace[i][3]) + "]";
      }
      return Fail("processor " + std::to_string(n) + " ran the procedure " + std::to_string(token.runs[n].load()) +
                  " times, expected " + std::to_string(want) + ";" + trace);
    }
  }
  return true;
}

// Checks that APs whose procedure timed out take work again: each gets a blocking quick procedure
// without a time-out and must finish it. The BSP is skipped, and so is an AP that is no longer
// idle, since it may have been disabled or given other work since.
bool Stress::Reachable(const std::set<UINTN>& aps) {
  for (UINTN n : aps) {
    if (n == Bsp() || State(n) != CpuStateIdle) continue;
    Token* token = NewToken(Work::kQuick);
    BOOLEAN finished = FALSE;
    if (gPi->StartupThisAP(gPi, StressProcedure, n, nullptr, 0, token, &finished) != EFI_SUCCESS || !finished) {
      return Fail("processor " + std::to_string(n) + " does not answer after its time-out");
    }
    if (!CheckRunsOnce(*token, {n})) return false;
  }
  return true;
}

// Makes the final checks of an operation that completed. It is marked retired first, so that the
// states printed for a violation no longer list it as outstanding. call_ is swapped for the
// duration because the operation may have been started many calls ago, and a message must name
// that one and not the current call.
bool Stress::Retire(Outstanding& op) {
  op.retired = true;
  const std::string saved = call_;
  call_ = op.call + " (completion)";
  bool ok = true;
  switch (op.type) {
    case OpType::kPiAll:
      if (op.token->work == Work::kForever) {
        // None of the APs can have finished this work, so all of them must be listed. With aps {1,
        // 3} the list must read 1, 3, END_OF_CPU_LIST, which is why one entry more than the set's
        // size is read. A null list leaves got empty and so fails the comparison.
        std::vector<UINTN> want(op.aps.begin(), op.aps.end());
        want.push_back(END_OF_CPU_LIST);
        std::vector<UINTN> got;
        for (UINTN i = 0; op.failedList != nullptr && i <= op.aps.size(); ++i) got.push_back(op.failedList[i]);
        if (got != want) {
          std::string text = "FailedCpuList is not the pending APs in increasing order ending with 0xFFFFFFFF: got";
          for (UINTN v : got) text += " " + std::to_string(v);
          text += ", expected";
          for (UINTN v : want) text += " " + std::to_string(v);
          text += "; runs";
          for (UINTN n = 0; n < Count(); ++n) text += " " + std::to_string(op.token->runs[n].load());
          ok = Fail(text);
        }
        ok = ok && Reachable(op.aps);
      } else {
        ok =
            Check(op.failedList == nullptr, "FailedCpuList set without a time-out") && CheckRunsOnce(*op.token, op.aps);
      }
      break;
    case OpType::kPiThis:
      if (op.token->work == Work::kForever) {
        // A procedure that never returns can only have ended by the time-out, so Finished must
        // still be FALSE and the AP must be usable again.
        ok = Check(!*op.finished, "Finished TRUE after a time-out") && Reachable(op.aps);
      } else {
        ok = Check(*op.finished != FALSE, "Finished FALSE after completion") && CheckRunsOnce(*op.token, op.aps);
      }
      break;
    case OpType::kFrameworkAll:
    case OpType::kFrameworkThis:
      // An operation gets here after its Framework call timed out. Its work ends by itself, so by
      // the time of the signal each AP must have run it once.
      ok = CheckRunsOnce(*op.token, op.aps);
      break;
  }
  call_ = saved;
  return ok;
}

// Runs after every random call and repeatedly while Run drains. Retire may start procedures and
// add tokens through Reachable, but it adds nothing to ops_, so the loop over ops_ stays valid.
bool Stress::Sweep() {
  if (eventFailed_) return Fail("CreateEvent failed");
  for (auto& op : ops_) {
    // Stamped by the first Sweep after the end. An operation stamped in call 10 keeps its event
    // until call 43, the first for which 10 + 32 is less, and a second signal in between is still
    // caught below.
    if (op->retired && op->retiredAt == 0) op->retiredAt = calls_;
    // The core's event table is finite: an event that stayed at one signal
    // for a while is closed.
    if (op->retired && op->event != nullptr && op->retiredAt + 32 < calls_) {
      (void)Bs()->CloseEvent(op->event);
      op->event = nullptr;
    }
    // Applies to retired operations as well. call_ is not restored, because the violation ends the
    // run.
    if (*op->signals > 1) {
      call_ = op->call;
      return Fail("event signalled " + std::to_string(*op->signals) + " times");
    }
    // A single signal is the completion of an event-driven operation, whether its work ended or
    // its time-out expired.
    if (!op->retired && *op->signals == 1 && !Retire(*op)) return false;
  }
  // Every processor is idle, disabled, or in an operation still under way.
  std::set<UINTN> busy;
  // The APs of unfinished operations may change state at any moment, so the check below leaves
  // them out.
  for (const auto& op : ops_) {
    if (!op->retired) busy.insert(op->aps.begin(), op->aps.end());
  }
  for (UINTN n = 0; n < Count(); ++n) {
    if (n == Bsp() || busy.count(n) != 0) continue;
    const UINT32 want = disabled_[n] ? CpuStateDisabled : CpuStateIdle;
    if (State(n) != want) {
      return Fail("processor " + std::to_string(n) + " is in state " + std::to_string(State(n)) + ", expected " +
                  std::to_string(want));
    }
  }
  return true;
}

bool Stress::PiAll() {
  const Work work = static_cast<Work>(Pick(4));
  const BOOLEAN single = Pick(3) == 0 ? TRUE : FALSE;
  const bool blocking = Pick(2) == 0;
  // A procedure that never returns gets 2000 to 21999 microseconds. The others get no limit or 5
  // seconds, far more than slow work needs: 64 APs one after another take about 0.13 s. An expired
  // time-out is therefore expected for kForever alone.
  const UINTN timeout = work == Work::kForever ? 2000 + Pick(20000) : (Pick(2) == 0 ? 0 : 5000000);
  Token* token = NewToken(work);
  call_ = std::string("PI StartupAllAPs(") + WorkName(work) + (single ? ", single" : "") +
          (blocking ? ", blocking" : ", event") + ", timeout " + std::to_string(timeout) + ")";
  // At this level, notifications of TPL_CALLBACK cannot run on the BSP between reading the states
  // and making the call, so they cannot make the prediction out of date.
  const EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  // An all-APs operation that still has an owner makes the call fail as busy, whatever the
  // processor states show.
  const bool busy = IsBusy() || CurrentAllApsOwner() != AllApsOwnerNone;
  const std::set<UINTN> idle = IdleAps();
  // No real list has this address. If the service leaves the output alone, the null checks made
  // later fail.
  UINTN* failed = reinterpret_cast<UINTN*>(1);
  Outstanding* op = nullptr;
  EFI_EVENT event = nullptr;
  if (!blocking) {
    // Set up before the call, because both the event and the place for the failed list must exist
    // when the APs start.
    op = &NewOp(OpType::kPiAll, token);
    event = op->event;
  }
  UINTN** listOut = op != nullptr ? &op->failedList : &failed;
  const EFI_STATUS status = gPi->StartupAllAPs(gPi, StressProcedure, single, event, timeout, token, listOut);
  Bs()->RestoreTPL(old);
  // The cases are in order of precedence. With idle APs and kForever, a blocking call must return
  // EFI_TIMEOUT, while the same call with an event returns EFI_SUCCESS and its time-out shows only
  // when the event is signalled.
  const EFI_STATUS want = busy                     ? EFI_NOT_READY
                          : idle.empty()           ? EFI_NOT_STARTED
                          : !blocking              ? EFI_SUCCESS
                          : work == Work::kForever ? EFI_TIMEOUT
                                                   : EFI_SUCCESS;
  if (!ExpectStatus(status, want)) return false;
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    // A refused call will not signal its event, so leaving the operation outstanding would make
    // the drain in Run fail.
    if (op != nullptr) op->retired = true;
    return Check(*listOut == nullptr, "FailedCpuList not NULL after a refused call") && CheckRunsOnce(*token, {});
  }
  if (op != nullptr) {
    // The APs that were idle before the call are the ones it started. Sweep needs them to know
    // which processors are under way, and Retire to know which must have run.
    op->aps = idle;
    return true;
  }
  // A blocking call has already completed, so it goes straight through the checks of Retire. This
  // record has no event and is not entered in ops_.
  Outstanding done;
  done.type = OpType::kPiAll;
  done.call = call_;
  done.token = token;
  done.aps = idle;
  done.failedList = failed;
  return Retire(done);
}

bool Stress::PiThis() {
  const Work work = static_cast<Work>(Pick(4));
  const bool blocking = Pick(2) == 0;
  const UINTN timeout = work == Work::kForever ? 2000 + Pick(20000) : (Pick(2) == 0 ? 0 : 5000000);
  // One call in eight names the BSP on purpose, which the service must refuse.
  const UINTN n = Pick(8) == 0 ? Bsp() : PickAp();
  Token* token = NewToken(work);
  call_ = std::string("PI StartupThisAP(") + WorkName(work) + ", " + std::to_string(n) +
          (blocking ? ", blocking" : ", event") + ", timeout " + std::to_string(timeout) + ")";
  const EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  const UINT32 state = State(n);
  Outstanding* op = nullptr;
  EFI_EVENT event = nullptr;
  BOOLEAN finished = FALSE;
  BOOLEAN* finishedOut = &finished;
  if (!blocking) {
    op = &NewOp(OpType::kPiThis, token);
    event = op->event;
    // The service may write Finished after this method has returned, so a non-blocking call cannot
    // use the local variable.
    finishedOut = op->finished.get();
  }
  const EFI_STATUS status = gPi->StartupThisAP(gPi, StressProcedure, n, event, timeout, token, finishedOut);
  Bs()->RestoreTPL(old);
  // The BSP and disabled APs are invalid parameters; only an enabled AP that has other work gives
  // EFI_NOT_READY.
  const EFI_STATUS want = n == Bsp() || state == CpuStateDisabled ? EFI_INVALID_PARAMETER
                          : state != CpuStateIdle                 ? EFI_NOT_READY
                          : !blocking                             ? EFI_SUCCESS
                          : work == Work::kForever                ? EFI_TIMEOUT
                                                                  : EFI_SUCCESS;
  if (!ExpectStatus(status, want)) return false;
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    if (op != nullptr) op->retired = true;
    return CheckRunsOnce(*token, {});
  }
  if (op != nullptr) {
    op->aps = {n};
    return true;
  }
  if (work == Work::kForever) return Check(!finished, "Finished TRUE after a time-out") && Reachable({n});
  return Check(finished != FALSE, "Finished FALSE after completion") && CheckRunsOnce(*token, {n});
}

bool Stress::FrameworkAll() {
  const Work work = Pick(2) == 0 ? Work::kQuick : Work::kSlow;
  const BOOLEAN single = Pick(3) == 0 ? TRUE : FALSE;
  // 100 to 3099 microseconds, against slow work of 50 to 2049 for each AP, so the time-out may or
  // may not expire. Both outcomes are accepted below.
  const UINTN timeout = Pick(2) == 0 ? 0 : 100 + Pick(3000);
  Token* token = NewToken(work);
  call_ = std::string("Framework StartupAllAPs(") + WorkName(work) + (single ? ", single" : "") + ", timeout " +
          std::to_string(timeout) + ")";
  Outstanding& op = NewOp(OpType::kFrameworkAll, token);
  // Filled with a marker that is no processor number, so the first untouched entry shows where the
  // service stopped writing.
  std::vector<UINTN> list(kMaxCpus, 0xDEAD);
  const EFI_STATUS status =
      gFramework->StartupAllAPs(gFramework, StressProcedure, single, op.event, timeout, token, list.data());
  std::set<UINTN> selected;
  // The entries before the marker are the processors the call left out, and every other AP must
  // run. With six processors, BSP 0 and a list of 2, 5, the selected ones are 1, 3 and 4.
  std::set<UINTN> skipped(list.begin(), std::find(list.begin(), list.end(), UINTN{0xDEAD}));
  for (UINTN n = 0; n < Count(); ++n) {
    if (n != Bsp() && skipped.count(n) == 0) selected.insert(n);
  }
  op.aps = selected;
  if (status == EFI_SUCCESS) {
    op.retired = true;
    return CheckRunsOnce(*token, selected);
  }
  // The APs go on after the time-out, so the operation stays outstanding until its event is
  // signalled. Without a time-out this status is a violation, which the last return reports.
  if (status == EFI_TIMEOUT && timeout != 0) return true;
  op.retired = true;
  return ExpectStatus(status, EFI_SUCCESS);
}

bool Stress::FrameworkThis() {
  const Work work = Pick(2) == 0 ? Work::kQuick : Work::kSlow;
  const UINTN timeout = Pick(2) == 0 ? 0 : 100 + Pick(3000);
  const UINTN n = PickAp();
  Token* token = NewToken(work);
  call_ = std::string("Framework StartupThisAP(") + WorkName(work) + ", " + std::to_string(n) + ", timeout " +
          std::to_string(timeout) + ")";
  Outstanding& op = NewOp(OpType::kFrameworkThis, token);
  const EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  const UINT32 state = State(n);
  const EFI_STATUS status = gFramework->StartupThisAP(gFramework, StressProcedure, n, op.event, timeout, token);
  Bs()->RestoreTPL(old);
  op.aps = {n};
  // The Framework member answers EFI_INVALID_PARAMETER for a busy AP too, where the PI member
  // gives EFI_NOT_READY. The BSP gets here only when PickAp found no AP.
  if (n == Bsp() || state != CpuStateIdle) {
    op.retired = true;
    return ExpectStatus(status, EFI_INVALID_PARAMETER) && CheckRunsOnce(*token, {});
  }
  if (status == EFI_SUCCESS) {
    op.retired = true;
    return CheckRunsOnce(*token, {n});
  }
  if (status == EFI_TIMEOUT && timeout != 0) return true;
  op.retired = true;
  return ExpectStatus(status, EFI_SUCCESS);
}

bool Stress::EnableDisable() {
  // The BSP cannot be enabled or disabled; without an AP there is nothing to pick.
  if (Count() < 2) return true;
  const UINTN n = PickAp();
  // Two requests in three enable the AP, and one in four reports it as unhealthy on the next line.
  // The two are drawn independently, so an enabled AP can be marked unhealthy.
  const BOOLEAN enable = Pick(3) != 0 ? TRUE : FALSE;
  UINT32 health = Pick(4) == 0 ? 0 : PROCESSOR_HEALTH_STATUS_BIT;
  call_ = std::string("PI EnableDisableAP(") + std::to_string(n) + (enable ? ", enable" : ", disable") + ")";
  const EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  const UINT32 state = State(n);
  const EFI_STATUS status = gPi->EnableDisableAP(gPi, n, enable, &health);
  Bs()->RestoreTPL(old);
  // An AP with work under way can be neither enabled nor disabled. disabled_ must stay as it is
  // then, since the refused call changed nothing.
  if (state != CpuStateIdle && state != CpuStateDisabled) return ExpectStatus(status, EFI_INVALID_PARAMETER);
  if (!ExpectStatus(status, EFI_SUCCESS)) return false;
  disabled_[n] = !enable;
  EFI_PROCESSOR_INFORMATION info{};
  if (!ExpectStatus(gPi->GetProcessorInfo(gPi, n, &info), EFI_SUCCESS)) return false;
  const bool healthy = (health & PROCESSOR_HEALTH_STATUS_BIT) != 0;
  // The health bit must come back as it was passed in. The enabled bit must follow the request
  // except on a secondary thread, where a difference is accepted.
  return Check(((info.StatusFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0) == healthy, "health flag not mapped") &&
         Check(((info.StatusFlag & PROCESSOR_ENABLED_BIT) != 0) == (enable != FALSE) ||
                   MpData->CpuRecord[n].IsSecondaryThread,
               "enabled flag does not follow the request");
}

bool Stress::Switch() {
  // The roles are exchanged only while no operation is under way and no AP is busy. Otherwise the
  // turn makes no call and counts as passed.
  if (AnyOutstanding() || IsBusy()) return true;
  const std::set<UINTN> idle = IdleAps();
  if (idle.empty()) return true;
  auto it = idle.begin();
  std::advance(it, Pick(static_cast<unsigned>(idle.size())));
  const UINTN target = *it;
  const UINTN oldBsp = Bsp();
  const BOOLEAN enableOld = Pick(4) != 0 ? TRUE : FALSE;
  call_ = "PI SwitchBSP(" + std::to_string(target) + (enableOld ? ", TRUE)" : ", FALSE)");
  if (!ExpectStatus(gPi->SwitchBSP(gPi, target, enableOld), EFI_SUCCESS)) return false;
  UINTN me = 0;
  if (!ExpectStatus(gPi->WhoAmI(gPi, &me), EFI_SUCCESS)) return false;
  if (!Check(me == target && Bsp() == target, "WhoAmI on the new BSP does not name it")) return false;
  // Both entries follow the exchange. Sweep skips the current BSP, but the entry of target counts
  // again as soon as a later exchange makes it an AP.
  disabled_[target] = false;
  disabled_[oldBsp] = !enableOld;
  EFI_PROCESSOR_INFORMATION info{};
  if (!ExpectStatus(gPi->GetProcessorInfo(gPi, target, &info), EFI_SUCCESS)) return false;
  if (!Check((info.StatusFlag & PROCESSOR_AS_BSP_BIT) != 0, "the new BSP lacks the BSP flag")) return false;
  return Check(State(oldBsp) == (enableOld ? CpuStateIdle : CpuStateDisabled), "the old BSP is not idle or disabled");
}

// A call that does not return, made on purpose: a blocking StartupThisAP
// without time-out of a procedure that never returns (or, without an AP to
// give it to, the BSP spinning in place of a call).
void Stress::Hang() {
  const std::set<UINTN> idle = IdleAps();
  if (idle.empty()) {
    call_ = "a call made to hang (--hang-call): the BSP spins";
    for (;;) CpuPause();
  }
  const UINTN n = *idle.begin();
  call_ = "PI StartupThisAP(forever, " + std::to_string(n) + ", blocking, timeout 0), made to hang (--hang-call)";
  Token* token = NewToken(Work::kForever);
  (void)gPi->StartupThisAP(gPi, StressProcedure, n, nullptr, 0, token, nullptr);
  for (;;) CpuPause();  // not reached: the call does not return
}

bool Stress::Run() {
  // The time is host time and is looked at only between calls. With 0 seconds no random call is
  // made, and the run goes straight to the drain and the final check.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.seconds);
  while (std::chrono::steady_clock::now() < end) {
    ++calls_;
    watchdog_.Arm(calls_);
    // Comes after Arm, so that the watchdog has a deadline for the hang. calls_ is at least 1
    // here, so a hangCall of 0 never matches.
    if (calls_ == options_.hangCall) Hang();
    bool ok = true;
    // The weights out of 20 are 5 for PiAll, 4 for PiThis, 3 for each Framework start, 2 for
    // EnableDisable and 1 for Switch. The remaining 2 go to WhoAmI with a pause that lets
    // operations under way progress.
    switch (Pick(20)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        ok = PiAll();
        break;
      case 5:
      case 6:
      case 7:
      case 8:
        ok = PiThis();
        break;
      case 9:
      case 10:
      case 11:
        ok = FrameworkAll();
        break;
      case 12:
      case 13:
      case 14:
        ok = FrameworkThis();
        break;
      case 15:
      case 16:
        ok = EnableDisable();
        break;
      case 17:
        ok = Switch();
        break;
      default:
        call_ = "WhoAmI on the BSP";
        {
          UINTN me = 0;
          ok = ExpectStatus(gPi->WhoAmI(gPi, &me), EFI_SUCCESS) && Check(me == Bsp(), "WhoAmI on the BSP");
        }
        (void)Bs()->Stall(Pick(3000));
        break;
    }
    // Sweep comes before Disarm because completions can make calls of their own through Reachable,
    // and those can hang too.
    if (!ok || !Sweep()) return false;
    watchdog_.Disarm();
  }
  // Let everything under way end, then every enabled AP must answer.
  call_ = "drain";
  // Waits at most 20000 times 1 ms, 20 s of stalls, against a longest time-out of 5 s. Arming on
  // each turn makes the watchdog's limit apply to one stall and its Sweep, not to the whole drain.
  for (int i = 0; i < 20000 && AnyOutstanding(); ++i) {
    watchdog_.Arm(calls_);
    (void)Bs()->Stall(1000);
    if (!Sweep()) return false;
  }
  if (AnyOutstanding()) return Fail("operations still under way long after their end");
  // Nothing is outstanding any more. Another 30 ms gives a surplus signal or a late state change
  // time to appear before the last Sweep.
  watchdog_.Arm(calls_);
  (void)Bs()->Stall(30000);
  if (!Sweep()) return false;
  call_ = "final PI StartupAllAPs";
  Token* token = NewToken(Work::kQuick);
  // Taken before the call as the expected set. If every AP is disabled it is empty, and the call
  // must then return EFI_NOT_STARTED and run nothing.
  const std::set<UINTN> idle = IdleAps();
  const EFI_STATUS status = gPi->StartupAllAPs(gPi, StressProcedure, FALSE, nullptr, 0, token, nullptr);
  if (!ExpectStatus(status, idle.empty() ? EFI_NOT_STARTED : EFI_SUCCESS)) return false;
  if (!CheckRunsOnce(*token, idle)) return false;
  watchdog_.Disarm();
  std::printf(
      "procsim stress: seed %llu, %llu calls, %zu processors, idle mode %u: passed\n",
      static_cast<unsigned long long>(options_.seed), static_cast<unsigned long long>(calls_),
      static_cast<size_t>(Count()),
      SharedLoad(
          &reinterpret_cast<AP_EXCHANGE_INFO*>(MpHeaderBlock->WakeupBuffer + kApExchangeInfoOffset)->ApIdleMode));
  return true;
}

// Idle mode 2 waits in MONITOR/MWAIT: a processor without MONITOR
// (CPUID.01H:ECX[3]), or with it switched off in IA32_MISC_ENABLE[18],
// faults on it.
void CheckIdleModeRuns(int mode, const scenario::Options& options, const sim::Machine& machine) {
  if (mode != ApIdleMwait) return;
  const sim::Profile& profile = machine.Config().profile;
  for (unsigned i = 0; i < machine.ProcessorCount() && i < profile.cpus.size(); ++i) {
    // A profile without leaf 1 is treated like one whose MONITOR bit is clear. The loop stops at
    // the shorter of the machine's processors and the profile's entries.
    const sim::CpuidLeaf* leaf1 = profile.cpus[i].Find(1);
    if (leaf1 == nullptr || (leaf1->ecx & (1U << 3)) == 0) {
      throw UsageError("--idle-mode 2: the processor with APIC ID " + std::to_string(machine.ApicId(i)) +
                       " has no MONITOR/MWAIT (CPUID.01H:ECX[3] is 0); use idle mode 1 or 3");
    }
  }
  const auto misc = options.msrOverrides.find(0x1A0);  // IA32_MISC_ENABLE
  // Only a value given for this MSR in the options is examined. 0x40000 has bit 18 set and passes,
  // 0 is refused, and without an override nothing is checked.
  if (misc != options.msrOverrides.end() && (misc->second & (1ULL << 18)) == 0) {
    throw UsageError("--idle-mode 2: IA32_MISC_ENABLE[18] is clear, MONITOR/MWAIT is switched off");
  }
}

int RunStress(const StressOptions& options, const scenario::Options& scenarioOptions) {
  BootSession session(scenarioOptions);
  scenario::Platform& platform = session.Platform();
  // Placed between building the platform and booting it: the check needs the machine, and an idle
  // mode that cannot run is refused before any code of the driver runs.
  CheckIdleModeRuns(options.idleMode, scenarioOptions, platform.Machine());
  const scenario::BootReport report = platform.Boot();
  // The rest of the run dereferences these globals without checking them again, so it must not
  // start unless the boot has set them.
  if (!report.entryReturned || MpData == nullptr || MpHeaderBlock == nullptr || MpHeaderBlock->WakeupBuffer == 0) {
    std::fprintf(stderr, "procsim stress: seed %llu: the boot did not bring up the MP services (entry point: %s)\n",
                 static_cast<unsigned long long>(options.seed),
                 report.entryReturned ? StatusName(report.entryStatus).c_str() : "did not return");
    return kExitFailed;
  }
  const double dilation = platform.Machine().Config().timeDilation;
  // Legal durations are simulated time and the watchdog counts host time, so the dilation scales
  // the limit: 2 gives about 122.6 s, while 0.25 would give 15.3 s and is raised to 30. A value
  // from the command line is used as it is.
  const double limit = options.watchdogSeconds.value_or(
      std::max(kWatchdogFloorSeconds, kWatchdogFactor * kLongestLegalCallSeconds * dilation));
  // Declared before the watchdog, which keeps a reference to it. Locals are destroyed in reverse
  // order, so the watchdog's thread is joined before the text goes away.
  CurrentCall call;
  call = "boot";
  Watchdog watchdog(platform.Machine(), options.seed, call, limit);
  // Stays false when a protocol cannot be located and the function below returns early, so that
  // case counts as a failed run.
  bool passed = false;
  const bool ran = platform.RunOnBsp([&] {
    void* interface = nullptr;
    EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
    if (EFI_ERROR(bs->LocateProtocol(&FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface))) return;
    gFramework = static_cast<FRAMEWORK_EFI_MP_SERVICES_PROTOCOL*>(interface);
    if (EFI_ERROR(bs->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface))) return;
    gPi = static_cast<EFI_MP_SERVICES_PROTOCOL*>(interface);
    if (options.idleMode > 0) {
      // The mode is stored in the exchange area the APs share, before the first random call. The
      // default of -1 leaves the mode of the start-up in place.
      auto* exchange = reinterpret_cast<AP_EXCHANGE_INFO*>(MpHeaderBlock->WakeupBuffer + kApExchangeInfoOffset);
      SharedStore(&exchange->ApIdleMode, static_cast<UINT32>(options.idleMode));
    }
    Stress stress(platform, options, watchdog, call);
    passed = stress.Run();
  });
  if (!ran) {
    std::fprintf(stderr, "procsim stress: seed %llu: the BSP stopped\n", static_cast<unsigned long long>(options.seed));
    for (const auto& stop : platform.Machine().Stops()) std::fprintf(stderr, "  %s\n", stop.message.c_str());
    return kExitFailed;
  }
  if (!passed) return kExitFailed;
  // The simulated MWAIT gives up after 5 ms of host time; a wait only that
  // ended while the run signal was there since MONITOR armed is a lost
  // wake-up, one a processor would never have ended.
  if (const uint64_t lost = platform.Machine().LostWakeups(); lost != 0) {
    std::fprintf(stderr,
                 "procsim stress: seed %llu: %llu wake-ups of APs in MONITOR/MWAIT were lost (only the simulated "
                 "safety time-out ended their wait)\n",
                 static_cast<unsigned long long>(options.seed), static_cast<unsigned long long>(lost));
    return kExitFailed;
  }
  // An AP can stop without making any check on the BSP fail, so a run that passed is still failed
  // here if the machine recorded a stop.
  const auto stops = platform.Machine().Stops();
  if (!stops.empty()) {
    std::fprintf(stderr, "procsim stress: seed %llu: a processor stopped: %s\n",
                 static_cast<unsigned long long>(options.seed), stops.front().message.c_str());
    return kExitFailed;
  }
  return kExitPassed;
}

}  // namespace

void AddStressCommand(CLI::App& procsim, CommandSet& commands) {
  struct Arguments {
    ScenarioArguments scenario;
    std::string seconds = "10";
    std::string seed = "1";
    std::string idleMode;
    std::string hangCall;
    std::string watchdog;
    CLI::Option* idleModeOption = nullptr;
    CLI::Option* hangCallOption = nullptr;
    CLI::Option* watchdogOption = nullptr;
  };
  // The options write into these members when the command line is parsed, after this function has
  // returned. The copy of the shared pointer in the function given to commands keeps them alive
  // until then.
  auto arguments = std::make_shared<Arguments>();
  CLI::App* stress = procsim.add_subcommand(
      "stress",
      "Boot, then make a random mix of Framework and PI MP services calls from the BSP for a while, checking after "
      "each call its status and the processors' states; a violation prints the seed, the call and the states and "
      "exits 1, and so does a call that does not return (the watchdog).");
  stress->add_option("--seconds", arguments->seconds, "how long to make calls, host seconds (0 to 86400)")
      ->type_name("S")
      ->capture_default_str();
  stress->add_option("--seed", arguments->seed, "seed of the random mix (0 to 2^64-1; the same seed, the same calls)")
      ->type_name("N")
      ->capture_default_str();
  arguments->idleModeOption =
      stress
          ->add_option("--idle-mode", arguments->idleMode,
                       "how idle APs wait: 1 HLT, 2 MONITOR/MWAIT (needs MONITOR), 3 polling (default: what the "
                       "start-up chose)")
          ->type_name("M");
  arguments->watchdogOption =
      stress
          ->add_option("--watchdog", arguments->watchdog,
                       "host seconds a call may take before the run is ended as hung (1 to 86400; default: ten times "
                       "the longest legal call at the time dilation, at least 30)")
          ->type_name("S");
  arguments->hangCallOption =
      stress
          ->add_option("--hang-call", arguments->hangCall,
                       "test option: call N (from 1) is made to hang, so that the watchdog ends the run")
          ->type_name("N");
  arguments->scenario.AddTo(*stress, {OptionGroup::kPlatform});
  commands.Add(stress, [arguments] {
    StressOptions options;
    options.seconds = OptionValue("--seconds", arguments->seconds).Real(0.0, 86400.0);
    options.seed = OptionValue("--seed", arguments->seed).Unsigned(0, UINT64_MAX);
    // count tells an option that was given from one left out, so the defaults stay in place
    // otherwise: -1 for the idle mode, no fixed watchdog limit and no call made to hang.
    if (arguments->idleModeOption->count() != 0) {
      options.idleMode = static_cast<int>(OptionValue("--idle-mode", arguments->idleMode).Unsigned(1, 3));
    }
    if (arguments->watchdogOption->count() != 0) {
      options.watchdogSeconds = OptionValue("--watchdog", arguments->watchdog).Real(1.0, 86400.0);
    }
    if (arguments->hangCallOption->count() != 0) {
      options.hangCall = OptionValue("--hang-call", arguments->hangCall).Unsigned(1, UINT64_MAX);
    }
    // MONITOR/MWAIT allowed, so that the start-up picks idle mode 2 where the
    // processor has it; --feature-flags still says otherwise.
    scenario::Options defaults;
    defaults.featureFlags[1] = 0x01;
    return RunStress(options, arguments->scenario.Build(defaults));
  });
}

}  // namespace procsim
