/*
 * Judges from running byte totals whether a transfer fell below its minimum rate over a sliding
 * window, and words the stall and connect errors.
 */
#include "auth/transfer_timeouts.h"

#include <fmt/format.h>

#include <algorithm>

namespace qv::auth {

bool StallWatch::Check(std::int64_t moved) {
  // The verdict is final: bytes that move later do not revive the transfer.
  if (stalled_) return true;
  const auto now = Clock::now();
  const auto window_start = now - timeouts_.stall;
  // The first call starts the period; later samples lie at least 1/16 of it apart, 3.75 s by
  // default, which bounds the queue.
  if (samples_.empty() || now - samples_.back().at >= timeouts_.stall / kSamples)
    samples_.push_back({now, moved});
  // The oldest sample kept is the last one at or before the window's start.
  while (samples_.size() > 1 && samples_[1].at <= window_start) samples_.pop_front();
  if (samples_.front().at > window_start) return false;  // not connected a whole period yet
  // By default 100 * 60000 / 1000 = 6000 bytes; the floor of 1 still catches a standstill when the
  // product rounds to 0.
  const std::int64_t needed =
      std::max<std::int64_t>(timeouts_.stall_bytes_per_second * timeouts_.stall.count() / 1000, 1);
  stalled_ = moved - samples_.front().moved < needed;
  return stalled_;
}

namespace {

std::string Duration(std::chrono::milliseconds d) {
  // 60000 gives "60 s", 1500 gives "1500 ms".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

Error StallError(const TransferTimeouts& timeouts) {
  return Errorf("the connection stalled: less than {} bytes a second went either way for {}",
                timeouts.stall_bytes_per_second, Duration(timeouts.stall));
}

Error ConnectTimeoutError(const TransferTimeouts& timeouts) {
  return Errorf("no connection to the server within {}", Duration(timeouts.connect));
}

}  // namespace qv::auth
