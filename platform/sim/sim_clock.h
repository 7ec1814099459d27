// The machine's one simulated clock: the host's monotonic clock slowed down by
// the time dilation, so that waits and time-outs keep their meaning on a slow
// or loaded host. The TSC counts it at a constant rate, strictly increasing and
// the same on every processor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace sim {

class SimClock {
 public:
  SimClock(double dilation, uint64_t tscHz)
      : start_(std::chrono::steady_clock::now()), dilation_(dilation > 0 ? dilation : 1.0), tscHz_(tscHz) {}

  uint64_t NowNs() const {
    auto host = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    return static_cast<uint64_t>(static_cast<double>(host) / dilation_);
  }

  // The TSC: simulated time at the TSC rate. Two reads never return the same
  // value, whichever processors make them.
  uint64_t Tsc() {
    uint64_t ticks = static_cast<uint64_t>(static_cast<unsigned __int128>(NowNs()) * tscHz_ / 1000000000ULL);
    uint64_t last = lastTsc_.load(std::memory_order_relaxed);
    for (;;) {
      uint64_t next = ticks > last ? ticks : last + 1;
      if (lastTsc_.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
    }
  }

  // The host time at which the simulated clock reaches simNs.
  std::chrono::steady_clock::time_point HostTimeAt(uint64_t simNs) const {
    return start_ + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(simNs) * dilation_));
  }

  double Dilation() const { return dilation_; }
  uint64_t TscHz() const { return tscHz_; }

 private:
  std::chrono::steady_clock::time_point start_;
  double dilation_;
  uint64_t tscHz_;
  std::atomic<uint64_t> lastTsc_{0};
};

}  // namespace sim
