// The websocket side of the platform client on WinHTTP's websocket API. A run is served by the
// thread that calls Run. The session is asynchronous: every call is waited for within the
// message time-out, and closing the handle cancels it, which synchronous calls do not allow
// everywhere. Other threads send through the same handle under a lock (WinHTTP takes one send
// beside one receive).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "auth/winhttp_exchange.h"
#include "common/log.h"
#include "common/loopback.h"
#include "common/utf16.h"
#include "platform/graphql_client.h"
#include "platform/graphql_ws.h"
#include "platform/subscription_client.h"
#include "platform/subscription_registry.h"

namespace qv::platform {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

/// Bytes asked of WinHTTP per receive call; a message is gathered up to the size bound.
constexpr std::size_t kReceiveChunkBytes = 64 * 1024;
constexpr USHORT kNormalClosure = 1000;

struct Endpoint {
  std::string http_url;  // the same address with http or https, as WinHTTP takes it
  std::string host;      // without brackets
  bool tls = false;
};

Result<Endpoint> ParseEndpoint(const std::string& url) {
  const auto colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "ws" && scheme != "wss") {
    return Fail(Errorf("invalid websocket address {}: scheme must be ws or wss", Json(url).dump()));
  }
  Endpoint e;
  e.tls = scheme == "wss";
  e.http_url = (e.tls ? "https" : "http") + url.substr(colon);
  auto target = auth::winhttp::Crack(e.http_url);
  if (!target)
    return Fail(Errorf("invalid websocket address {}: not a valid address", Json(url).dump()));
  e.host = target->host;
  if (e.host.size() > 1 && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
  return e;
}

/// One asynchronous WinHTTP call's end, signalled from WinHTTP's callback.
struct Completion {
  Completion() : event(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Completion() {
    if (event != nullptr) ::CloseHandle(event);
  }
  void Signal(DWORD e, DWORD n = 0, WINHTTP_WEB_SOCKET_BUFFER_TYPE t = {}) {
    error = e;
    bytes = n;
    type = t;
    ::SetEvent(event);
  }
  HANDLE event;
  DWORD error = NO_ERROR;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
};

/// What WinHTTP's callback reaches. The callback frees it once WinHTTP has closed every handle
/// made with it (a handle closes when its last call has ended), so that a call that ends after
/// it was given up still finds it.
struct Link {
  Completion request;                   // sending the upgrade request, receiving its answer
  Completion send;                      // websocket sends and the shutdown
  Completion receive;                   // websocket receives and the close handshake
  std::atomic<bool> connected = false;  // the TCP connection is up
  std::atomic<bool> sending = false;    // the request goes out: TLS, if any, is up
  std::atomic<int> handles = 0;         // made with this link and not closed yet
  HANDLE dropped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set by Abort
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request_handle = nullptr;
  HINTERNET ws = nullptr;
  std::string incoming;  // what the calls write and read stays here, alive for them
  std::string outgoing;
  ~Link() {
    if (dropped != nullptr) ::CloseHandle(dropped);
  }
};

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD) {
  auto* link = reinterpret_cast<Link*>(context);
  if (link == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: link->request.Signal(NO_ERROR); break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE: link->send.Signal(NO_ERROR); break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      auto* s = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
      link->receive.Signal(NO_ERROR, s->dwBytesTransferred, s->eBufferType);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
      link->receive.Signal(NO_ERROR, 0, WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      if (handle == link->ws) {
        auto* r = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
        const DWORD error = r->AsyncResult.dwError;
        if (r->Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION ||
            r->Operation == WINHTTP_WEB_SOCKET_SHUTDOWN_OPERATION) {
          link->send.Signal(error);
        } else {
          link->receive.Signal(error);
        }
      } else {
        link->request.Signal(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: link->connected = true; break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: link->sending = true; break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      if (--link->handles == 0) delete link;
      break;
    default: break;
  }
}

/// A websocket on an asynchronous WinHTTP session: every call is waited for within the
/// message time-out, and closing the handle (at that bound, or from another thread) cancels
/// what waits.
class Socket {
 public:
  struct Message {
    bool closed = false;  // the server's close frame arrived
    std::string text;
    USHORT code = 0;
    std::string reason;
  };

  explicit Socket(std::chrono::milliseconds timeout) : link_(new Link), timeout_(timeout) {}
  ~Socket() {
    Abort();
    std::lock_guard lock(handle_mutex_);
    for (HINTERNET* h : {&link_->request_handle, &link_->connection})
      if (*h != nullptr) ::WinHttpCloseHandle(std::exchange(*h, nullptr));
    if (link_->session == nullptr) {
      delete link_;
      return;
    }
    // The link is the callback's from here: it may be gone when this returns.
    ::WinHttpCloseHandle(link_->session);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  /// Connects and upgrades: the errors name the step ("connect", "handshake").
  Status Open(const Endpoint& endpoint, const std::vector<std::string>& headers) {
    auto target = auth::winhttp::Crack(endpoint.http_url);
    if (!target) return Fail("websocket connect: the address is not valid");
    Link& l = *link_;
    l.session = ::WinHttpOpen(L"quorvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (l.session == nullptr) return Fail(StepError("connect", ::GetLastError()));
    ++l.handles;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(link_);
    ::WinHttpSetOption(l.session, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (::WinHttpSetStatusCallback(l.session, OnStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      const DWORD error = ::GetLastError();
      // No callback would free the link: without a session the destructor does.
      ::WinHttpCloseHandle(std::exchange(l.session, nullptr));
      return Fail(StepError("connect", error));
    }
    std::wstring host = utf16::FromUtf8(endpoint.host);
    l.connection = ::WinHttpConnect(l.session, host.c_str(), target->port, 0);
    if (l.connection == nullptr) return Fail(StepError("connect", ::GetLastError()));
    ++l.handles;
    ::WinHttpSetOption(l.connection, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    l.request_handle = ::WinHttpOpenRequest(l.connection, L"GET", target->path.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            endpoint.tls ? WINHTTP_FLAG_SECURE : 0);
    if (l.request_handle == nullptr) return Fail(StepError("connect", ::GetLastError()));
    ++l.handles;
    ::WinHttpSetOption(l.request_handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(l.request_handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(l.request_handle, WINHTTP_OPTION_DISABLE_FEATURE, &features,
                       sizeof features);
    if (!::WinHttpSetOption(l.request_handle, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
      return Fail(StepError("connect", ::GetLastError()));

    std::string head;
    for (const auto& h : headers) head += h + "\r\n";
    std::wstring wide = utf16::FromUtf8(head);
    DWORD rc = WithRequest([&](HINTERNET request) {
      return Called(::WinHttpSendRequest(request, wide.c_str(), static_cast<DWORD>(wide.size()),
                                         WINHTTP_NO_REQUEST_DATA, 0, 0, context));
    });
    if (rc != NO_ERROR) return Fail(StepError("connect", rc));
    if (auto s = WaitRequest(endpoint.tls); !s) return s;
    rc = WithRequest(
        [](HINTERNET request) { return Called(::WinHttpReceiveResponse(request, nullptr)); });
    if (rc != NO_ERROR) return Fail(StepError("handshake", rc));
    if (auto s = WaitRequest(endpoint.tls); !s) return s;

    DWORD status = 0;
    std::string reason;
    rc = WithRequest([&](HINTERNET request) {
      DWORD size = sizeof status;
      ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
      if (status != 101) {
        reason = StatusText(request);
        return DWORD{NO_ERROR};
      }
      HINTERNET ws = ::WinHttpWebSocketCompleteUpgrade(request, context);
      if (ws == nullptr) return ::GetLastError();
      // Counted before Abort can see it and close it.
      ++l.handles;
      l.ws = ws;
      return DWORD{NO_ERROR};
    });
    if (rc != NO_ERROR) return Fail(StepError("handshake", rc));
    if (status != 101)
      return Fail(Errorf("websocket handshake: refused with status {} {}", status, reason));
    std::lock_guard lock(handle_mutex_);
    if (aborted_) return Fail("websocket handshake: the connection was dropped");
    if (l.request_handle != nullptr) ::WinHttpCloseHandle(std::exchange(l.request_handle, nullptr));
    return {};
  }

  /// Drops the connection from any thread; a call waiting on it returns with an error.
  void Abort() {
    std::lock_guard lock(handle_mutex_);
    aborted_ = true;
    // Not every system ends a waiting call when its handle closes: the waits end here too.
    ::SetEvent(link_->dropped);
    if (link_->ws != nullptr) ::WinHttpCloseHandle(std::exchange(link_->ws, nullptr));
    if (link_->request_handle != nullptr)
      ::WinHttpCloseHandle(std::exchange(link_->request_handle, nullptr));
  }

  /// Sends one text message. A failure also drops the connection and is kept for the reader.
  Status Send(std::string_view text, std::string_view step = "write") {
    std::lock_guard lock(send_mutex_);
    link_->outgoing.assign(text);
    DWORD rc = WithHandle([&](HINTERNET ws) {
      return ::WinHttpWebSocketSend(ws, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                    link_->outgoing.data(),
                                    static_cast<DWORD>(link_->outgoing.size()));
    });
    std::optional<Error> error;
    if (rc != NO_ERROR) {
      error = Errorf("websocket {}: {}", step, auth::winhttp::ErrorText(rc));
    } else if (auto done = Wait(link_->send, step); !done) {
      error = done.error();
    }
    if (!error) return {};
    {
      std::lock_guard errors(error_mutex_);
      if (!write_error_) write_error_ = error;
    }
    Abort();
    return Fail(*error);
  }

  std::optional<Error> WriteError() {
    std::lock_guard lock(error_mutex_);
    return write_error_;
  }

  /// The next whole message, or the close frame; at most `max` bytes, within the time-out (the
  /// whole message, however many pieces it comes in) and by `deadline` at the latest.
  Result<Message> Receive(std::size_t max, std::string_view step,
                          std::optional<Clock::time_point> deadline = std::nullopt) {
    const auto until =
        std::min(deadline.value_or(Clock::time_point::max()), Clock::now() + timeout_);
    Message message;
    std::string& buffer = link_->incoming;
    buffer.clear();
    for (;;) {
      const std::size_t start = buffer.size();
      const std::size_t room = std::min(kReceiveChunkBytes, max + 1 - start);
      buffer.resize(start + room);
      DWORD rc = WithHandle([&](HINTERNET ws) {
        return ::WinHttpWebSocketReceive(ws, buffer.data() + start, static_cast<DWORD>(room),
                                         nullptr, nullptr);
      });
      if (rc != NO_ERROR)
        return Fail(Errorf("websocket {}: {}", step, auth::winhttp::ErrorText(rc)));
      if (auto done = Wait(link_->receive, step, until); !done) return Fail(done.error());
      buffer.resize(start + link_->receive.bytes);
      const auto type = link_->receive.type;
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        message.closed = true;
        char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
        DWORD length = 0;
        if (WithHandle([&](HINTERNET ws) {
              return ::WinHttpWebSocketQueryCloseStatus(ws, &message.code, reason, sizeof reason,
                                                        &length);
            }) == NO_ERROR) {
          message.reason.assign(reason, length);
        }
        return message;
      }
      if (buffer.size() > max) {
        Abort();
        return Fail(Errorf("websocket {}: message larger than {} bytes", step, max));
      }
      if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
          type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
        message.text = buffer;
        return message;
      }
    }
  }

  /// The close handshake from the reading thread: sends the close frame and waits for the
  /// server's, within the time-out.
  void Close() {
    DWORD rc = WithHandle(
        [&](HINTERNET ws) { return ::WinHttpWebSocketClose(ws, kNormalClosure, nullptr, 0); });
    if (rc == NO_ERROR) (void)Wait(link_->receive, "close");
  }

  /// Sends the close frame from any thread; the reader then sees the server's answer to it.
  void Shutdown() {
    std::lock_guard lock(send_mutex_);
    DWORD rc = WithHandle(
        [&](HINTERNET ws) { return ::WinHttpWebSocketShutdown(ws, kNormalClosure, nullptr, 0); });
    if ((rc != NO_ERROR && rc != ERROR_IO_PENDING) ||
        (rc == NO_ERROR && !Wait(link_->send, "close"))) {
      Abort();
    }
  }

 private:
  // Calls `call` with the websocket (or the upgrade request's) handle unless the connection
  // was dropped, holding the lock, so that Abort cannot close the handle between the look and
  // the call: a closed handle's value may name another handle by then. The calls are
  // asynchronous and return at once, and the callback takes no lock.
  template <class Call>
  DWORD WithHandle(Call call) {
    return WithOpen(&Link::ws, call);
  }
  template <class Call>
  DWORD WithRequest(Call call) {
    return WithOpen(&Link::request_handle, call);
  }
  template <class Call>
  DWORD WithOpen(HINTERNET Link::*which, Call call) {
    std::lock_guard lock(handle_mutex_);
    HINTERNET handle = link_->*which;
    if (handle == nullptr) return ERROR_WINHTTP_OPERATION_CANCELLED;
    return call(handle);
  }
  // A BOOL- or handle-returning call's result as an error code.
  template <class T>
  static DWORD Called(T result) {
    return result ? DWORD{NO_ERROR} : ::GetLastError();
  }

  // The upgrade request's steps as the POSIX client names them, by how far the request got when
  // the wait ended (WinHTTP may report the request sent only once the answer's head is in):
  // connecting until the TCP connection is up, then the TLS handshake, then the websocket one.
  // A certificate refused is the TLS handshake's, whenever it is reported.
  Status WaitRequest(bool tls) {
    return Wait(
        link_->request,
        [this, tls](DWORD error) -> std::string_view {
          if (IsCertificateError(error)) return "TLS handshake";
          if (!link_->connected) return "connect";
          return tls && !link_->sending ? "TLS handshake" : "handshake";
        },
        std::nullopt);
  }

  static bool IsCertificateError(DWORD error) {
    switch (error) {
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return true;
      default: return false;
    }
  }

  Status Wait(Completion& c, std::string_view step,
              std::optional<Clock::time_point> deadline = std::nullopt) {
    return Wait(
        c, [step](DWORD) { return step; }, deadline);
  }

  // Waits for `c` within the time-out, and until `deadline` at the latest; past either, drops
  // the connection, which cancels the call. What the call writes into lives in the link, so the
  // call may end later. `step` names the step from the call's error once the wait is over.
  template <class StepName>
  Status Wait(Completion& c, StepName step, std::optional<Clock::time_point> deadline) {
    auto bound = timeout_;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      bound = std::clamp(left, std::chrono::milliseconds(0), bound);
    }
    HANDLE events[] = {c.event, link_->dropped};
    DWORD waited = ::WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(bound.count()));
    if (waited == WAIT_OBJECT_0 + 1)
      return Fail(Errorf("websocket {}: the connection was dropped", step(NO_ERROR)));
    if (waited != WAIT_OBJECT_0) {
      Abort();
      return Fail(Errorf("websocket {}: no answer within {} ms", step(NO_ERROR), timeout_.count()));
    }
    if (c.error != NO_ERROR) {
      return Fail(Errorf("websocket {}: {}", step(c.error), auth::winhttp::ErrorText(c.error)));
    }
    return {};
  }

  Error StepError(std::string_view step, DWORD code) {
    return Errorf("websocket {}: {}", step, auth::winhttp::ErrorText(code));
  }

  static std::string StatusText(HINTERNET request) {
    wchar_t text[256] = {};
    DWORD size = sizeof text;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                               text, &size, WINHTTP_NO_HEADER_INDEX)) {
      return "";
    }
    return utf16::ToUtf8(std::wstring_view(text, size / sizeof(wchar_t)));
  }

  Link* link_;
  std::chrono::milliseconds timeout_;
  std::mutex handle_mutex_;
  bool aborted_ = false;
  std::mutex send_mutex_;
  std::mutex error_mutex_;
  std::optional<Error> write_error_;
};

}  // namespace

struct SubscriptionClient::State : SubscriptionRegistry {
  HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set by Close

  // Under the mutex.
  std::shared_ptr<Socket> socket;     // while a connection is up
  std::function<void()> abort;        // ends the current connection attempt or connection
  bool finishing = false;             // the last subscription went: a normal close is under way
  Clock::time_point finish_deadline;  // when a finishing connection is dropped at the latest

  ~State() {
    if (wake != nullptr) ::CloseHandle(wake);
  }

  void SetAbort(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    abort = std::move(fn);
  }

  /// Ends the current connection attempt or connection, if any. Under the lock, so that what
  /// it reaches cannot go meanwhile.
  void Abort() {
    std::lock_guard lock(mutex);
    if (abort) abort();
  }
};

namespace {

using State = SubscriptionClient::State;

struct Done {};
struct Lost {
  Error error;
};
struct GiveUp {
  Error error;
};
using Outcome = std::variant<Done, Lost, GiveUp>;

Result<std::shared_ptr<Socket>> Connect(State& state, const Endpoint& endpoint) {
  auto socket = std::make_shared<Socket>(state.settings.message_timeout);
  state.SetAbort([socket] { socket->Abort(); });
  struct Unreachable {
    State& state;
    ~Unreachable() { state.SetAbort(nullptr); }
  } unreachable{state};
  std::vector<std::string> headers{"Sec-WebSocket-Protocol: graphql-ws"};
  if (state.settings.bearer_token)
    headers.push_back("Authorization: Bearer " + *state.settings.bearer_token);
  if (auto opened = socket->Open(endpoint, headers); !opened) return Fail(opened.error());

  if (auto init = socket->Send(R"({"type":"connection_init"})", "connection_init"); !init)
    return Fail(init.error());
  // Keep-alives before the ack do not extend the wait for it.
  const auto ack_deadline = Clock::now() + state.settings.message_timeout;
  for (;;) {
    auto message = socket->Receive(state.settings.max_message_bytes, "waiting for connection_ack",
                                   ack_deadline);
    if (!message) return Fail(message.error());
    if (message->closed) {
      return Fail(
          Errorf("websocket waiting for connection_ack: closed by the server with status {}",
                 message->code));
    }
    auto parsed = Json::parse(message->text, nullptr, false);
    std::string type = parsed.is_object() && parsed.contains("type") && parsed["type"].is_string()
                           ? parsed["type"].get<std::string>()
                           : "";
    if (type == "connection_ack") break;
    if (type == "connection_error") {
      return Fail(Errorf("websocket connection refused: {}",
                         parsed.contains("payload")
                             ? graphql_ws::PayloadError(parsed["payload"]).Message()
                             : "no reason given"));
    }
    if (type != "ka")
      return Fail(
          Errorf("websocket: unexpected message {} before connection_ack", Json(type).dump()));
  }
  return socket;
}

/// A connection, nullptr when the client was closed meanwhile, or the last attempt's error.
Result<std::shared_ptr<Socket>> ConnectWithRetry(State& state, const Endpoint& endpoint) {
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    if (state.Closed()) return std::shared_ptr<Socket>();
    state.attempts.fetch_add(1);
    auto socket = Connect(state, endpoint);
    state.SetAbort(nullptr);
    if (socket) return socket;
    if (state.Closed()) return std::shared_ptr<Socket>();
    log::Debug("websocket connection failed", {{"error", socket.error()}});
    if (std::chrono::steady_clock::now() - first >= state.settings.retry_timeout)
      return Fail(socket.error());
    ::WaitForSingleObject(state.wake, static_cast<DWORD>(state.settings.retry_delay.count()));
  }
}

Outcome Serve(State& state, const std::shared_ptr<Socket>& socket) {
  std::uint64_t generation;
  {
    std::lock_guard lock(state.mutex);
    generation = ++state.generation;
    state.socket = socket;
    state.abort = [socket] { socket->Abort(); };
  }
  for (auto& start : state.PendingStarts()) (void)socket->Send(start);

  for (;;) {
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard lock(state.mutex);
      if (state.closed && !state.finishing) return Done{};
      if (state.finishing) deadline = state.finish_deadline;
    }
    auto message = socket->Receive(state.settings.max_message_bytes, "read", deadline);
    {
      // A finishing connection reads on until the server answers the close frame, for one
      // message time-out at most: what the server sends meanwhile does not extend it.
      std::lock_guard lock(state.mutex);
      if (state.finishing) {
        if (!message || message->closed) return Done{};
        continue;
      }
      if (state.closed) return Done{};
    }
    if (!message) {
      if (auto written = socket->WriteError()) return Lost{*written};
      return Lost{message.error()};
    }
    if (message->closed) {
      if (message->code == kNormalClosure) return Done{};
      return Lost{Errorf("websocket closed by the server with status {} {}", message->code,
                         message->reason)};
    }
    auto last = state.Dispatch(message->text, generation);
    if (!last) return Lost{last.error()};
    if (*last) {
      socket->Close();
      return Done{};
    }
  }
}

Outcome Session(State& state, const Endpoint& endpoint) {
  auto socket = ConnectWithRetry(state, endpoint);
  if (!socket) return GiveUp{socket.error()};
  if (!*socket) return Done{};
  Outcome outcome = Serve(state, *socket);
  {
    std::lock_guard lock(state.mutex);
    state.socket.reset();
    state.abort = nullptr;
  }
  (*socket)->Abort();
  return outcome;
}

Status Main(State& state) {
  auto endpoint = ParseEndpoint(state.settings.url);
  if (!endpoint) return Fail(endpoint.error());
  if (state.settings.bearer_token && !endpoint->tls && !IsLoopbackHost(endpoint->host)) {
    return Fail(Errorf("refusing to send credentials over ws to {}", endpoint->host));
  }
  if (endpoint->tls && !state.settings.ca_file.empty()) {
    return Fail(
        "websocket TLS: an extra certificate file to trust is not supported on this system");
  }
  for (;;) {
    Outcome outcome = Session(state, *endpoint);
    if (std::holds_alternative<Done>(outcome)) return {};
    if (auto* give_up = std::get_if<GiveUp>(&outcome)) return Fail(give_up->error);
    const Error& error = std::get<Lost>(outcome).error;
    if (auto end = state.AfterLost(error)) return *end;
  }
}

}  // namespace

SubscriptionClient::SubscriptionClient(SubscriptionSettings settings)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->owner = this;
}

Result<std::string> SubscriptionClient::Subscribe(const std::string& query,
                                                  const nlohmann::json& variables,
                                                  SubscriptionHandler handler) {
  auto id = state_->Add(query, variables, std::move(handler));
  if (!id) return id;
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(state_->mutex);
    socket = state_->socket;
  }
  if (socket) {
    for (auto& start : state_->PendingStarts()) (void)socket->Send(start);
  }
  return id;
}

Status SubscriptionClient::Unsubscribe(const std::string& id) {
  bool last = false;
  bool stopping = false;
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->subscriptions.erase(id) == 0) return Fail(Errorf("subscription {} not found", id));
    last = state_->subscriptions.empty();
    socket = state_->socket;
    if (last && state_->abort) {
      stopping = true;
      state_->closed = true;
      state_->finishing = socket != nullptr;
      state_->finish_deadline = Clock::now() + state_->settings.message_timeout;
    }
  }
  if (socket) (void)socket->Send(Json{{"id", id}, {"type", "stop"}}.dump());
  if (!stopping) return {};
  ::SetEvent(state_->wake);
  if (socket) {
    socket->Shutdown();
  } else {
    state_->Abort();
  }
  return {};
}

Status SubscriptionClient::Run() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->subscriptions.empty()) return {};
    if (state_->running) return Fail("subscription client is already running");
    state_->running = true;
  }
  Status result = Main(*state_);
  std::lock_guard lock(state_->mutex);
  state_->running = false;
  state_->finishing = false;
  return result;
}

Status SubscriptionClient::Close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return {};
    state_->closed = true;
  }
  ::SetEvent(state_->wake);
  state_->Abort();
  return {};
}

SubscriptionRegistry& SubscriptionClient::Registry() const { return *state_; }

}  // namespace qv::platform
