#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>

#include "auth/winhttp_exchange.h"
#include "common/utf16.h"

namespace qv::auth::winhttp {

namespace {

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Environment(const char* name) {
  std::wstring wide = utf16::FromUtf8(name);
  DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(size);
  return utf16::ToUtf8(value);
}

// As libcurl reads the environment: only the lower-case http_proxy (a CGI program's HTTP_PROXY
// comes from the request), both cases of the others.
std::string ProxyVariable(const std::string& scheme) {
  std::string value;
  if (scheme == "http") {
    value = Environment("http_proxy");
  } else {
    value = Environment("https_proxy");
    if (value.empty()) value = Environment("HTTPS_PROXY");
  }
  if (value.empty()) value = Environment("all_proxy");
  if (value.empty()) value = Environment("ALL_PROXY");
  return value;
}

// no_proxy: "*", or names and addresses separated by commas, each matching itself and the
// names below it.
bool Bypassed(std::string host) {
  std::string list = Environment("no_proxy");
  if (list.empty()) list = Environment("NO_PROXY");
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  host = Lower(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = std::min(list.find(',', start), list.size());
    std::string entry = list.substr(start, end - start);
    start = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.size() > 1 && entry.front() == '[') entry = entry.substr(1, entry.size() - 2);
    entry = Lower(entry);
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

// The proxy for `target` in WinHTTP's form (host:port), empty for none.
Result<std::wstring> EnvironmentProxy(const Target& target) {
  std::string proxy = ProxyVariable(target.scheme);
  if (proxy.empty() || Bypassed(target.host)) return std::wstring();
  if (auto scheme_end = proxy.find("://"); scheme_end != std::string::npos) {
    std::string scheme = Lower(proxy.substr(0, scheme_end));
    if (scheme != "http")
      return Fail(Errorf("proxy \"{}\": only http proxies are supported on this system", proxy));
    proxy = proxy.substr(scheme_end + 3);
  }
  proxy = proxy.substr(0, proxy.find('/'));
  if (proxy.empty()) return std::wstring();
  // libcurl's default proxy port.
  const std::size_t bracket = proxy.rfind(']');
  const bool has_port =
      proxy.find(':', bracket == std::string::npos ? 0 : bracket) != std::string::npos;
  if (!has_port) proxy += ":1080";
  return utf16::FromUtf8(proxy);
}

constexpr struct {
  DWORD code;
  const char* text;
} kErrorTexts[] = {
    {ERROR_WINHTTP_CANNOT_CONNECT, "could not connect to the server"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "the connection to the server was reset"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "the server name could not be resolved"},
    {ERROR_WINHTTP_TIMEOUT, "the operation timed out"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "the server's answer is not valid HTTP"},
    {ERROR_WINHTTP_SECURE_FAILURE, "the server's certificate is not trusted"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "the TLS connection failed"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "the server's certificate is not trusted"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "the server's certificate names another host"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "the server's certificate has expired"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "the transfer was stopped"},
    {ERROR_WINHTTP_INVALID_URL, "the address is not valid"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "the address's scheme is not supported"},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, "a header is missing from the answer"},
    {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
};

// A write is reported only once all of it has gone: the pieces are small enough that the
// slowest rate the stall bound allows moves one in a fraction of the period (as libcurl counts
// bytes as they go), but not so small that a fast upload is all calls.
constexpr std::int64_t kMinWriteBytes = 1024;
constexpr std::int64_t kMaxWriteBytes = 64 * 1024;

std::size_t WriteBytes(const TransferTimeouts& timeouts) {
  const std::int64_t at_bound =
      timeouts.stall_bytes_per_second * timeouts.stall.count() / 1000 / StallWatch::kSamples;
  return static_cast<std::size_t>(std::clamp(at_bound, kMinWriteBytes, kMaxWriteBytes));
}

}  // namespace

std::optional<Target> Crack(const std::string& url) {
  // The scheme is read here: WinHTTP knows http and https only, and the callers refuse the
  // others by name.
  auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme = Lower(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::ranges::all_of(scheme, [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  const bool known = scheme == "http" || scheme == "https";
  std::wstring wide = utf16::FromUtf8(known ? url : "http" + url.substr(colon));
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return std::nullopt;
  }
  Target target;
  target.scheme = scheme;
  target.host = Lower(utf16::ToUtf8(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength)));
  if (target.host.empty()) return std::nullopt;
  if (target.host.find(':') != std::string::npos && target.host.front() != '[')
    target.host = "[" + target.host + "]";
  target.port = parts.nPort;
  target.path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return target;
}

std::string ErrorText(DWORD code) {
  for (const auto& [known, text] : kErrorTexts)
    if (known == code) return text;
  wchar_t* message = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (n > 0) {
    text = utf16::ToUtf8(std::wstring_view(message, n));
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
      text.pop_back();
  }
  if (message != nullptr) ::LocalFree(message);
  if (text.empty()) return fmt::format("error {}", code);
  return fmt::format("{} (error {})", text, code);
}

/// One call at a time is under way on a request; its end comes through the callback. Freed by
/// the callback once WinHTTP has closed every handle made with it, so that a call given up at
/// its bound, which may end later (or never, on some systems), still finds what it uses.
struct Exchange::Link {
  Link() = default;
  ~Link() {
    for (HANDLE h : {done, dropped, sent})
      if (h != nullptr) ::CloseHandle(h);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Signal(DWORD e, DWORD n = 0) {
    error = e;
    bytes = n;
    ::SetEvent(done);
  }

  HANDLE done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);    // the call ended
  HANDLE dropped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // Abort
  HANDLE sent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);     // the request went out
  DWORD error = NO_ERROR;
  DWORD bytes = 0;
  std::atomic<int> handles = 0;  // made with this link and not closed yet
  // What the calls read and write lives here, alive for a call that ends late.
  std::wstring headers;
  std::string outgoing;
  std::string incoming;
};

namespace {

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* link = reinterpret_cast<Exchange::Link*>(context);
  if (link == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: link->Signal(NO_ERROR); break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      link->Signal(NO_ERROR, *static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: link->Signal(NO_ERROR, length); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      link->Signal(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: ::SetEvent(link->sent); break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      if (--link->handles == 0) delete link;
      break;
    default: break;
  }
}

}  // namespace

Exchange::Exchange(const ExchangeOptions& options, std::stop_token stop)
    : options_(options), stop_(std::move(stop)), stall_(options.timeouts), link_(new Link) {}

Exchange::~Exchange() {
  on_stop_.reset();
  CloseHandles();
  // Without a handle the callback never hears of the link; otherwise it frees it.
  if (session_ == nullptr) delete link_;
}

void Exchange::Abort() {
  std::lock_guard lock(mutex_);
  if (!request_closed_ && request_ != nullptr) ::WinHttpCloseHandle(request_);
  request_closed_ = true;
  ::SetEvent(link_->dropped);
}

Status Exchange::Await(bool connecting) {
  for (;;) {
    const auto bound = connecting ? options_.timeouts.connect : options_.timeouts.stall;
    HANDLE events[] = {link_->done, link_->dropped, link_->sent};
    const DWORD waited =
        ::WaitForMultipleObjects(connecting ? 3 : 2, events, FALSE,
                                 static_cast<DWORD>(std::max<std::int64_t>(bound.count(), 1)));
    if (waited == WAIT_OBJECT_0) {
      if (link_->error != NO_ERROR) return Fail(Failure(link_->error, connecting));
      return {};
    }
    if (waited == WAIT_OBJECT_0 + 1)
      return Fail(Failure(ERROR_WINHTTP_OPERATION_CANCELLED, connecting));
    if (waited == WAIT_OBJECT_0 + 2) {
      // Connected and the request written: what follows must not stall. (Some systems end the
      // sending call only once the answer's head has come.)
      connecting = false;
      continue;
    }
    timed_out_ = true;
    Abort();
    return Fail(connecting ? ConnectTimeoutError(options_.timeouts)
                           : StallError(options_.timeouts));
  }
}

void Exchange::CloseHandles() {
  std::lock_guard lock(mutex_);
  if (request_ != nullptr && !request_closed_) ::WinHttpCloseHandle(request_);
  request_closed_ = true;
  for (HINTERNET h : {connection_, session_})
    if (h != nullptr) ::WinHttpCloseHandle(h);
}

Result<std::unique_ptr<Exchange>> Exchange::Open(const std::string& url,
                                                 const ExchangeOptions& options,
                                                 std::stop_token stop) {
  auto target = Crack(url);
  if (!target || (target->scheme != "http" && target->scheme != "https"))
    return Fail("the address is not an http or https address");
  std::wstring proxy;
  if (options.use_environment_proxy) {
    auto named = EnvironmentProxy(*target);
    if (!named) return Fail(named.error());
    proxy = std::move(*named);
  }
  std::unique_ptr<Exchange> exchange(new Exchange(options, std::move(stop)));
  Exchange& e = *exchange;
  e.session_ = ::WinHttpOpen(
      L"quorvane", proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
      proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(), WINHTTP_NO_PROXY_BYPASS,
      WINHTTP_FLAG_ASYNC);
  if (e.session_ == nullptr) return Fail(Error(ErrorText(::GetLastError())));
  // Each handle made counts, so that the callback frees the link after the last one's close.
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(e.link_);
  const auto adopt = [&](HINTERNET handle) {
    ++e.link_->handles;
    ::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  };
  adopt(e.session_);
  if (::WinHttpSetStatusCallback(e.session_, OnStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    const DWORD error = ::GetLastError();
    // No callback would free the link: without a session the destructor does.
    ::WinHttpCloseHandle(std::exchange(e.session_, nullptr));
    return Fail(Error(ErrorText(error)));
  }
  std::wstring host = utf16::FromUtf8(target->host);
  if (host.size() > 1 && host.front() == L'[') host = host.substr(1, host.size() - 2);
  e.connection_ = ::WinHttpConnect(e.session_, host.c_str(), target->port, 0);
  if (e.connection_ == nullptr) return Fail(Error(ErrorText(::GetLastError())));
  adopt(e.connection_);
  e.request_ = ::WinHttpOpenRequest(e.connection_, options.method, target->path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    target->scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
  if (e.request_ == nullptr) return Fail(Error(ErrorText(::GetLastError())));
  adopt(e.request_);

  // What libcurl does not do either: follow redirects, keep cookies, offer the user's logon.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(e.request_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  ::WinHttpSetOption(e.request_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  ::WinHttpSetOption(e.request_, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  if (options.decompress) {
    // Windows 8.1 and later; without it the answer comes uncompressed.
    DWORD all = WINHTTP_DECOMPRESSION_FLAG_ALL;
    ::WinHttpSetOption(e.request_, WINHTTP_OPTION_DECOMPRESSION, &all, sizeof all);
  }
  // Until the request has gone out, every step is part of connecting (TLS included). WinHTTP's
  // own time-outs are not kept by every implementation: Await keeps the bounds.
  const int connect = static_cast<int>(std::max<std::int64_t>(options.timeouts.connect.count(), 1));
  ::WinHttpSetTimeouts(e.request_, connect, connect, connect, connect);
  if (e.stop_.stop_possible()) e.on_stop_.emplace(e.stop_, [&e] { e.Abort(); });
  return exchange;
}

Error Exchange::Failure(DWORD code, bool connecting) {
  if (stop_.stop_requested()) return Error("the transfer was stopped");
  if (stall_.Stalled()) return StallError(options_.timeouts);
  // Wine passes the socket's own time-out through.
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
    timed_out_ = true;
    return connecting ? ConnectTimeoutError(options_.timeouts) : StallError(options_.timeouts);
  }
  return Error(ErrorText(code));
}

Status Exchange::Moved(std::int64_t bytes) {
  moved_ += bytes;
  if (stall_.Check(moved_)) return Fail(StallError(options_.timeouts));
  return {};
}

Status Exchange::Send(const std::vector<std::string>& headers,
                      std::optional<std::uint64_t> body_length, std::string_view first) {
  if (stop_.stop_requested()) return Fail(Failure(0, true));
  std::string head;
  for (const auto& h : headers) head += h + "\r\n";
  chunked_ = !body_length;
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  std::wstring wide = utf16::FromUtf8(head);
  std::string framed;
  if (chunked_ && !first.empty()) {
    framed = fmt::format("{:x}\r\n{}\r\n", first.size(), first);
    first = framed;
  }
  // A body length above 4 GiB takes the header instead of the size argument.
  DWORD total = 0;
  if (body_length) {
    if (*body_length > 0xFFFFFFFFull) {
      wide += utf16::FromUtf8(fmt::format("Content-Length: {}\r\n", *body_length));
      total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
    } else {
      total = static_cast<DWORD>(*body_length);
    }
  }
  Link& l = *link_;
  l.headers = std::move(wide);
  l.outgoing.assign(first);
  if (DWORD rc = OnRequest([&](HINTERNET request) {
        return ::WinHttpSendRequest(
            request, l.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : l.headers.c_str(),
            static_cast<DWORD>(l.headers.size()),
            l.outgoing.empty() ? WINHTTP_NO_REQUEST_DATA : l.outgoing.data(),
            static_cast<DWORD>(l.outgoing.size()), total, reinterpret_cast<DWORD_PTR>(link_));
      });
      rc != NO_ERROR) {
    return Fail(Failure(rc, true));
  }
  if (auto done = Await(true); !done) return done;
  // Connected: from now on a step must not stall.
  DWORD stall = static_cast<DWORD>(std::max<std::int64_t>(options_.timeouts.stall.count(), 1));
  OnRequest([&](HINTERNET request) {
    for (DWORD option : {WINHTTP_OPTION_SEND_TIMEOUT, WINHTTP_OPTION_RECEIVE_TIMEOUT,
                         WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT})
      ::WinHttpSetOption(request, option, &stall, sizeof stall);
    return TRUE;
  });
  return Moved(static_cast<std::int64_t>(first.size()));
}

DWORD Exchange::WriteOutgoing() {
  return OnRequest([this](HINTERNET request) {
    return ::WinHttpWriteData(request, link_->outgoing.data(),
                              static_cast<DWORD>(link_->outgoing.size()), nullptr);
  });
}

Status Exchange::Write(std::string_view data) {
  std::string framed;
  if (chunked_) {
    if (data.empty()) return {};  // an empty chunk would end the body
    framed = fmt::format("{:x}\r\n", data.size());
    framed.append(data);
    framed += "\r\n";
    data = framed;
  }
  const std::size_t piece = WriteBytes(options_.timeouts);
  while (!data.empty()) {
    link_->outgoing.assign(data.substr(0, piece));
    if (DWORD rc = WriteOutgoing(); rc != NO_ERROR) return Fail(Failure(rc, false));
    if (auto done = Await(false); !done) return done;
    const DWORD written = std::min<DWORD>(link_->bytes, static_cast<DWORD>(link_->outgoing.size()));
    if (written == 0) return Fail(Error("the server took no more of the request"));
    data.remove_prefix(written);
    if (auto s = Moved(written); !s) return s;
  }
  return {};
}

Status Exchange::Receive() {
  if (chunked_) {
    link_->outgoing = "0\r\n\r\n";
    if (DWORD rc = WriteOutgoing(); rc != NO_ERROR) return Fail(Failure(rc, false));
    if (auto done = Await(false); !done) return done;
  }
  if (DWORD rc =
          OnRequest([](HINTERNET request) { return ::WinHttpReceiveResponse(request, nullptr); });
      rc != NO_ERROR) {
    return Fail(Failure(rc, false));
  }
  if (auto done = Await(false); !done) return done;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (DWORD rc = OnRequest([&](HINTERNET request) {
        return ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                     WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                     WINHTTP_NO_HEADER_INDEX);
      });
      rc != NO_ERROR) {
    return Fail(Failure(rc, false));
  }
  status_ = static_cast<long>(status);
  reason_ = Header(WINHTTP_QUERY_STATUS_TEXT).value_or("");
  // The answer's head moved too: a slow server's head counts towards the stall bound.
  if (auto head = Header(WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
    if (auto moved = Moved(static_cast<std::int64_t>(head->size())); !moved) return moved;
  }
  // WinHTTP may end a body cut off by the server as if it were whole; its length tells. A
  // decompressed body has another length.
  if (!Header(WINHTTP_QUERY_CONTENT_ENCODING)) {
    if (auto length = Header(WINHTTP_QUERY_CONTENT_LENGTH)) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc() && end == length->data() + length->size()) body_length_ = value;
    }
  }
  return {};
}

std::optional<std::string> Exchange::Header(DWORD query) const {
  DWORD size = 0;
  const DWORD sized = OnRequest([&](HINTERNET request) {
    return ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                                 WINHTTP_NO_HEADER_INDEX);
  });
  if (sized != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (OnRequest([&](HINTERNET request) {
        return ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(),
                                     &size, WINHTTP_NO_HEADER_INDEX);
      }) != NO_ERROR) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return utf16::ToUtf8(value);
}

Result<std::size_t> Exchange::Read(char* buffer, std::size_t size) {
  // Waits for what has arrived only: a read may otherwise wait to fill the whole buffer.
  if (DWORD rc = OnRequest(
          [](HINTERNET request) { return ::WinHttpQueryDataAvailable(request, nullptr); });
      rc != NO_ERROR) {
    return Fail(Failure(rc, false));
  }
  if (auto done = Await(false); !done) return Fail(done.error());
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>({size, link_->bytes, 1 << 20}));
  DWORD read = 0;
  if (wanted > 0) {
    link_->incoming.resize(wanted);
    if (DWORD rc = OnRequest([&](HINTERNET request) {
          return ::WinHttpReadData(request, link_->incoming.data(), wanted, nullptr);
        });
        rc != NO_ERROR) {
      return Fail(Failure(rc, false));
    }
    if (auto done = Await(false); !done) return Fail(done.error());
    read = std::min(link_->bytes, wanted);
    std::memcpy(buffer, link_->incoming.data(), read);
  }
  body_read_ += read;
  if (read == 0 && body_length_ && body_read_ < *body_length_)
    return Fail(
        Errorf("transfer closed with {} bytes remaining to read", *body_length_ - body_read_));
  if (read > 0) {
    if (auto s = Moved(read); !s) return Fail(s.error());
  }
  return static_cast<std::size_t>(read);
}

}  // namespace qv::auth::winhttp
