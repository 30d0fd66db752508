// The websocket side of the platform client. Beast and Asio stay in this file: one io_context
// per run, driven by the thread that calls Run; every other thread reaches it by posting.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "common/json.h"
#include "common/log.h"
#include "common/loopback.h"
#include "platform/graphql_client.h"
#include "platform/graphql_ws.h"
#include "platform/subscription_client.h"
#include "platform/subscription_registry.h"

namespace qv::platform {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Tcp = net::ip::tcp;
using Json = nlohmann::json;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so each step has to check that code itself.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

namespace {

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
};

// Fills in what the address leaves out: a wss address with no port, no path and the query "a=1"
// gives port "443" and target "/?a=1"; ws gives port "80".
Result<Endpoint> ParseEndpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return Fail(
        Errorf("invalid websocket address {}: {}", Json(url).dump(), parsed.error().message()));
  Endpoint e;
  std::string scheme(parsed->scheme());
  if (scheme == "wss") {
    e.tls = true;
  } else if (scheme != "ws") {
    return Fail(Errorf("invalid websocket address {}: scheme must be ws or wss", Json(url).dump()));
  }
  e.host = std::string(parsed->encoded_host());
  // The resolver and the loopback tests take an IPv6 address bare; Connect puts the brackets back
  // for the Host header.
  if (e.host.size() > 1 && e.host.front() == '[' && e.host.back() == ']')
    e.host = e.host.substr(1, e.host.size() - 2);
  e.port = parsed->has_port() ? std::string(parsed->port()) : (e.tls ? "443" : "80");
  e.target = std::string(parsed->encoded_path());
  if (e.target.empty()) e.target = "/";
  if (parsed->has_query()) e.target += "?" + std::string(parsed->encoded_query());
  return e;
}

}  // namespace

// Main and the posted tasks hold shared pointers to this, so it outlives them even when the client
// object goes first.
struct SubscriptionClient::State : SubscriptionRegistry {
  // Under the mutex.
  net::io_context* io = nullptr;

  // Touched on the io thread only.
  std::function<void(std::string)> send;  // set while a connection is up
  // Has a different meaning per phase: it closes the socket while connecting or serving, and
  // cancels the timer during the wait between attempts.
  std::function<void()> abort;            // drops the current connection or wait
  std::function<void()> finish;  // closes the current connection once what is queued is sent

  /// Runs `fn` on the io thread when the client runs; otherwise drops it.
  void Post(std::function<void()> fn) {
    // Run clears `io` under the same mutex before its io_context is destroyed, so the pointer
    // cannot go stale between the test and the post.
    std::lock_guard lock(mutex);
    if (io) net::post(*io, std::move(fn));
  }
};

namespace {

using State = SubscriptionClient::State;

/// How one connection ended.
struct Done {};  // completed, closed normally, or stopped by Close
struct Lost {    // goes to the error callback, then reconnect
  Error error;
};
struct GiveUp {  // connecting failed for the whole window
  Error error;
};
using Outcome = std::variant<Done, Lost, GiveUp>;

/// Closes the transport when an operation takes longer than its time-out; the pending
/// operation then fails and the caller asks `Expired`.
class Watchdog {
 public:
  Watchdog(net::any_io_executor ex, std::function<void()> close)
      : ex_(std::move(ex)), close_(std::move(close)) {}

  void Arm(std::chrono::milliseconds timeout) {
    // A new flag per arming: the timer's handler keeps its own copies of the shared values and may
    // run after this object is gone.
    armed_ = std::make_shared<bool>(true);
    timer_ = std::make_shared<net::steady_timer>(ex_, timeout);
    timer_->async_wait([armed = armed_, expired = expired_, close = close_](beast::error_code ec) {
      // Cancelling cannot recall a handler that is already queued with success, so the flag is
      // tested as well. Without it, a step that finished just in time could still have its
      // transport closed.
      if (ec || !*armed) return;
      *expired = true;
      close();
    });
  }
  void Disarm() {
    if (armed_) *armed_ = false;
    if (timer_) timer_->cancel();
  }
  // Stays true after Disarm, since nothing resets it; callers therefore use a fresh Watchdog for
  // each operation.
  bool Expired() const { return *expired_; }

 private:
  net::any_io_executor ex_;
  std::function<void()> close_;
  std::shared_ptr<bool> armed_;
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
  std::shared_ptr<net::steady_timer> timer_;
};

template <class Ws>
struct Connection {
  template <class... Args>
  explicit Connection(Args&&... args) : ws(std::forward<Args>(args)...) {}

  void CloseTransport() {
    // Closing the lowest layer makes pending operations on the stream fail, which is how time-outs
    // and Close wake a waiting coroutine. The error is dropped because the socket may be closed
    // already.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  Ws ws;
  std::deque<std::string> queue;
  // True from the moment a Writer is spawned until it ends. It keeps writers to one per
  // connection, as a Beast stream allows one outstanding write at a time.
  bool writing = false;
  // Once set, Enqueue drops messages and the Writer takes no more from the queue.
  bool dead = false;
  bool close_when_sent = false;  // the client stopped: close normally once the queue is out
  std::chrono::steady_clock::time_point finish_deadline;  // the close handshake's end at the latest
  // Keeps the first write failure, so that Serve can report it instead of the read error that
  // follows from closing the transport.
  std::optional<Error> write_error;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
class Session {
 public:
  Session(std::shared_ptr<State> state, Endpoint endpoint, ssl::context* tls)
      : state_(std::move(state)), endpoint_(std::move(endpoint)), tls_(tls) {}

  /// One connection: connect (retrying through the window), subscribe, serve until it ends.
  net::awaitable<Outcome> Run() {
    auto conn = co_await ConnectWithRetry();
    if (!conn) co_return GiveUp{conn.error()};
    if (!*conn) co_return Done{};  // closed while connecting
    auto outcome = co_await Serve(*conn);
    // `send` and `finish` capture this session and `abort` holds the connection, so they must be
    // gone before Main destroys the session or starts the next one.
    state_->send = nullptr;
    state_->abort = nullptr;
    state_->finish = nullptr;
    (*conn)->dead = true;
    (*conn)->CloseTransport();
    co_return outcome;
  }

 private:
  using ConnPtr = std::shared_ptr<Connection<Ws>>;

  /// A connection, nullptr when the client was closed meanwhile, or the last attempt's error.
  net::awaitable<Result<ConnPtr>> ConnectWithRetry() {
    auto ex = co_await net::this_coro::executor;
    // The window counts from the first attempt and is tested after a failure. With the default
    // 1,000 ms delay and 60,000 ms window, a failure at 59,500 ms still leads to an attempt at
    // 60,500 ms, and a failure of that one ends the loop.
    const auto first = std::chrono::steady_clock::now();
    for (;;) {
      if (state_->Closed()) co_return ConnPtr{};
      state_->attempts.fetch_add(1);
      auto conn = co_await Connect();
      state_->abort = nullptr;
      if (conn) co_return conn;
      // Close makes the running attempt fail by closing its socket; testing again here turns that
      // failure into a normal stop.
      if (state_->Closed()) co_return ConnPtr{};
      log::Debug("websocket connection failed", {{"error", conn.error()}});
      if (std::chrono::steady_clock::now() - first >= state_->settings.retry_timeout)
        co_return Fail(conn.error());
      net::steady_timer wait(ex, state_->settings.retry_delay);
      // Captures the local timer by reference, so it has to be cleared below before the timer goes
      // out of scope.
      state_->abort = [&wait] { wait.cancel(); };
      // The result is ignored: whether the wait ran out or was cancelled, the loop starts again by
      // asking whether the client was closed.
      co_await wait.async_wait(kTuple);
      state_->abort = nullptr;
    }
  }

  ConnPtr MakeConnection(net::any_io_executor ex) {
    // Decided at compile time because the two stream types take different constructor arguments:
    // the TLS one also needs the context.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return std::make_shared<Connection<Ws>>(ex, *tls_);
    } else {
      return std::make_shared<Connection<Ws>>(ex);
    }
  }

  /// Runs one step of the connection under the message time-out, and until `deadline` at the
  /// latest.
  template <class Op>
  auto Bounded(Connection<Ws>& c, Op&& op,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
      -> decltype(std::forward<Op>(op)()) {
    // The shorter of time-out and remaining time wins: with 60,000 ms and a deadline 12,000 ms
    // away the step gets 12,000 ms, and a deadline in the past gives 0. Rounding up keeps a
    // fraction of a millisecond from becoming 0. `c` and `op` are references, so callers await the
    // result in the same expression.
    auto bound = state_->settings.message_timeout;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      bound = std::clamp(left, std::chrono::milliseconds(0), bound);
    }
    Watchdog dog(c.ws.get_executor(), [&c] { c.CloseTransport(); });
    dog.Arm(bound);
    auto result = co_await std::forward<Op>(op)();
    dog.Disarm();
    // Remembered in the session because the step's own error code just says that the socket was
    // closed; StepError turns the flag into a time-out message.
    if (dog.Expired()) timed_out_ = true;
    co_return result;
  }

  Error StepError(std::string_view step, const beast::error_code& ec) {
    if (timed_out_) {
      // Reading the flag clears it, so one time-out is not reported again for a later step.
      timed_out_ = false;
      return Errorf("websocket {}: no answer within {} ms", step,
                    state_->settings.message_timeout.count());
    }
    return Errorf("websocket {}: {}", step, ec.message());
  }

  // The endpoint's addresses: localhost's loopback ones without asking the resolver, which may
  // not know the name (a system without /etc/hosts), IPv4 first as local servers listen there.
  net::awaitable<Result<std::vector<Tcp::endpoint>>> Addresses(net::any_io_executor ex) {
    if (IsLocalhostName(endpoint_.host)) {
      unsigned short port = 0;
      const char* end = endpoint_.port.data() + endpoint_.port.size();
      auto [stop, pec] = std::from_chars(endpoint_.port.data(), end, port);
      // Refuses more than non-digits: an empty port has nothing to convert, "70000" does not fit
      // the type, and "80a" stops before the end.
      if (pec != std::errc() || stop != end) {
        co_return Fail(Errorf("websocket address: bad port \"{}\"", endpoint_.port));
      }
      co_return std::vector<Tcp::endpoint>{{net::ip::address_v4::loopback(), port},
                                           {net::ip::address_v6::loopback(), port}};
    }
    Tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(endpoint_.host, endpoint_.port, kTuple);
    if (rec) co_return Fail(Errorf("websocket resolve {}: {}", endpoint_.host, rec.message()));
    std::vector<Tcp::endpoint> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
    co_return addresses;
  }

  net::awaitable<Result<ConnPtr>> Connect() {
    auto ex = co_await net::this_coro::executor;
    auto c = MakeConnection(ex);
    // Installed before the first wait, so that Close can interrupt the steps below. It shares
    // ownership of the connection, which ConnectWithRetry releases by clearing it.
    state_->abort = [c] { c->CloseTransport(); };
    // A flag left from an earlier attempt would make the next failure read as a time-out.
    timed_out_ = false;

    auto addresses = co_await Addresses(ex);
    if (!addresses) co_return Fail(addresses.error());
    // One time-out covers the whole list: async_connect tries the addresses in turn until one
    // accepts.
    auto [cec, ep] = co_await Bounded(*c, [&] {
      return net::async_connect(beast::get_lowest_layer(c->ws).socket(), *addresses, kTuple);
    });
    if (cec) co_return Fail(StepError("connect", cec));

    std::string host = endpoint_.host;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& stream = c->ws.next_layer();
      // The server name belongs to the first handshake message, so it must be set before the
      // handshake starts; a server with several certificates chooses by it.
      if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        co_return Fail(Error("websocket TLS: cannot set the server name"));
      }
      stream.set_verify_mode(ssl::verify_peer);
      // The chain check alone would accept a valid certificate issued for another host; this ties
      // it to the name being connected to.
      stream.set_verify_callback(ssl::host_name_verification(host));
      auto [hec] = co_await Bounded(
          *c, [&] { return stream.async_handshake(ssl::stream_base::client, kTuple); });
      if (hec) co_return Fail(StepError("TLS handshake", hec));
    }

    // Applies to a whole message, not to one frame. Going over it fails the read with
    // message_too_big, which Serve turns into its own error text.
    c->ws.read_message_max(state_->settings.max_message_bytes);
    auto token = state_->settings.bearer_token;
    // The stream keeps this function and calls it while building the upgrade request, so it has to
    // be set before async_handshake. The token is captured by value for that reason.
    c->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, "graphql-ws");
      if (token) request.set(beast::http::field::authorization, "Bearer " + *token);
    }));
    // A colon in the host marks an IPv6 address, which needs brackets before a port can follow:
    // "::1" with port 8080 becomes "[::1]:8080".
    std::string host_header =
        endpoint_.host.find(':') != std::string::npos ? "[" + endpoint_.host + "]" : endpoint_.host;
    host_header += ":" + endpoint_.port;
    websocket::response_type response;
    auto [wec] = co_await Bounded(
        *c, [&] { return c->ws.async_handshake(response, host_header, endpoint_.target, kTuple); });
    if (wec) {
      // Here the server did answer, with something other than an upgrade, so its HTTP status is
      // reported in place of the general error text.
      if (wec == websocket::error::upgrade_declined) {
        co_return Fail(Errorf("websocket handshake: refused with status {} {}",
                              response.result_int(), std::string(response.reason())));
      }
      co_return Fail(StepError("handshake", wec));
    }

    c->ws.text(true);
    // The protocol opens with this message, and Serve queues the first "start" after Connect has
    // seen the acknowledgement.
    auto [iec, in] = co_await Bounded(*c, [&] {
      return c->ws.async_write(net::buffer(std::string_view(R"({"type":"connection_init"})")),
                               kTuple);
    });
    if (iec) co_return Fail(StepError("connection_init", iec));

    beast::flat_buffer buffer;
    // Keep-alives before the ack do not extend the wait for it.
    const auto ack_deadline = std::chrono::steady_clock::now() + state_->settings.message_timeout;
    for (;;) {
      auto [rec2, n] = co_await Bounded(
          *c, [&] { return c->ws.async_read(buffer, kTuple); }, ack_deadline);
      if (rec2) co_return Fail(StepError("waiting for connection_ack", rec2));
      auto message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      // async_read appends to the buffer, so what was handled must be removed or the next message
      // would be parsed together with it.
      buffer.consume(buffer.size());
      std::string type = message.is_object() ? message.value("type", "") : "";
      if (type == "connection_ack") break;
      if (type == "connection_error") {
        co_return Fail(Errorf("websocket connection refused: {}",
                              message.contains("payload")
                                  ? graphql_ws::PayloadError(message["payload"]).Message()
                                  : "no reason given"));
      }
      // A keep-alive falls through to the next read, under the same deadline; other types at this
      // point mean the server does not follow the protocol.
      if (type != "ka")
        co_return Fail(
            Errorf("websocket: unexpected message {} before connection_ack", Json(type).dump()));
    }
    co_return c;
  }

  // The writer may outlive this session (a write still in flight when the connection is
  // dropped), so it only holds the connection.
  void Enqueue(const ConnPtr& c, std::string message) {
    // Dropped silently: the connection is ending, and a message queued now would not be sent.
    if (c->dead) return;
    c->queue.push_back(std::move(message));
    Flush(c);
  }

  void Flush(const ConnPtr& c) {
    if (c->writing) return;
    // Set here and not in the Writer, because the coroutine may start later; a second Enqueue
    // before that would otherwise spawn another one.
    c->writing = true;
    net::co_spawn(c->ws.get_executor(), Writer(c, state_->settings.message_timeout), net::detached);
  }

  static net::awaitable<void> Writer(ConnPtr c, std::chrono::milliseconds timeout) {
    // Enqueue may add messages while a write is awaited; testing the queue again after each one
    // lets this Writer take them too.
    while (!c->queue.empty() && !c->dead) {
      // Moved into the coroutine's frame, since async_write needs the bytes to stay in place until
      // it completes.
      std::string message = std::move(c->queue.front());
      c->queue.pop_front();
      Watchdog dog(c->ws.get_executor(), [c] { c->CloseTransport(); });
      dog.Arm(timeout);
      auto [ec, n] = co_await c->ws.async_write(net::buffer(message), kTuple);
      dog.Disarm();
      if (ec) {
        if (!c->write_error) {
          c->write_error = dog.Expired()
                               ? Errorf("websocket write: no answer within {} ms", timeout.count())
                               : Errorf("websocket write: {}", ec.message());
        }
        // Also wakes the read that Serve is waiting in, which then finds `write_error` and reports
        // it.
        c->CloseTransport();
        c->writing = false;
        co_return;
      }
    }
    // Reached with an empty queue, so a last "stop" has gone out before the close frame. `dead` is
    // set first to keep new messages from being queued during the handshake.
    if (c->close_when_sent && !c->dead) {
      c->dead = true;
      Watchdog dog(c->ws.get_executor(), [c] { c->CloseTransport(); });
      dog.Arm(timeout);
      co_await c->ws.async_close(websocket::close_code::normal, kTuple);
      dog.Disarm();
    }
    c->writing = false;
  }

  net::awaitable<Outcome> Serve(ConnPtr c) {
    // Gives each served connection its own number, which goes to Dispatch with the messages read
    // from it.
    const std::uint64_t generation = ++state_->generation;
    state_->abort = [c] { c->CloseTransport(); };
    state_->send = [this, c](std::string message) { Enqueue(c, std::move(message)); };
    state_->finish = [this, c] {
      c->close_when_sent = true;
      c->finish_deadline = std::chrono::steady_clock::now() + state_->settings.message_timeout;
      // Needed even with an empty queue, because the Writer performs the close. If one is already
      // running, this call does nothing and that Writer sees `close_when_sent` after its last
      // message.
      Flush(c);
    };
    // Covers subscriptions added before the client ran or while no connection was up. Enqueue
    // returns without waiting, so reading starts while these are being written.
    for (auto& start : state_->PendingStarts()) Enqueue(c, std::move(start));

    beast::flat_buffer buffer;
    for (;;) {
      // Catches a Close that came before this connection's `abort` was installed. A finishing
      // connection is exempt, since Unsubscribe sets `closed` too and its "stop" must still go
      // out.
      if (state_->Closed() && !c->close_when_sent) co_return Done{};
      std::optional<std::chrono::steady_clock::time_point> deadline;
      if (c->close_when_sent) deadline = c->finish_deadline;
      auto [ec, n] = co_await Bounded(
          *c, [&] { return c->ws.async_read(buffer, kTuple); }, deadline);
      // A finishing connection reads on until the close handshake ends it, so that what is
      // still queued, the last "stop" among it, gets out; for one message time-out at most, which
      // what the server sends meanwhile does not extend.
      if (c->close_when_sent) {
        buffer.consume(buffer.size());
        if (ec) co_return Done{};
        continue;
      }
      // After Close the read error is a consequence of the stop, not a lost connection; a message
      // that arrived in the meantime is not dispatched either.
      if (state_->Closed()) co_return Done{};
      if (ec) {
        // Tested before the read error, which in this case is just the effect of the Writer
        // closing the transport.
        if (c->write_error) co_return Lost{*c->write_error};
        if (ec == websocket::error::closed) {
          auto reason = c->ws.reason();
          // A normal close by the server ends Run with success, even if subscriptions are left;
          // other status codes go the way of a lost connection.
          if (reason.code == websocket::close_code::normal) co_return Done{};
          co_return Lost{Errorf("websocket closed by the server with status {} {}",
                                static_cast<int>(reason.code), std::string(reason.reason.c_str()))};
        }
        if (ec == websocket::error::message_too_big) {
          co_return Lost{Errorf("websocket read: message larger than {} bytes",
                                state_->settings.max_message_bytes)};
        }
        co_return Lost{StepError("read", ec)};
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // Three ways on: an error becomes Lost and reaches AfterLost, true means that no
      // subscription is left, and false reads the next message.
      auto last = state_->Dispatch(text, generation);
      if (!last) co_return Lost{last.error()};
      if (*last) co_return co_await Finish(c);
    }
  }

  /// Ends the connection normally after the last subscription.
  net::awaitable<Outcome> Finish(ConnPtr c) {
    // A close frame must not be started while a write is in progress. In that case the handshake
    // is skipped and Run closes the transport.
    if (!c->writing) {
      c->dead = true;
      co_await Bounded(*c,
                       [&] { return c->ws.async_close(websocket::close_code::normal, kTuple); });
    }
    co_return Done{};
  }

  std::shared_ptr<State> state_;
  Endpoint endpoint_;
  ssl::context* tls_;
  bool timed_out_ = false;
};

net::awaitable<Status> Main(std::shared_ptr<State> state) {
  auto endpoint = ParseEndpoint(state->settings.url);
  if (!endpoint) co_return Fail(endpoint.error());
  // Decided before a connection is opened: over plain ws the bearer token would travel readable,
  // so it is accepted there for loopback hosts alone.
  if (state->settings.bearer_token && !endpoint->tls && !IsLoopbackHost(endpoint->host)) {
    co_return Fail(Errorf("refusing to send credentials over ws to {}", endpoint->host));
  }
  // Declared outside the loop because the sessions keep a plain pointer to it and their streams
  // use it; it has to outlive them.
  std::unique_ptr<ssl::context> tls;
  if (endpoint->tls) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    // Adds to the default verify paths set above and does not replace them. A file that cannot be
    // loaded ends the run before the first attempt.
    if (!state->settings.ca_file.empty()) {
      beast::error_code ec;
      tls->load_verify_file(state->settings.ca_file, ec);
      if (ec)
        co_return Fail(
            Errorf("websocket TLS: cannot load {}: {}", state->settings.ca_file, ec.message()));
    }
  }
  for (;;) {
    Outcome outcome;
    if (endpoint->tls) {
      Session<TlsWs> session(state, *endpoint, tls.get());
      outcome = co_await session.Run();
    } else {
      Session<PlainWs> session(state, *endpoint, nullptr);
      outcome = co_await session.Run();
    }
    if (std::holds_alternative<Done>(outcome)) co_return Status{};
    if (auto* give_up = std::get_if<GiveUp>(&outcome)) co_return Fail(give_up->error);
    const Error& error = std::get<Lost>(outcome).error;
    // A value here is the final result of Run. Without one the loop builds a new session, which
    // starts with a retry window of its own.
    if (auto end = state->AfterLost(error)) co_return *end;
  }
}

}  // namespace

SubscriptionClient::SubscriptionClient(SubscriptionSettings settings)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  // A plain back pointer; the client cannot be copied or moved, so it stays correct as long as the
  // client exists.
  state_->owner = this;
}

Result<std::string> SubscriptionClient::Subscribe(const std::string& query,
                                                  const nlohmann::json& variables,
                                                  SubscriptionHandler handler) {
  auto id = state_->Add(query, variables, std::move(handler));
  if (!id) return id;
  // Registered first, sent second: if the client is not running the task is dropped, and if no
  // connection is up it returns early. In both cases Serve collects the pending starts once it has
  // a connection.
  state_->Post([state = state_] {
    if (!state->send) return;
    for (auto& start : state->PendingStarts()) state->send(std::move(start));
  });
  return id;
}

Status SubscriptionClient::Unsubscribe(const std::string& id) {
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->subscriptions.erase(id) == 0) return Fail(Errorf("subscription {} not found", id));
    // Read under the same lock as the erase, so that of two threads ending the last two
    // subscriptions exactly one sees the empty map.
    last = state_->subscriptions.empty();
  }
  state_->Post([state = state_, id, last] {
    // Queued before `finish` is called below, which closes after the queue is empty; the other
    // order would risk losing the "stop".
    if (state->send) state->send(Json{{"id", id}, {"type", "stop"}}.dump());
    if (!last) return;
    {
      std::lock_guard lock(state->mutex);
      // Stops the retry loop from connecting again for nothing. It is set before `finish` or
      // `abort` wakes the session, so the session already finds it.
      if (state->abort) state->closed = true;
    }
    // `finish` is set while a connection is being served and ends it with a close handshake;
    // during connecting or the retry wait there is just `abort`, which cuts it short.
    if (state->finish) {
      state->finish();
    } else if (state->abort) {
      state->abort();
    }
  });
  return {};
}

Status SubscriptionClient::Run() {
  net::io_context io;
  {
    std::lock_guard lock(state_->mutex);
    // Returns success without connecting when there is nothing to serve; this test comes before
    // the one for a second Run.
    if (state_->closed || state_->subscriptions.empty()) return {};
    if (state_->running) return Fail("subscription client is already running");
    state_->running = true;
    // From here on other threads can post; their tasks wait in the queue until io.run below.
    state_->io = &io;
  }
  Status result;
  // Turns an exception that leaves Main into an ordinary error. Capturing `result` by reference
  // works because io.run stays in this frame until the handler has run.
  net::co_spawn(io, Main(state_), [&result](std::exception_ptr error, Status status) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        result = Fail(Errorf("subscription client failed: {}", e.what()));
      }
    } else {
      result = std::move(status);
    }
  });
  // Returns when no work is left, which includes a detached Writer and pending timers, not just
  // Main.
  io.run();
  // They may hold a connection, which must go before its io_context does.
  state_->abort = nullptr;
  state_->send = nullptr;
  state_->finish = nullptr;
  std::lock_guard lock(state_->mutex);
  // After this, Post drops its tasks. The lock is released before `io` is destroyed, since `io`
  // was declared first.
  state_->io = nullptr;
  state_->running = false;
  return result;
}

Status SubscriptionClient::Close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return {};
    // Set before the post, so that a session with no `abort` installed at that moment still
    // notices at its next test. A client that is not running keeps the flag, and a later Run
    // returns at once.
    state_->closed = true;
  }
  // `abort` belongs to the io thread, so it is tested and called there and not on the closing
  // thread.
  state_->Post([state = state_] {
    if (state->abort) state->abort();
  });
  return {};
}

SubscriptionRegistry& SubscriptionClient::Registry() const { return *state_; }

}  // namespace qv::platform
