#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/transfer_timeouts.h"
#include "common/error.h"

namespace qv::auth {

/// Marks a failure to build a request (as opposed to one that could not be sent).
extern const Error ErrRequestNotBuilt;

using FormFields = std::vector<std::pair<std::string, std::string>>;

/// The scheme and host of an address as the system's HTTP transport reads it (lower-case
/// scheme, IPv6 hosts in brackets); nullopt when it is not an address. Both clients decide by
/// these whether credentials may travel to it.
struct SchemeAndHost {
  std::string scheme;
  std::string host;
};
std::optional<SchemeAndHost> SplitAddress(const std::string& url);

/// Fails (wrapping ErrRequestNotBuilt) unless `url` is https, or http to this machine: plain
/// http would carry the tokens in the clear.
Status CheckTokenTarget(const std::string& url);

/// application/x-www-form-urlencoded: unreserved bytes as they are, blank as '+', the rest %XX.
std::string FormEncode(const FormFields& fields);

struct HttpResponse {
  long status = 0;
  std::string body;  // what arrived, even when reading it failed part-way
  /// Set when the status line arrived but the body could not be read to its end.
  std::optional<Error> body_error;
};

/// The HTTP client that callers hand to the identity-provider operations.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// POSTs a form. Fails (wrapping ErrRequestNotBuilt when the request cannot be built) only
  /// when no status line arrived; every HTTP status is a response.
  virtual Result<HttpResponse> PostForm(const std::string& url, const FormFields& fields,
                                        std::stop_token stop = {}) = 0;
};

/// The system's HTTP transport (libcurl on POSIX systems, WinHTTP on Windows) without an
/// overall time-out, but with a bound on connecting and on a stalled transfer. Redirects are
/// not followed, and plain http is only spoken to loopback addresses, so tokens never cross a
/// network unencrypted.
class SystemHttpClient : public HttpClient {
 public:
  /// A provider answer larger than this is cut off and counts as unreadable.
  static constexpr std::size_t kMaxResponseBytes = 1 << 20;

  explicit SystemHttpClient(TransferTimeouts timeouts = {});
  Result<HttpResponse> PostForm(const std::string& url, const FormFields& fields,
                                std::stop_token stop = {}) override;

 private:
  TransferTimeouts timeouts_;
};

}  // namespace qv::auth
