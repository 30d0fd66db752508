#pragma once

#include <chrono>
#include <stop_token>

namespace qv::auth {

/// Time as the polling loop and the token check see it; tests replace it with a virtual clock.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  /// Blocks until `deadline` or until `stop` is requested; false when stopped first.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop) = 0;
};

class SystemClock : public Clock {
 public:
  TimePoint Now() override;
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override;
};

}  // namespace qv::auth
