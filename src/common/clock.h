#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qv {

/// Time as a part of the program sees it, on the time base `Base`; the parts that wait or
/// stamp take one, so tests can drive time by hand.
template <class Base>
class Clock {
 public:
  using TimePoint = typename Base::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual std::chrono::nanoseconds Since(TimePoint t) { return Now() - t; }
  /// Waits until `deadline`; false when `stop` fired first.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop) = 0;
};

/// Measures intervals: a step of the wall clock never fakes or hides one.
using MonotonicClock = Clock<std::chrono::steady_clock>;
/// Compares with times from elsewhere (token expiry).
using WallClock = Clock<std::chrono::system_clock>;

/// The process's own clock on `Base`.
template <class Base>
class RealClock final : public Clock<Base> {
 public:
  using typename Clock<Base>::TimePoint;
  TimePoint Now() override { return Base::now(); }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace qv
