/*
 * Reads the system wall clock and sleeps on a local condition variable that nobody notifies, so
 * only the deadline or the stop token ends the wait.
 */
#include "auth/clock.h"

#include <condition_variable>
#include <mutex>

namespace qv::auth {

Clock::TimePoint SystemClock::Now() { return std::chrono::system_clock::now(); }

bool SystemClock::SleepUntil(TimePoint deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace qv::auth
