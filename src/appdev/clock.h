#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qv::appdev {

/// Time as the watcher sees it; replaced by a hand-driven clock in tests.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual std::chrono::nanoseconds Since(TimePoint t) = 0;
  /// Waits until `deadline`; false when `stop` fired first.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop) = 0;
};

/// The system's monotonic clock, so that a wall-clock step never fakes or hides a save.
class TimeClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::nanoseconds Since(TimePoint t) override {
    return std::chrono::steady_clock::now() - t;
  }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace qv::appdev
