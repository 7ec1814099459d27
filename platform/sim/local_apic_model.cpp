// The local APIC's registers: reset values, what each write keeps, and the
// x2APIC MSR view with its read-only, write-only and reserved-bit rules.
#include "platform/sim/local_apic_model.h"

#include "msr/apic.h"
#include "x86/local_apic.h"

namespace sim {
namespace {

// Both access modes share one array. An xAPIC offset is divided by 16, so 0x0F0 gives slot 0x0F
// and 0x300 gives 0x30, while an x2APIC MSR index less its base gives the same slot directly. A
// value written in one mode is therefore seen in the other. The mask keeps any offset inside the
// 64 entries.
constexpr uint32_t Slot(uint32_t offset) { return (offset >> 4) & 0x3F; }

// Version 0x14, six LVT entries.
constexpr uint32_t kVersion = (5U << APIC_VERSION_MAX_LVT_SHIFT) | 0x14;
constexpr uint32_t kFlatModel = 0xFFFFFFFF;  // DFR at reset
// These bits read as one whatever is written, so a write of 0 to the register reads back as
// 0x0FFFFFFF.
constexpr uint32_t kDfrReadsAsOne = Bits32(27, 0);
constexpr uint32_t kSvrReset = APIC_SVR_VECTOR;  // software-disabled, spurious vector 0xFF
constexpr uint32_t kXapicSvrWritable =
    APIC_SVR_VECTOR | APIC_SVR_SOFTWARE_ENABLE | APIC_SVR_FOCUS_CHECK_DISABLE | APIC_SVR_EOI_BROADCAST_SUPPRESSION;
// x2APIC mode has no focus-processor checking.
constexpr uint32_t kX2ApicSvrWritable = APIC_SVR_VECTOR | APIC_SVR_SOFTWARE_ENABLE | APIC_SVR_EOI_BROADCAST_SUPPRESSION;
// An LVT entry: vector, delivery mode and 11, polarity, trigger mode, mask,
// timer mode. Delivery status and remote IRR read as 0.
constexpr uint32_t kLvtWritable =
    Bits32(11, 0) | APIC_LVT_INPUT_POLARITY | APIC_LVT_TRIGGER_MODE | APIC_LVT_MASKED | APIC_LVT_TIMER_MODE;
// Delivery status is left out of this mask because Read works it out from the clock instead of
// from the stored value.
constexpr uint32_t kIcrLowWritable = APIC_ICR_VECTOR | APIC_ICR_DELIVERY_MODE | APIC_ICR_DESTINATION_LOGICAL |
                                     APIC_ICR_LEVEL_ASSERT | APIC_ICR_TRIGGER_LEVEL | APIC_ICR_SHORTHAND;
constexpr uint32_t kTprWritable = Bits32(7, 0);
constexpr uint32_t kLdrWritable = Bits32(31, 24);  // logical APIC ID
static_assert(kLvtWritable == 0x7AFFF && kIcrLowWritable == 0x000CCFFF && kXapicSvrWritable == 0x13FF);

constexpr uint32_t kLvtOffsets[] = {XAPIC_LVT_CMCI_OFFSET,        XAPIC_LVT_TIMER_OFFSET, XAPIC_LVT_THERMAL_OFFSET,
                                    XAPIC_LVT_PERFORMANCE_OFFSET, XAPIC_LVT_LINT0_OFFSET, XAPIC_LVT_LINT1_OFFSET,
                                    XAPIC_LVT_ERROR_OFFSET};

}  // namespace

// The array is cleared first, so a register not named below resets to 0. The shift leaves just the
// low eight bits of the ID: 0x105 is stored as 0x05000000. The x2APIC ID and logical ID are
// therefore taken from apicId_ itself.
void LocalApicModel::Reset() {
  for (uint32_t& reg : registers_) reg = 0;
  registers_[Slot(XAPIC_ID_OFFSET)] = apicId_ << XAPIC_ID_SHIFT;
  registers_[Slot(XAPIC_VERSION_OFFSET)] = kVersion;
  registers_[Slot(XAPIC_DFR_OFFSET)] = kFlatModel;
  registers_[Slot(XAPIC_SVR_OFFSET)] = kSvrReset;
  for (uint32_t lvt : kLvtOffsets) registers_[Slot(lvt)] = APIC_LVT_MASKED;
  // Forgets a send in progress; otherwise the ICR could show a command from before the reset as
  // still pending.
  icrBusyUntilNs_ = 0;
}

// The low four offset bits are ignored, so an access anywhere within a register's 16 bytes reaches
// that register.
uint32_t LocalApicModel::Read(uint32_t offset, uint64_t nowNs) const {
  switch (offset & ~0xFU) {
    case XAPIC_APR_OFFSET:
    case XAPIC_PPR_OFFSET:
    case XAPIC_EOI_OFFSET:
      return 0;
    case XAPIC_ICR_LOW_OFFSET:
      // The pending bit depends on the time of the read. A command written at 1000 ns with a
      // delivery time of 500 ns reads as pending at 1499 ns and as idle at 1500 ns. With a
      // delivery time of 0 it never shows as pending.
      return (registers_[Slot(offset)] & ~APIC_ICR_DELIVERY_STATUS) |
             (nowNs < icrBusyUntilNs_ ? APIC_ICR_DELIVERY_STATUS : 0);
    default:
      return registers_[Slot(offset)];
  }
}

// Unlike the x2APIC path, an xAPIC write never faults: bits outside a register's mask are dropped
// silently, and so are whole writes to registers without a case here.
bool LocalApicModel::Write(uint32_t offset, uint32_t value, uint64_t nowNs, uint64_t ipiDeliveryNs) {
  uint32_t& reg = registers_[Slot(offset)];
  switch (offset & ~0xFU) {
    case XAPIC_TPR_OFFSET:
      reg = value & kTprWritable;
      break;
    case XAPIC_LDR_OFFSET:
      reg = value & kLdrWritable;
      break;
    case XAPIC_DFR_OFFSET:
      reg = value | kDfrReadsAsOne;
      break;
    case XAPIC_SVR_OFFSET:
      reg = value & kXapicSvrWritable;
      break;
    case XAPIC_LVT_CMCI_OFFSET:
    case XAPIC_LVT_TIMER_OFFSET:
    case XAPIC_LVT_THERMAL_OFFSET:
    case XAPIC_LVT_PERFORMANCE_OFFSET:
    case XAPIC_LVT_LINT0_OFFSET:
    case XAPIC_LVT_LINT1_OFFSET:
    case XAPIC_LVT_ERROR_OFFSET:
      reg = value & kLvtWritable;
      break;
    case XAPIC_ICR_LOW_OFFSET:
      reg = value & kIcrLowWritable;
      // The send uses whatever destination the high half holds at this moment, so software has to
      // write the high half first. The return value tells the caller to fetch the whole command
      // with InterruptCommand.
      icrBusyUntilNs_ = nowNs + ipiDeliveryNs;
      return true;
    case XAPIC_ICR_HIGH_OFFSET:
      reg = value & XAPIC_ICR_HIGH_DESTINATION;
      break;
    case XAPIC_TIMER_INITIAL_COUNT_OFFSET:
      reg = value;
      break;
    case XAPIC_TIMER_DIVIDE_OFFSET:
      reg = value & APIC_TIMER_DIVIDE_VALUE;
      break;
    default:
      break;  // read-only or unused
  }
  return false;
}

uint64_t LocalApicModel::InterruptCommand() const {
  return (uint64_t{registers_[Slot(XAPIC_ICR_HIGH_OFFSET)]} << 32) | registers_[Slot(XAPIC_ICR_LOW_OFFSET)];
}

// The lambdas below carry the three access rules. Each case fills in the value for a read first
// and then lets its rule decide whether the access faults. When a reason is returned, no register
// has changed.
std::optional<std::string> LocalApicModel::X2ApicAccess(uint32_t index, bool write, uint64_t* value) {
  const uint32_t reg = index - X2APIC_MSR_BASE;
  auto readOnly = [&]() -> std::optional<std::string> {
    if (write) return ": read-only x2APIC register";
    return std::nullopt;
  };
  auto writeOnlyZero = [&]() -> std::optional<std::string> {
    if (!write) return ": write-only x2APIC register";
    if (*value != 0) return ": only 0 may be written";
    return std::nullopt;
  };
  auto readWrite = [&](uint64_t writable) -> std::optional<std::string> {
    if (write) {
      // The check covers all 64 bits of the value, so a set upper half faults too and the
      // narrowing below loses nothing.
      if ((*value & ~writable) != 0) return ": reserved bits set";
      registers_[reg] = static_cast<uint32_t>(*value);
    } else {
      *value = registers_[reg];
    }
    return std::nullopt;
  };
  switch (index) {
    case IA32_X2APIC_APICID:
      if (!write) *value = apicId_;
      return readOnly();
    case IA32_X2APIC_VERSION:
      if (!write) *value = registers_[reg];
      return readOnly();
    case IA32_X2APIC_TPR:
      return readWrite(kTprWritable);
    case IA32_X2APIC_PPR:
      if (!write) *value = 0;
      return readOnly();
    case IA32_X2APIC_EOI:
      return writeOnlyZero();
    case IA32_X2APIC_LDR:  // cluster in 31:16, one bit of the 16 in the cluster
      // Derived from the ID and never stored: ID 0x25 is in cluster 2 with bit 5, which gives
      // 0x00020020.
      if (!write) *value = ((apicId_ >> 4) << 16) | (1U << (apicId_ & 0xF));
      return readOnly();
    case IA32_X2APIC_SIVR:
      return readWrite(kX2ApicSvrWritable);
    case IA32_X2APIC_ESR:
      if (!write) {
        *value = 0;
        return std::nullopt;
      }
      return writeOnlyZero();
    case IA32_X2APIC_ICR:
      if (write) {
        if ((*value & IA32_X2APIC_ICR_RESERVED) != 0) return ": reserved bits of the interrupt command set";
        // Stored in the two xAPIC halves so that InterruptCommand serves both modes. The busy time
        // is not touched, since the pending display belongs to xAPIC reads.
        registers_[Slot(XAPIC_ICR_LOW_OFFSET)] = static_cast<uint32_t>(*value);
        registers_[Slot(XAPIC_ICR_HIGH_OFFSET)] = static_cast<uint32_t>(*value >> 32);
      } else {
        *value = InterruptCommand();
      }
      return std::nullopt;
    case IA32_X2APIC_LVT_CMCI:
    case IA32_X2APIC_LVT_TIMER:
    case IA32_X2APIC_LVT_THERMAL:
    case IA32_X2APIC_LVT_PMI:
    case IA32_X2APIC_LVT_LINT0:
    case IA32_X2APIC_LVT_LINT1:
    case IA32_X2APIC_LVT_ERROR:
      return readWrite(kLvtWritable);
    case IA32_X2APIC_INIT_COUNT:
      return readWrite(0xFFFFFFFF);
    case IA32_X2APIC_CUR_COUNT:
      if (!write) *value = 0;
      return readOnly();
    case IA32_X2APIC_DIV_CONF:
      return readWrite(APIC_TIMER_DIVIDE_VALUE);
    case IA32_X2APIC_SELF_IPI:
      if (!write) return ": write-only x2APIC register";
      // A self IPI carries nothing but a vector, and the vector is not kept here; success just
      // tells the caller that the write is valid.
      if ((*value & ~uint64_t{APIC_ICR_VECTOR}) != 0) return ": reserved bits set";
      return std::nullopt;
    default:
      if (index >= IA32_X2APIC_ISR0 && index <= IA32_X2APIC_IRR7) {  // ISR, TMR, IRR
        if (!write) *value = 0;
        return readOnly();
      }
      return ": no such x2APIC register";
  }
}

}  // namespace sim
