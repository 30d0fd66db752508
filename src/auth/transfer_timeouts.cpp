#include "auth/transfer_timeouts.h"

#include <fmt/format.h>

#include <algorithm>

namespace qv::auth {

bool StallWatch::Check(CURL* curl, std::int64_t moved) {
  if (stalled_) return true;
  // The connect bound covers the time before the request can go out.
  curl_off_t ready = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready == 0) return false;
  const auto now = Clock::now();
  const auto window_start = now - timeouts_.stall;
  if (samples_.empty() || now - samples_.back().at >= timeouts_.stall / kSamples)
    samples_.push_back({now, moved});
  // The oldest sample kept is the last one at or before the window's start.
  while (samples_.size() > 1 && samples_[1].at <= window_start) samples_.pop_front();
  if (samples_.front().at > window_start) return false;  // not connected a whole period yet
  const std::int64_t needed =
      std::max<std::int64_t>(timeouts_.stall_bytes_per_second * timeouts_.stall.count() / 1000, 1);
  stalled_ = moved - samples_.front().moved < needed;
  return stalled_;
}

void ApplyTimeouts(CURL* curl, const TransferTimeouts& timeouts) {
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(timeouts.connect.count(), 1)));
}

namespace {

std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

std::optional<Error> TimeoutError(CURLcode code, const StallWatch& watch,
                                  const TransferTimeouts& timeouts) {
  if (watch.Stalled()) {
    return Errorf("the connection stalled: less than {} bytes a second went either way for {}",
                  timeouts.stall_bytes_per_second, Duration(timeouts.stall));
  }
  // Without an overall time-out, only the connect bound gives this code.
  if (code == CURLE_OPERATION_TIMEDOUT)
    return Errorf("no connection to the server within {}", Duration(timeouts.connect));
  return std::nullopt;
}

}  // namespace qv::auth
