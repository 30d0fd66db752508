#pragma once

#include <vector>

#include "common/clock.h"

namespace qv::auth {

/// Virtual time: sleeping jumps straight to the deadline and is recorded.
class FakeClock : public WallClock {
 public:
  explicit FakeClock(TimePoint start) : now(start) {}
  TimePoint Now() override { return now; }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    sleeps.push_back(deadline);
    if (deadline > now) now = deadline;
    return true;
  }

  TimePoint now;
  std::vector<TimePoint> sleeps;
};

}  // namespace qv::auth
