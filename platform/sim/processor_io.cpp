// I/O ports and fixed physical addresses of the processor model: page 0,
// the local APIC's xAPIC registers, the I/O APIC, RAM and host memory.
#include "msr/apic.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/processor.h"
#include "x86/io_apic.h"
#include "x86/local_apic.h"

namespace sim {
namespace {

// Above 4 GiB, what is not RAM of the machine is memory of the host build
// itself (its stacks, the driver image): the address is used as it is. Below
// 4 GiB an address outside RAM and the modelled pages decodes to nothing.
bool IsHostAddress(uint64_t address) { return address >= 0x100000000ULL; }

}  // namespace

// The hook is copied under the machine mutex but called after the lock is gone. std::mutex is not
// recursive, so a hook that reaches machine state under that mutex would deadlock if called from
// inside the block.
void Processor::PortWrite(uint16_t port, uint8_t value) {
  Log(AccessKind::kPortWrite, port, value);
  std::function<void(uint16_t, uint8_t)> hook;
  {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    // The record stops growing at 65536 entries, but later writes still reach the hook and the
    // port logic below.
    if (machine_.portWrites.size() < 65536) machine_.portWrites.push_back({index_, port, value});
    hook = machine_.onPortWrite;
  }
  if (hook) hook(port, value);
  // The status byte is only stored for later reads, while a control write raises the SMI before
  // PortWrite returns. Data meant for the SMI handler must therefore go to the status port first.
  if (port == kApmStatusPort) {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    machine_.apmStatus = value;
  }
  if (port == kApmControlPort) {
    std::function<void(unsigned, uint8_t)> smi;
    {
      std::lock_guard<std::mutex> lock(machine_.mutex);
      smi = machine_.onSmi;
    }
    // Without SMM code installed the SMI returns at once.
    if (smi) machine_.RunSmm(*this, [&] { smi(index_, value); });
  }
}

uint8_t Processor::PortRead(uint16_t port) {
  std::function<std::optional<uint8_t>(uint16_t)> hook;
  {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    hook = machine_.onPortRead;
  }
  // A value from the hook wins over the stored status byte, and an empty optional means the hook
  // does not claim the port.
  std::optional<uint8_t> value = hook ? hook(port) : std::nullopt;
  if (!value && port == kApmStatusPort) {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    value = machine_.apmStatus;
  }
  Log(AccessKind::kPortRead, port, value.value_or(0xFF));
  return value.value_or(0xFF);  // nothing decodes the port
}

// Reads msrs_ without taking a lock itself; both callers already hold mutex_.
bool Processor::XapicDecodes(uint64_t address) const {
  auto it = msrs_.find(IA32_APIC_BASE);
  if (it == msrs_.end()) return false;
  const uint64_t base = it->second.value;
  // The comparison demands EN set and EXTD clear, so a disabled APIC and one in x2APIC mode both
  // leave the page undecoded and the access falls through to the later checks.
  if ((base & (IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD)) != IA32_APIC_BASE_EN) return false;
  return (address & ~0xFFFULL) == (base & ApicBaseAddressMask(physicalAddressBits_));
}

uint64_t Processor::MmioRead(uint64_t address, unsigned size) {
  uint64_t value = 0;
  if (address < 0x1000) {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    // Bytes are put together low byte first. Those past the end of the page stay zero: a 4-byte
    // read at 0xFFE returns two real bytes in bits 0 to 15.
    for (unsigned i = 0; i < size && address + i < 0x1000; ++i)
      value |= uint64_t{machine_.page0[address + i]} << (8 * i);
    return value;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (XapicDecodes(address)) {
      uint32_t reg = apic_.Read(static_cast<uint32_t>(address & 0xFF0), machine_.clock.NowNs());
      // Registers sit 16 bytes apart, so the register comes from bits 4 to 11 of the address and
      // the byte within it from the low two bits. A 1-byte read at offset 0x23 takes register 0x20
      // shifted right by 24.
      return (reg >> (8 * (address & 3))) & (size >= 4 ? 0xFFFFFFFFULL : (1ULL << (8 * size)) - 1);
    }
  }
  if ((address & ~0xFFFULL) == kIoApicBase) {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    if ((address & 0xFF) == IOAPIC_INDEX_OFFSET) return machine_.ioApic.Index();
    if ((address & 0xFF) == IOAPIC_DATA_OFFSET) return machine_.ioApic.ReadData();
    return 0;
  }
  // RAM addresses of the machine are used directly as pointers too, so RAM must be mapped at its
  // own address. The acquire loads pair with the release stores in MmioWrite: a thread that sees a
  // flag also sees what was written before it.
  if (IsHostAddress(address) || machine_.memory.IsRam(address, size)) {
    switch (size) {
      case 1:
        return __atomic_load_n(reinterpret_cast<uint8_t*>(address), __ATOMIC_ACQUIRE);
      case 2:
        return __atomic_load_n(reinterpret_cast<uint16_t*>(address), __ATOMIC_ACQUIRE);
      default:
        return __atomic_load_n(reinterpret_cast<uint32_t*>(address), __ATOMIC_ACQUIRE);
    }
  }
  // Undriven lines read as ones: 0xFF for one byte, 0xFFFF for two.
  return size >= 4 ? 0xFFFFFFFFULL : (1ULL << (8 * size)) - 1;  // nothing decodes the address
}

void Processor::MmioWrite(uint64_t address, unsigned size, uint64_t value) {
  if (address < 0x1000) {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    for (unsigned i = 0; i < size && address + i < 0x1000; ++i) {
      machine_.page0[address + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return;
  }
  bool sendIpi = false;
  uint64_t command = 0;
  bool apic = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (XapicDecodes(address)) {
      apic = true;
      sendIpi = apic_.Write(static_cast<uint32_t>(address & 0xFF0), static_cast<uint32_t>(value),
                            machine_.clock.NowNs(), machine_.config.apStartup.ipiDeliveryNs);
      // Taken under the same lock as the write, so the command belongs to this write even if
      // another thread touches the APIC right after.
      command = apic_.InterruptCommand();
    }
  }
  // From here on mutex_ is free, so the observer, the hook and the start-up logic can reach this
  // processor again without deadlock.
  if (apic) {
    machine_.Observe({.processor = index_,
                      .kind = ProbeKind::kApicWrite,
                      .index = static_cast<uint32_t>(address & 0xFF0),
                      .value = static_cast<uint32_t>(value)});
    if (sendIpi) {
      std::function<void(unsigned, uint64_t)> hook;
      {
        std::lock_guard<std::mutex> lock(machine_.mutex);
        hook = machine_.onIpi;
      }
      if (hook) hook(index_, command);
      if (machine_.apStartup) machine_.apStartup->Send(index_, command, false);
    }
    return;
  }
  if ((address & ~0xFFFULL) == kIoApicBase) {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    // A data write goes to whichever register the last index write selected, so software has to
    // write the index first.
    if ((address & 0xFF) == IOAPIC_INDEX_OFFSET) machine_.ioApic.WriteIndex(static_cast<uint8_t>(value));
    if ((address & 0xFF) == IOAPIC_DATA_OFFSET) machine_.ioApic.WriteData(static_cast<uint32_t>(value));
    return;
  }
  if (IsHostAddress(address) || machine_.memory.IsRam(address, size)) {
    switch (size) {
      case 1:
        __atomic_store_n(reinterpret_cast<uint8_t*>(address), static_cast<uint8_t>(value), __ATOMIC_RELEASE);
        break;
      case 2:
        __atomic_store_n(reinterpret_cast<uint16_t*>(address), static_cast<uint16_t>(value), __ATOMIC_RELEASE);
        break;
      default:
        __atomic_store_n(reinterpret_cast<uint32_t*>(address), static_cast<uint32_t>(value), __ATOMIC_RELEASE);
        break;
    }
  }
  // Writes nothing decodes are dropped.
}

}  // namespace sim
