#include <algorithm>

#include "auth/curl_transfer.h"

namespace qv::auth {

void ApplyTimeouts(CURL* curl, const TransferTimeouts& timeouts) {
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(timeouts.connect.count(), 1)));
}

bool CheckStall(StallWatch& watch, CURL* curl, std::int64_t moved) {
  if (watch.Stalled()) return true;
  // The connect bound covers the time before the request can go out.
  curl_off_t ready = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready == 0) return false;
  return watch.Check(moved);
}

std::optional<Error> TimeoutError(CURLcode code, const StallWatch& watch,
                                  const TransferTimeouts& timeouts) {
  if (watch.Stalled()) return StallError(timeouts);
  // Without an overall time-out, only the connect bound gives this code.
  if (code == CURLE_OPERATION_TIMEDOUT) return ConnectTimeoutError(timeouts);
  return std::nullopt;
}

}  // namespace qv::auth
