#pragma once

// One HTTP exchange on WinHTTP (Schannel for TLS), for the Windows transports of both clients:
// included by *_windows.cpp files only.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/transfer_timeouts.h"
#include "common/error.h"

namespace qv::auth::winhttp {

/// An address as WinHTTP reads it.
struct Target {
  std::string scheme;  // lower case
  std::string host;    // IPv6 literals in brackets
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};
std::optional<Target> Crack(const std::string& url);

/// The text of a WinHTTP or system error code.
std::string ErrorText(DWORD code);

struct ExchangeOptions {
  const wchar_t* method = L"POST";
  /// Honour the proxy that the environment names (http_proxy, https_proxy, all_proxy and
  /// no_proxy, read as on POSIX systems); otherwise the request goes to the server directly.
  bool use_environment_proxy = true;
  TransferTimeouts timeouts{};
  /// Accept compressed answers and decompress them.
  bool decompress = false;
};

/// Request, request body, answer, answer body, in that order. Each step fails with the bound that
/// ended it (connecting or a stall) or WinHTTP's reason; the caller names the request. The
/// session is asynchronous: each call is waited for within its bound and given up past it, as
/// closing a handle does not end a waiting call everywhere.
class Exchange {
 public:
  static Result<std::unique_ptr<Exchange>> Open(const std::string& url,
                                                const ExchangeOptions& options,
                                                std::stop_token stop = {});
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  /// Connects and sends the request head with `first` as the start of the body. A body length
  /// of nullopt sends the body chunked (Write frames each piece).
  Status Send(const std::vector<std::string>& headers, std::optional<std::uint64_t> body_length,
              std::string_view first = {});
  Status Write(std::string_view data);
  /// Ends the body and waits for the status line and headers.
  Status Receive();

  long StatusCode() const { return status_; }
  const std::string& Reason() const { return reason_; }
  std::optional<std::string> Header(DWORD query) const;

  /// Up to `size` bytes of the answer's body; 0 at its end.
  Result<std::size_t> Read(char* buffer, std::size_t size);

  /// Ends the exchange from any thread: a call waiting on it returns with an error.
  void Abort();
  /// Whether the last failure was a step outliving its bound.
  bool TimedOut() const { return timed_out_; }

  struct Link;  // what WinHTTP's callback reaches; it may outlive the exchange

 private:
  Exchange(const ExchangeOptions& options, std::stop_token stop);
  /// Waits for the call just made to end: within the connect bound until the request has gone
  /// out when `connecting`, within the stall bound after.
  Status Await(bool connecting);
  Error Failure(DWORD code, bool connecting);
  Status Moved(std::int64_t bytes);
  void CloseHandles();
  DWORD WriteOutgoing();  // link_->outgoing, on the request
  /// Makes `call` on the request handle holding the lock, unless a stop or a bound closed it
  /// (its value may name another handle by then). The calls return at once and the callback
  /// takes no lock. The call's error code, NO_ERROR when it succeeded.
  template <class Call>
  DWORD OnRequest(Call call) const {
    std::lock_guard lock(mutex_);
    if (request_closed_ || request_ == nullptr) return ERROR_WINHTTP_OPERATION_CANCELLED;
    return call(request_) ? DWORD{NO_ERROR} : ::GetLastError();
  }

  ExchangeOptions options_;
  std::stop_token stop_;
  StallWatch stall_;
  std::int64_t moved_ = 0;
  bool chunked_ = false;
  long status_ = 0;
  std::string reason_;
  std::optional<std::uint64_t> body_length_;  // as the Content-Length header gives it
  std::uint64_t body_read_ = 0;
  Link* link_;
  HINTERNET session_ = nullptr;
  HINTERNET connection_ = nullptr;
  HINTERNET request_ = nullptr;
  mutable std::mutex mutex_;  // closing from the stop callback against the calls on the request
  bool request_closed_ = false;
  bool timed_out_ = false;
  // Last: it goes first, waiting for a callback that runs meanwhile.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace qv::auth::winhttp
