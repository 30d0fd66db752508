#pragma once

// The transfer bounds applied to libcurl: included by the POSIX transports only.
#include <curl/curl.h>

#include <optional>

#include "auth/transfer_timeouts.h"

namespace qv::auth {

/// Sets the connect bound on a libcurl transfer (the stall bound is the caller's StallWatch).
void ApplyTimeouts(CURL* curl, const TransferTimeouts& timeouts);

/// Feeds `watch` from libcurl's progress callback once the request can go out; true once the
/// transfer has stalled.
bool CheckStall(StallWatch& watch, CURL* curl, std::int64_t moved);

/// The error that names which bound ended a transfer that failed with `code`; nullopt when
/// neither did.
std::optional<Error> TimeoutError(CURLcode code, const StallWatch& watch,
                                  const TransferTimeouts& timeouts);

}  // namespace qv::auth
