#pragma once

#include "common/clock.h"

namespace qv::appdev {

// The watcher and the status measure intervals, so they run on the monotonic clock.
using Clock = MonotonicClock;
using TimeClock = RealClock<std::chrono::steady_clock>;

}  // namespace qv::appdev
