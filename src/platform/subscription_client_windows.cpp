// The websocket side of the platform client on WinHTTP's websocket API. A run is served by the
// thread that calls Run; each blocking call is bounded by a thread-pool timer that closes the
// websocket handle, and other threads send through the same handle under a lock (WinHTTP takes
// one send beside one receive).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <variant>

#include "auth/winhttp_exchange.h"
#include "common/log.h"
#include "common/loopback.h"
#include "common/utf16.h"
#include "platform/graphql_client.h"
#include "platform/graphql_ws.h"
#include "platform/subscription_client.h"

namespace qv::platform {

using Json = nlohmann::json;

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

/// Runs `on_expiry` on a pool thread when armed for longer than its bound.
class Deadline {
 public:
  explicit Deadline(std::function<void()> on_expiry)
      : on_expiry_(std::move(on_expiry)), timer_(::CreateThreadpoolTimer(Fire, this, nullptr)) {}
  ~Deadline() {
    if (timer_ == nullptr) return;
    Disarm();
    ::CloseThreadpoolTimer(timer_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool Valid() const { return timer_ != nullptr; }
  void Arm(std::chrono::milliseconds bound) {
    expired_ = false;
    const std::int64_t due = -std::max<std::int64_t>(bound.count(), 1) * 10'000;  // 100 ns units
    FILETIME at{static_cast<DWORD>(due & 0xFFFFFFFF), static_cast<DWORD>(due >> 32)};
    ::SetThreadpoolTimer(timer_, &at, 0, 0);
  }
  void Disarm() {
    ::SetThreadpoolTimer(timer_, nullptr, 0, 0);
    ::WaitForThreadpoolTimerCallbacks(timer_, TRUE);
  }
  bool Expired() const { return expired_; }

 private:
  static void CALLBACK Fire(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) {
    auto* self = static_cast<Deadline*>(context);
    self->expired_ = true;
    self->on_expiry_();
  }

  std::function<void()> on_expiry_;
  std::atomic<bool> expired_ = false;
  PTP_TIMER timer_;
};

/// A connected websocket. Its HTTP exchange stays open with it: the websocket handle lives on
/// the exchange's connection.
class Socket {
 public:
  struct Message {
    bool closed = false;  // the server's close frame arrived
    std::string text;
    USHORT code = 0;
    std::string reason;
  };

  Socket(std::unique_ptr<auth::winhttp::Exchange> exchange, HINTERNET ws,
         std::chrono::milliseconds timeout)
      : exchange_(std::move(exchange)), ws_(ws), timeout_(timeout) {}
  ~Socket() {
    receive_deadline_.reset();
    send_deadline_.reset();
    Abort();
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const { return receive_deadline_->Valid() && send_deadline_->Valid(); }

  /// Drops the connection; a call waiting on it returns with an error.
  void Abort() {
    std::lock_guard lock(handle_mutex_);
    if (!closed_) ::WinHttpCloseHandle(ws_);
    closed_ = true;
  }

  /// Sends one text message. A failure also drops the connection and is kept for the reader.
  Status Send(std::string_view text, std::string_view step = "write") {
    std::lock_guard lock(send_mutex_);
    send_deadline_->Arm(timeout_);
    DWORD rc =
        ::WinHttpWebSocketSend(ws_, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                               const_cast<char*>(text.data()), static_cast<DWORD>(text.size()));
    send_deadline_->Disarm();
    if (rc == NO_ERROR) return {};
    Error error = send_deadline_->Expired()
                      ? Errorf("websocket {}: no answer within {} ms", step, timeout_.count())
                      : Errorf("websocket {}: {}", step, auth::winhttp::ErrorText(rc));
    {
      std::lock_guard errors(error_mutex_);
      if (!write_error_) write_error_ = error;
    }
    Abort();
    return Fail(error);
  }

  std::optional<Error> WriteError() {
    std::lock_guard lock(error_mutex_);
    return write_error_;
  }

  /// The next whole message, or the close frame; at most `max` bytes.
  Result<Message> Receive(std::size_t max, std::string_view step) {
    Message message;
    receive_deadline_->Arm(timeout_);
    for (;;) {
      const std::size_t start = message.text.size();
      const std::size_t room = std::min(kReceiveChunkBytes, max + 1 - start);
      message.text.resize(start + room);
      DWORD read = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      DWORD rc = ::WinHttpWebSocketReceive(ws_, message.text.data() + start,
                                           static_cast<DWORD>(room), &read, &type);
      message.text.resize(start + (rc == NO_ERROR ? read : 0));
      if (rc != NO_ERROR) {
        receive_deadline_->Disarm();
        if (receive_deadline_->Expired())
          return Fail(Errorf("websocket {}: no answer within {} ms", step, timeout_.count()));
        return Fail(Errorf("websocket {}: {}", step, auth::winhttp::ErrorText(rc)));
      }
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        receive_deadline_->Disarm();
        message.closed = true;
        message.text.clear();
        char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
        DWORD length = 0;
        if (::WinHttpWebSocketQueryCloseStatus(ws_, &message.code, reason, sizeof reason,
                                               &length) == NO_ERROR) {
          message.reason.assign(reason, length);
        }
        return message;
      }
      if (message.text.size() > max) {
        receive_deadline_->Disarm();
        Abort();
        return Fail(Errorf("websocket {}: message larger than {} bytes", step, max));
      }
      if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
          type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
        receive_deadline_->Disarm();
        return message;
      }
    }
  }

  /// The close handshake from the reading thread: sends the close frame and waits for the
  /// server's, within the time-out.
  void Close() {
    receive_deadline_->Arm(timeout_);
    ::WinHttpWebSocketClose(ws_, kNormalClosure, nullptr, 0);
    receive_deadline_->Disarm();
  }

  /// Sends the close frame from any thread; the reader then sees the server's answer to it.
  void Shutdown() {
    std::lock_guard lock(send_mutex_);
    send_deadline_->Arm(timeout_);
    DWORD rc = ::WinHttpWebSocketShutdown(ws_, kNormalClosure, nullptr, 0);
    send_deadline_->Disarm();
    if (rc != NO_ERROR && rc != ERROR_IO_PENDING) Abort();
  }

 private:
  std::unique_ptr<auth::winhttp::Exchange> exchange_;
  HINTERNET ws_;
  std::chrono::milliseconds timeout_;
  std::mutex handle_mutex_;
  bool closed_ = false;
  std::mutex send_mutex_;
  std::mutex error_mutex_;
  std::optional<Error> write_error_;
  std::unique_ptr<Deadline> receive_deadline_ = std::make_unique<Deadline>([this] { Abort(); });
  std::unique_ptr<Deadline> send_deadline_ = std::make_unique<Deadline>([this] { Abort(); });
};

}  // namespace

struct SubscriptionClient::State {
  struct Entry {
    std::string query;
    Json variables;
    SubscriptionHandler handler;
    std::uint64_t started_on = 0;  // generation of the connection that carries it
  };

  SubscriptionSettings settings;
  SubscriptionClient* owner = nullptr;
  std::atomic<int> attempts{0};
  HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set by Close

  std::mutex mutex;  // guards everything below
  ErrorCallback on_error;
  std::map<std::string, Entry> subscriptions;
  std::uint64_t next_id = 0;
  std::uint64_t generation = 0;
  bool closed = false;
  bool running = false;
  std::shared_ptr<Socket> socket;  // while a connection is up
  std::function<void()> abort;     // ends the current connection attempt or connection
  bool finishing = false;          // the last subscription went: a normal close is under way

  ~State() {
    if (wake != nullptr) ::CloseHandle(wake);
  }

  bool Closed() {
    std::lock_guard lock(mutex);
    return closed;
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

  /// Start messages for the subscriptions that the current connection does not carry yet.
  std::vector<std::string> PendingStarts() {
    std::vector<std::string> out;
    std::lock_guard lock(mutex);
    for (auto& [id, e] : subscriptions) {
      if (e.started_on == generation) continue;
      e.started_on = generation;
      out.push_back(graphql_ws::StartMessage(id, e.query, e.variables));
    }
    return out;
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
  const auto timeout = state.settings.message_timeout;
  auth::winhttp::ExchangeOptions options{
      .method = L"GET",
      // As on every system: the websocket goes to the endpoint directly.
      .use_environment_proxy = false,
      .timeouts = {.connect = timeout, .stall = timeout, .stall_bytes_per_second = 0},
      .websocket = true,
  };
  auto opened = auth::winhttp::Exchange::Open(endpoint.http_url, options);
  if (!opened) return Fail(Errorf("websocket connect: {}", opened.error().Message()));
  auth::winhttp::Exchange* exchange = opened->get();
  state.SetAbort([exchange] { exchange->Abort(); });
  // Before the exchange goes, nothing may reach it any more.
  struct Unreachable {
    State& state;
    ~Unreachable() { state.SetAbort(nullptr); }
  } unreachable{state};
  auto step_error = [&](std::string_view step, const Error& error) {
    if (exchange->TimedOut())
      return Errorf("websocket {}: no answer within {} ms", step, timeout.count());
    return Errorf("websocket {}: {}", step, error.Message());
  };

  std::vector<std::string> headers{"Sec-WebSocket-Protocol: graphql-ws"};
  if (state.settings.bearer_token)
    headers.push_back("Authorization: Bearer " + *state.settings.bearer_token);
  if (auto sent = exchange->Send(headers, 0); !sent)
    return Fail(step_error("connect", sent.error()));
  if (auto received = exchange->Receive(); !received)
    return Fail(step_error("handshake", received.error()));
  if (exchange->StatusCode() != 101) {
    return Fail(Errorf("websocket handshake: refused with status {} {}", exchange->StatusCode(),
                       exchange->Reason()));
  }
  HINTERNET ws = ::WinHttpWebSocketCompleteUpgrade(exchange->Request(), 0);
  if (ws == nullptr) {
    return Fail(Errorf("websocket handshake: {}", auth::winhttp::ErrorText(::GetLastError())));
  }
  auto socket = std::make_shared<Socket>(std::move(*opened), ws, timeout);
  if (!socket->Valid()) return Fail("websocket: cannot make a timer");
  state.SetAbort([socket] { socket->Abort(); });

  if (auto init = socket->Send(R"({"type":"connection_init"})", "connection_init"); !init)
    return Fail(init.error());
  for (;;) {
    auto message = socket->Receive(state.settings.max_message_bytes, "waiting for connection_ack");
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

/// Forgets a finished subscription; true when it was the last one.
bool RemoveSubscription(State& state, const std::string& id) {
  std::lock_guard lock(state.mutex);
  state.subscriptions.erase(id);
  return state.subscriptions.empty();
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
    {
      std::lock_guard lock(state.mutex);
      if (state.closed && !state.finishing) return Done{};
    }
    auto message = socket->Receive(state.settings.max_message_bytes, "read");
    {
      // A finishing connection reads on until the server answers the close frame.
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
    auto parsed = graphql_ws::ParseServerMessage(message->text);
    if (!parsed) return Lost{Error("websocket read: invalid message from the server")};
    const std::string& type = parsed->type;
    const std::string& id = parsed->id;
    if (type == "data" || type == "error") {
      SubscriptionHandler handler;
      {
        std::lock_guard lock(state.mutex);
        auto it = state.subscriptions.find(id);
        if (it == state.subscriptions.end() || it->second.started_on != generation) continue;
        handler = it->second.handler;
      }
      if (auto handled = handler(graphql_ws::Delivery(*parsed)); !handled)
        return Lost{handled.error()};
      if (type == "error" && RemoveSubscription(state, id)) {
        socket->Close();
        return Done{};
      }
    } else if (type == "complete") {
      if (RemoveSubscription(state, id)) {
        socket->Close();
        return Done{};
      }
    } else if (type == "connection_error") {
      return Lost{Errorf("websocket connection error: {}",
                         graphql_ws::PayloadError(parsed->payload).Message())};
    }
    // "ka", a repeated "connection_ack" and unknown types need nothing.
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
    if (state.Closed()) return {};
    ErrorCallback callback;
    {
      std::lock_guard lock(state.mutex);
      callback = state.on_error;
    }
    std::optional<Error> verdict =
        callback ? callback(*state.owner, error) : std::optional<Error>(error);
    if (verdict) return Fail(*verdict);
    {
      std::lock_guard lock(state.mutex);
      if (state.subscriptions.empty()) return {};
    }
  }
}

}  // namespace

SubscriptionClient::SubscriptionClient(SubscriptionSettings settings)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->owner = this;
}

SubscriptionClient::~SubscriptionClient() { (void)Close(); }

const SubscriptionSettings& SubscriptionClient::Settings() const { return state_->settings; }

void SubscriptionClient::OnError(ErrorCallback callback) {
  std::lock_guard lock(state_->mutex);
  state_->on_error = std::move(callback);
}

Result<std::string> SubscriptionClient::Subscribe(const std::string& query,
                                                  const nlohmann::json& variables,
                                                  SubscriptionHandler handler) {
  if (!handler) return Fail("subscription handler is missing");
  std::string id;
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return Fail("subscription client is closed");
    id = std::to_string(++state_->next_id);
    state_->subscriptions[id] = State::Entry{query, variables, std::move(handler), 0};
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

int SubscriptionClient::ConnectionAttempts() const { return state_->attempts.load(); }

}  // namespace qv::platform
