// The network side of the dev server: listener, HTTP connections and websocket connections on
// Boost.Beast with coroutines. Everything above the socket (routing, transports, protocols)
// lives in Beast-free files.
//
// Threads: a fixed number of I/O threads, each with a context of its own, share the connections
// out between them (each connection on a strand of its thread's context), and a small work pool
// runs heavy requests. Nothing waits for a client on a thread: a request whose answer waits for
// an event suspends its coroutine, and a websocket operation is resumed by a callback posted to
// its connection's strand.
#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast.hpp>
#include <boost/container/devector.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "common/cpus.h"
#include "common/interface_addresses.h"
#include "common/listen_socket.h"
#include "common/log.h"
#include "common/open_file_limit.h"
#include "http/graphql_handler.h"
#include "http/host_check.h"
#include "http/static_files.h"
#include "http/unsent_output.h"

namespace qv::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;  // NOLINT(readability-identifier-naming): Asio's name
using namespace net::experimental::awaitable_operators;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
using Signal = net::experimental::concurrent_channel<void(beast::error_code)>;

constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
/// Bodies other than multipart uploads (JSON operations) and websocket messages are held whole
/// in memory.
constexpr std::uint64_t kMaxPlainBodyBytes = 64 * 1024 * 1024;
/// I/O threads when the options choose none: one per processor this process may use, and at
/// least this many, so that one busy connection never holds up all the others.
constexpr unsigned kMinIoThreads = 2;
/// Heavy requests that may wait for a thread of the work pool (half as many threads as
/// processors, at least one); more are refused as busy rather than queued without end.
constexpr std::size_t kMaxQueuedWork = 64;
/// How long a connection that is being closed (server stopping, client too slow) gets to
/// finish its close handshake before its socket is cut.
constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr auto kWebsocketHandshakeTimeout = std::chrono::seconds(30);
constexpr const char* kTooSlowReason = "too slow to read its messages";
// What a websocket waiting for its client's next message reads into at first.
constexpr std::size_t kIdleReadBytes = 128;
// Room for a whole small request in one read: Beast starts at 512 bytes, which splits a typical
// POST (head and JSON body) over two reads.
constexpr std::size_t kRequestReadBytes = 8 * 1024;

/// A Beast body that feeds a multipart decoder as the bytes arrive instead of storing them.
// NOLINTBEGIN(readability-identifier-naming): the names Beast's Body concept asks for
struct MultipartBody {
  struct value_type {
    std::shared_ptr<MultipartParser> parser;
    std::optional<Error> error;
  };
  class reader {
   public:
    template <bool IsRequest, class Fields>
    reader(bhttp::header<IsRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        // After a refusal the rest is still read (and dropped) so the answer can be sent.
        if (!body_.error) {
          auto status =
              body_.parser->Feed({static_cast<const char*>(buffer.data()), buffer.size()});
          if (!status) body_.error = status.error();
        }
        n += buffer.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
// NOLINTEND(readability-identifier-naming)

/// The fixed threads that run heavy requests, with room for a bounded number waiting.
class WorkPool {
 public:
  WorkPool() : pool_(std::max(1u, AvailableCpus() / 2)) {}

  /// Queues `work`; false when the queue is full.
  bool TryPost(std::function<void()> work) {
    if (queued_.fetch_add(1) >= kMaxQueuedWork) {
      --queued_;
      return false;
    }
    net::post(pool_, [this, work = std::move(work)] {
      --queued_;
      work();
    });
    return true;
  }

  /// Waits for the work that runs; work still queued is dropped.
  void Stop() {
    pool_.stop();
    pool_.join();
  }

 private:
  net::thread_pool pool_;
  std::atomic<std::size_t> queued_{0};
};

/// A connection as the server sees it when it closes.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Ends the connection from the server's side; posted to its strand.
  virtual void Shutdown() = 0;
  virtual net::any_io_executor Executor() = 0;
};

struct SharedState {
  explicit SharedState(ServerOptions server_options)
      : options(std::move(server_options)), unsent(options.websocket.max_unsent_total_bytes) {}

  ServerOptions options;
  Handler handler;
  std::shared_ptr<PersistedQueries> persisted = std::make_shared<PersistedQueries>();
  std::shared_ptr<AnswerBudget> answers = std::make_shared<AnswerBudget>();
  std::shared_ptr<ListenAddress> address = std::make_shared<ListenAddress>();
  WorkPool pool;
  UnsentOutput unsent;  // of every websocket

  std::mutex mutex;  // guards connections and closing
  std::condition_variable connections_gone;
  std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> connections;
  bool closing = false;

  bool Register(const std::weak_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    if (closing) return false;
    connections.insert(connection);
    return true;
  }
  void Unregister(const std::weak_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    connections.erase(connection);
    if (connections.empty()) connections_gone.notify_all();
  }
};

/// Runs `work` on the work pool and resumes on the calling coroutine's strand; false (nothing
/// ran) when the pool is full.
template <typename Work>
net::awaitable<bool> OnPool(WorkPool& pool, Work work) {
  auto done = std::make_shared<Signal>(co_await net::this_coro::executor, 1);
  if (!pool.TryPost([done, work = std::move(work)]() mutable {
        work();
        done->try_send(beast::error_code{});
      })) {
    co_return false;
  }
  co_await done->async_receive(kTuple);
  co_return true;
}

Request ToRequest(const bhttp::request_header<>& header) {
  Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  std::string_view target = request.target;
  std::size_t q = target.find('?');
  request.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  std::string_view raw_path = target.substr(0, q);
  request.path = PercentDecode(raw_path).value_or(std::string(raw_path));
  for (const auto& field : header)
    request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  return request;
}

std::string ErrorBody(std::string_view message) { return ErrorResponse({std::string(message)}); }

// ---------------------------------------------------------------------------------------------
// Websocket connections

struct CloseFrame {
  std::uint16_t code;
  std::string reason;
};

class WsSession final : public Connection,
                        public UnsentOutput::Holder,
                        public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, std::shared_ptr<SharedState> state,
            std::shared_ptr<GraphQLService> service)
      : ws_(std::move(stream)),
        timer_(ws_.get_executor()),
        cutoff_(ws_.get_executor()),
        state_(std::move(state)),
        service_(std::move(service)) {}
  ~WsSession() override {
    if (!joined_) return;
    state_->unsent.Leave(*this);
    state_->unsent.Sent(queued.load() + in_flight.load());
  }

  /// Completes the handshake the upgrade request asked for and sets up the protocol; false when
  /// the connection is not to be served. The request ends with this call: a subscriber may stay
  /// for hours, and only what serving it needs stays with it.
  net::awaitable<bool> Accept(bhttp::request<bhttp::string_body> upgrade) {
    auto self = shared_from_this();
    const std::string subprotocol =
        NegotiateSubprotocol(upgrade[bhttp::field::sec_websocket_protocol]);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{kWebsocketHandshakeTimeout,
                                                   websocket::stream_base::none(), false});
    ws_.set_option(
        websocket::stream_base::decorator([subprotocol](websocket::response_type& response) {
          if (!subprotocol.empty()) response.set(bhttp::field::sec_websocket_protocol, subprotocol);
        }));
    ws_.read_message_max(kMaxPlainBodyBytes);
    auto [ec] = co_await ws_.async_accept(upgrade, kTuple);
    if (ec) co_return false;
    if (!state_->Register(weak_from_this())) co_return false;
    state_->unsent.Join(*this);
    joined_ = true;

    WsProtocol::Dependencies deps{service_, state_->persisted, state_->options.websocket,
                                  ContextFromHeaders(ToRequest(upgrade).headers), state_->answers};
    protocol_ = WsProtocol::Create(subprotocol, std::move(deps), std::make_shared<Handle>(self));
    if (!protocol_) {
      Enqueue(CloseFrame{websocket::close_code::protocol_error,
                         "unsupported negotiated subprotocol " + subprotocol});
    } else {
      ScheduleTick();
    }
    co_return true;
  }

  /// Reads the client's messages until it leaves or the connection ends.
  net::awaitable<void> Serve(std::shared_ptr<WsSession> self) {
    beast::flat_buffer buffer;
    for (;;) {
      // Waiting for a message holds a small buffer only; a message that has begun is read whole.
      auto [read_ec, n] = co_await ws_.async_read_some(buffer, kIdleReadBytes, kTuple);
      if (!read_ec && !ws_.is_message_done()) {
        std::tie(read_ec, n) = co_await ws_.async_read(buffer, kTuple);
      }
      if (read_ec) break;
      if (!protocol_ || closing_) {
        buffer.consume(buffer.size());
        continue;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      buffer.shrink_to_fit();
      Result<json::Node> message;
      if (text.size() <= kMaxInlineRequestBytes) {
        message = WsProtocol::ReadMessage(text);
      } else if (!co_await OnPool(state_->pool, [&] { message = WsProtocol::ReadMessage(text); })) {
        Close(WsSettings::kTooSlowCode, kServerBusy);
        continue;
      }
      // The message may have been long on the pool: the connection may be closing meanwhile.
      if (!closing_ && !closed_) protocol_->OnMessage(std::move(message));
    }
    // The peer left, closed, or the connection broke: its operations end now.
    closed_ = true;
    timer_.cancel();
    cutoff_.cancel();
    if (protocol_) protocol_->OnClose();
    state_->Unregister(weak_from_this());
  }

  void Shutdown() override { Close(websocket::close_code::going_away, ""); }
  net::any_io_executor Executor() override { return ws_.get_executor(); }

  void GiveWay(bool cut) override {
    auto self = weak_from_this().lock();
    if (!self) return;
    net::post(ws_.get_executor(), [self, cut] {
      if (cut) {
        self->Cut();
      } else {
        self->CloseTooSlow();
      }
    });
  }

 private:
  /// What the protocol holds: it does not keep the connection alive.
  class Handle final : public WsConnection {
   public:
    explicit Handle(const std::shared_ptr<WsSession>& session) : session_(session) {}
    void Send(std::string text) override {
      if (auto session = session_.lock()) session->Enqueue(std::move(text));
    }
    void Close(std::uint16_t code, std::string reason) override {
      if (auto session = session_.lock()) session->Close(code, std::move(reason));
    }
    void Post(std::function<void()> fn) override {
      if (auto session = session_.lock()) {
        net::post(session->Executor(), [session, fn = std::move(fn)] {
          if (!session->closed_) fn();
        });
      }
    }
    bool Offload(std::function<void()> work, std::function<void()> then) override {
      auto session = session_.lock();
      if (!session) return false;
      return session->state_->pool.TryPost(
          [session, work = std::move(work), then = std::move(then)]() mutable {
            work();
            net::post(session->Executor(), [session, then = std::move(then)] {
              if (!session->closed_) then();
            });
          });
    }

   private:
    std::weak_ptr<WsSession> session_;
  };

  /// Ends the connection from this side: the operations end at once (releasing whatever
  /// waits on them), a close frame goes out after what is queued, and the socket is cut if the
  /// peer does not answer within `grace`. Never calls into the protocol directly: it may be
  /// what is closing.
  void Close(std::uint16_t code, std::string reason,
             std::chrono::milliseconds grace = kCloseGrace) {
    if (closed_ || closing_) return;
    EndOperations();
    Enqueue(CloseFrame{code, std::move(reason)});
    CutAfter(grace);
  }

  /// Closes a connection whose reader does not keep up: what is queued is dropped, and the close
  /// frame goes out between two frames of the message being written (websocket messages are
  /// sent in frames of a few KiB), so it reaches a reader that starts reading again soon.
  void CloseTooSlow() {
    if (closed_ || closing_) return;
    log::Info("closing a websocket that reads too slowly", {{"unsent", unsent_}});
    DropQueue();
    EndOperations();
    if (!writing_) {
      Enqueue(CloseFrame{WsSettings::kTooSlowCode, kTooSlowReason});
    } else {
      closing_ = true;
      websocket::close_reason reason(WsSettings::kTooSlowCode);
      reason.reason = kTooSlowReason;
      ws_.async_close(reason, [self = shared_from_this()](beast::error_code) {});
    }
    CutAfter(state_->options.websocket.too_slow_grace);
  }

  // Ends the connection now: the budget across connections needs its memory back.
  void Cut() {
    if (closed_) return;
    closing_ = true;
    DropQueue();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  void EndOperations() {
    if (!protocol_) return;
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->protocol_) self->protocol_->OnClose();
    });
  }

  void CutAfter(std::chrono::milliseconds grace) {
    cutoff_.expires_after(grace);
    cutoff_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->Cut();
    });
  }

  void DropQueue() {
    std::size_t dropped = 0;
    for (const auto& item : queue_) {
      if (auto* text = std::get_if<std::string>(&item)) dropped += text->size();
    }
    queue_.clear();
    queued -= dropped;
    unsent_ -= dropped;
    state_->unsent.Sent(dropped);
  }

  void Enqueue(std::variant<std::string, CloseFrame> item) {
    if (closed_ || closing_) return;
    if (auto* text = std::get_if<std::string>(&item)) {
      if (unsent_ + text->size() > state_->options.websocket.max_unsent_bytes) {
        return CloseTooSlow();
      }
      unsent_ += text->size();
      queued += text->size();
      state_->unsent.Queued(text->size());
    } else {
      closing_ = true;
    }
    queue_.push_back(std::move(item));
    if (!writing_) {
      writing_ = true;
      net::co_spawn(ws_.get_executor(), Write(shared_from_this()), net::detached);
    }
  }

  net::awaitable<void> Write(std::shared_ptr<WsSession> self) {
    while (!queue_.empty() && !closed_) {
      auto item = std::move(queue_.front());
      queue_.pop_front();
      if (auto* text = std::get_if<std::string>(&item)) {
        const std::size_t size = text->size();
        queued -= size;
        in_flight += size;
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(net::buffer(*text), kTuple);
        in_flight -= size;
        unsent_ -= size;
        state_->unsent.Sent(size);
        if (ec || (closing_ && queue_.empty())) break;
      } else {
        auto& frame = std::get<CloseFrame>(item);
        websocket::close_reason reason(frame.code);
        reason.reason = frame.reason;
        co_await ws_.async_close(reason, kTuple);
        break;
      }
    }
    writing_ = false;
  }

  // A plain timer callback rather than a coroutine: it costs each connection less.
  void ScheduleTick() {
    auto interval = protocol_->TickInterval();
    if (!interval) return;
    timer_.expires_after(*interval);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || self->closing_) return;
      self->protocol_->Tick();
      self->ScheduleTick();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;   // the protocol's ticks
  net::steady_timer cutoff_;  // the end of the close grace
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<GraphQLService> service_;  // the endpoint the upgrade was asked of
  std::unique_ptr<WsProtocol> protocol_;
  boost::container::devector<std::variant<std::string, CloseFrame>> queue_;  // empty: no memory
  std::size_t unsent_ = 0;  // bytes of queued and in-flight messages
  bool writing_ = false;
  bool closing_ = false;  // a close frame is queued: nothing more goes out
  bool closed_ = false;   // the read loop ended
  bool joined_ = false;   // counted in the server's unsent output
};

// ---------------------------------------------------------------------------------------------
// HTTP connections

/// Waits until the client has gone: the connection was closed or reset. A client that already
/// sent its next request is known to be there, and is not watched any further.
net::awaitable<void> ClientLeft(tcp::socket& socket) {
  // A peek waits for the first byte, or for the end or a reset, and leaves what came for the
  // next request.
  char byte;
  auto [ec, n] =
      co_await socket.async_receive(net::buffer(&byte, 1), tcp::socket::message_peek, kTuple);
  if (ec || n == 0) co_return;
  net::steady_timer forever(socket.get_executor(), std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(net::use_awaitable);
}

class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<SharedState> state)
      : executor_(socket.get_executor()),
        stream_(std::move(socket)),
        state_(std::move(state)),
        timeouts_(state_->options.timeouts) {}

  net::awaitable<void> Run() {
    auto self = shared_from_this();
    if (!state_->Register(weak_from_this())) co_return;
    std::optional<bhttp::request<bhttp::string_body>> upgrade;
    co_await Serve(upgrade);
    state_->Unregister(weak_from_this());
    if (upgrade && !closing_) {
      upgraded_ = true;
      auto session =
          std::make_shared<WsSession>(std::move(stream_), state_, std::move(upgrade_service_));
      // The websocket goes on without this HTTP session: its state and frame end here.
      if (co_await session->Accept(std::move(*upgrade))) {
        net::co_spawn(executor_, session->Serve(session), net::detached);
      }
    }
  }

  void Shutdown() override {
    closing_ = true;
    if (upgraded_) return;  // the websocket has the socket, and its own Shutdown
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }
  net::any_io_executor Executor() override { return executor_; }

 private:
  using UpgradeRequest = bhttp::request<bhttp::string_body>;
  using HeadParser = bhttp::request_parser<bhttp::empty_body>;

  // What follows a request: the next one, the end of the connection (sending shut down), or
  // leaving the socket as it is (after a refusal that closed it, or to a websocket).
  enum class After { kNextRequest, kClose, kLeave };

  // What reading a body gave: the read's error, whether the body was over its limit, and the
  // request of a websocket upgrade, which keeps its own message.
  struct BodyRead {
    beast::error_code ec;
    bool too_large = false;
    std::optional<UpgradeRequest> upgrade_request;
  };

  // Serves requests until the connection ends or turns into a websocket (`upgrade` is set).
  net::awaitable<void> Serve(std::optional<UpgradeRequest>& upgrade) {
    beast::flat_buffer buffer;
    buffer.reserve(kRequestReadBytes);
    After after = After::kNextRequest;
    while (!closing_ && after == After::kNextRequest) after = co_await ServeOne(buffer, upgrade);
    if (after == After::kLeave) co_return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  net::awaitable<After> ServeOne(beast::flat_buffer& buffer,
                                 std::optional<UpgradeRequest>& upgrade) {
    HeadParser head;
    head.header_limit(kMaxHeaderBytes);
    head.body_limit(boost::none);
    if (!co_await ReadHead(buffer, head)) co_return After::kClose;

    Request request = ToRequest(head.get());
    const bool keep_alive = head.get().keep_alive();
    const std::string content_type = std::string(request.headers.Value("Content-Type"));
    const bool upload = IsGraphQLPath(request.path) && request.method == "POST" &&
                        MediaType(content_type) == "multipart/form-data";
    // The parser measured the declared length against the header parser's (absent) limit.
    const std::uint64_t limit =
        upload ? state_->options.uploads.max_request_bytes : kMaxPlainBodyBytes;
    if (auto length = head.content_length(); length && *length > limit) {
      co_await RefuseTooLarge(request);
      co_return After::kLeave;
    }
    BodyRead body;
    if (upload) {
      body = co_await ReadUpload(buffer, head, content_type, request);
    } else {
      body = co_await ReadPlain(buffer, head, request);
    }
    if (body.too_large) {
      co_await RefuseTooLarge(request);
      co_return After::kLeave;
    }
    if (body.ec) co_return After::kClose;

    Response response = state_->handler(request);
    if (response.upgrade_websocket && TakeUpgrade(response, body.upgrade_request, upgrade))
      co_return After::kLeave;
    bool sent = response.pending ? co_await SendPending(request, response, keep_alive)
                                 : co_await WriteResponse(request, response, keep_alive);
    // Upload files are released on return, before the next request is read.
    co_return sent&& keep_alive ? After::kNextRequest : After::kClose;
  }

  bool IsGraphQLPath(const std::string& path) const {
    return path == state_->options.graphql_path ||
           std::ranges::any_of(state_->options.endpoints,
                               [&](const auto& e) { return e.path == path; });
  }

  // A multipart body, decoded as it arrives; what fails to decode is the request's form error.
  net::awaitable<BodyRead> ReadUpload(beast::flat_buffer& buffer, HeadParser& head,
                                      const std::string& content_type, Request& request) {
    bhttp::request_parser<MultipartBody> parser(std::move(head));
    parser.body_limit(state_->options.uploads.max_request_bytes);
    std::string boundary = MediaTypeParam(content_type, "boundary");
    parser.get().body().parser =
        std::make_shared<MultipartParser>(boundary, state_->options.uploads);
    BodyRead out;
    out.ec = co_await ReadBody(buffer, parser);
    auto& body = parser.get().body();
    out.too_large =
        out.ec == bhttp::error::body_limit || (body.error && body.error->Is(ErrRequestTooLarge));
    if (boundary.empty()) {
      request.form_error = "multipart request without a boundary";
    } else if (body.error) {
      request.form_error = body.error->Message();
    } else if (auto form = body.parser->Finish()) {
      request.form = *form;
    } else {
      request.form_error = form.error().Message();
    }
    co_return out;
  }

  // A body held in memory; a request that asks for an upgrade keeps its whole message.
  net::awaitable<BodyRead> ReadPlain(beast::flat_buffer& buffer, HeadParser& head,
                                     Request& request) {
    bhttp::request_parser<bhttp::string_body> parser(std::move(head));
    parser.body_limit(kMaxPlainBodyBytes);
    BodyRead out;
    out.ec = co_await ReadBody(buffer, parser);
    out.too_large = out.ec == bhttp::error::body_limit;
    if (!out.ec) {
      if (request.headers.Has("Upgrade")) {
        out.upgrade_request = parser.release();
      } else {
        request.body = std::move(parser.get().body());
      }
    }
    co_return out;
  }

  // The route asked for a websocket: a well-formed handshake goes to `upgrade` (true);
  // otherwise the route's answer becomes a refusal, and the layers' headers stay.
  bool TakeUpgrade(Response& response, std::optional<UpgradeRequest>& request,
                   std::optional<UpgradeRequest>& upgrade) {
    if (request && websocket::is_upgrade(*request) &&
        !(*request)[bhttp::field::sec_websocket_key].empty() &&
        (*request)[bhttp::field::sec_websocket_version] == "13") {
      upgrade = std::move(request);
      upgrade_service_ = response.websocket_service;
      return true;
    }
    response.upgrade_websocket = false;
    response.status = 400;
    response.headers.Set("Content-Type", "application/json");
    response.body = ErrorBody("unable to upgrade");
    return false;
  }

  // The head arrives within its time limit once it has begun; until then the connection may
  // stay idle for longer.
  net::awaitable<bool> ReadHead(beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::empty_body>& parser) {
    bool begun = buffer.size() > 0;
    stream_.expires_after(begun ? timeouts_.head : timeouts_.idle);
    while (!parser.is_header_done()) {
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer, parser, kTuple);
      if (ec) co_return false;
      if (!begun) {
        begun = true;
        stream_.expires_after(timeouts_.head);
      }
    }
    stream_.expires_never();
    co_return true;
  }

  // A body may take as long as it needs while it keeps arriving.
  template <class Parser>
  net::awaitable<beast::error_code> ReadBody(beast::flat_buffer& buffer, Parser& parser) {
    while (!parser.is_done()) {
      stream_.expires_after(timeouts_.stall);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer, parser, kTuple);
      if (ec) co_return ec;
    }
    stream_.expires_never();
    co_return beast::error_code{};
  }

  template <class Serializer>
  net::awaitable<beast::error_code> WriteAll(Serializer& serializer, bool header_only) {
    while (header_only ? !serializer.is_header_done() : !serializer.is_done()) {
      stream_.expires_after(timeouts_.stall);
      auto [ec, n] = co_await bhttp::async_write_some(stream_, serializer, kTuple);
      if (ec) co_return ec;
    }
    stream_.expires_never();
    co_return beast::error_code{};
  }

  net::awaitable<beast::error_code> WriteBytes(const std::string& bytes) {
    stream_.expires_after(timeouts_.stall);
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(bytes), kTuple);
    stream_.expires_never();
    co_return ec;
  }

  // A connection kept open says how long it stays idle, so that a client stops reusing it before
  // the idle limit closes it under a request just sent.
  template <class Message>
  void SetKeepAlive(Message& message, bool keep_alive) const {
    message.keep_alive(keep_alive);
    if (!keep_alive) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeouts_.idle).count();
    message.set(bhttp::field::keep_alive, "timeout=" + std::to_string(seconds));
  }

  net::awaitable<bool> WriteResponse(const Request& request, const Response& response,
                                     bool keep_alive) {
    bhttp::response<bhttp::span_body<const char>> out;
    out.result(static_cast<unsigned>(response.status));
    out.version(11);
    for (const auto& [name, value] : response.headers.Fields()) out.insert(name, value);
    std::string_view body = response.Body();
    bool no_body = request.method == "HEAD" || response.status == 204 || response.status == 304;
    if (!no_body) out.body() = {body.data(), body.size()};
    if (response.status != 204 && response.status != 304) out.content_length(body.size());
    SetKeepAlive(out, keep_alive);
    bhttp::serializer<false, bhttp::span_body<const char>> serializer(out);
    if (no_body) serializer.split(true);
    auto ec = co_await WriteAll(serializer, no_body);
    if (ec && response.write_failure_message)
      log::Info(response.write_failure_message, {{"error", ec.message()}});
    co_return !ec;
  }

  /// One piece of a pending answer, or why there is none.
  struct Piece {
    enum class Kind { kPiece, kEnded, kClientLeft, kBusy } kind;
    Response response;
  };

  // Takes the next piece, suspending (while watching for the client to leave) until there is one.
  net::awaitable<Piece> NextPiece(PendingAnswer& pending) {
    for (;;) {
      std::optional<Polled<Response>> polled;
      if (pending.Heavy()) {
        if (!co_await OnPool(state_->pool, [&] { polled = pending.Poll(); }))
          co_return Piece{Piece::Kind::kBusy, {}};
      } else {
        polled = pending.Poll();
      }
      if (polled->HasValue()) co_return Piece{Piece::Kind::kPiece, std::move(**polled)};
      if (polled->IsEnded()) co_return Piece{Piece::Kind::kEnded, {}};
      auto ready = std::make_shared<Signal>(co_await net::this_coro::executor, 1);
      pending.Wait([ready] { ready->try_send(beast::error_code{}); });
      try {
        auto which =
            co_await (ready->async_receive(net::use_awaitable) || ClientLeft(stream_.socket()));
        if (which.index() == 1) co_return Piece{Piece::Kind::kClientLeft, {}};
      } catch (const boost::system::system_error&) {
        co_return Piece{Piece::Kind::kClientLeft, {}};  // the socket was closed under it
      }
    }
  }

  // Sends an answer that is still being worked out: its work starts here (heavy work on the
  // pool), then each piece goes out when it is ready. False when the connection must end.
  net::awaitable<bool> SendPending(const Request& request, const Response& outer, bool keep_alive) {
    std::shared_ptr<PendingAnswer> pending = outer.pending;
    while (!pending->Started()) {
      if (!pending->Heavy()) {
        pending->Start();
      } else if (!co_await OnPool(state_->pool, [&] { pending->Start(); })) {
        co_return co_await WriteBusy(request, outer, keep_alive);
      }
    }
    Piece first = co_await NextPiece(*pending);
    if (first.kind == Piece::Kind::kBusy) co_return co_await WriteBusy(request, outer, keep_alive);
    if (first.kind != Piece::Kind::kPiece) co_return false;
    Response& response = first.response;
    for (const auto& [name, value] : outer.headers.Fields()) response.headers.Add(name, value);
    if (!response.chunked || request.method == "HEAD")
      co_return co_await WriteResponse(request, response, keep_alive);

    bhttp::response<bhttp::empty_body> head;
    head.result(static_cast<unsigned>(response.status));
    head.version(11);
    for (const auto& [name, value] : response.headers.Fields()) head.insert(name, value);
    head.chunked(true);
    SetKeepAlive(head, keep_alive);
    bhttp::serializer<false, bhttp::empty_body> serializer(head);
    if (co_await WriteAll(serializer, true)) co_return false;
    std::string body = std::move(response.body);
    for (;;) {
      if (!body.empty()) {
        std::string chunk = ChunkOf(body);
        if (co_await WriteBytes(chunk)) co_return false;
      }
      Piece next = co_await NextPiece(*pending);
      if (next.kind == Piece::Kind::kEnded) break;
      if (next.kind != Piece::Kind::kPiece)
        co_return false;  // a chunked answer cannot turn into an error
      body = std::move(next.response.body);
    }
    co_return !co_await WriteBytes("0\r\n\r\n");
  }

  net::awaitable<bool> WriteBusy(const Request& request, const Response& outer, bool keep_alive) {
    Response busy = JsonResponse(503, ErrorBody(kServerBusy));
    busy.headers.Set("Retry-After", "1");
    for (const auto& [name, value] : outer.headers.Fields()) busy.headers.Add(name, value);
    co_return co_await WriteResponse(request, busy, keep_alive);
  }

  static std::string ChunkOf(std::string_view bytes) {
    char size[20];
    auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
    std::string chunk(size, end);
    chunk += "\r\n";
    chunk += bytes;
    chunk += "\r\n";
    return chunk;
  }

  /// Answers 413 and closes, reading what the client still sends so that closing does not
  /// reset the connection before the client has read the answer.
  net::awaitable<void> RefuseTooLarge(const Request& request) {
    Response response = JsonResponse(413, ErrorBody("request body too large"));
    co_await WriteResponse(request, response, false);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kCloseGrace);
    std::vector<char> sink(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(net::buffer(sink), kTuple);
      if (ec) break;
    }
  }

  net::any_io_executor executor_;  // the connection's strand
  beast::tcp_stream stream_;
  std::shared_ptr<SharedState> state_;
  HttpTimeouts timeouts_;
  bool closing_ = false;
  bool upgraded_ = false;
  std::shared_ptr<GraphQLService> upgrade_service_;  // the endpoint the upgrade was asked of
};

std::string OriginHost(const net::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// The hosts besides loopback that a browser may name in the address bar to reach a server
// listening on `bound` (asked for as `configured`).
std::vector<std::string> ReachableHosts(const std::string& configured,
                                        const net::ip::address& bound) {
  std::vector<std::string> hosts;
  beast::error_code not_literal;
  net::ip::make_address(configured, not_literal);
  if (not_literal && !configured.empty() && !beast::iequals(configured, "localhost"))
    hosts.push_back(configured);
  if (!bound.is_unspecified()) {
    if (!bound.is_loopback()) hosts.push_back(OriginHost(bound));
    return hosts;
  }
  for (const InterfaceAddress& entry : InterfaceAddresses()) {
    if (!entry.v6) {
      net::ip::address_v4::bytes_type bytes;
      std::copy_n(entry.bytes.begin(), bytes.size(), bytes.begin());
      hosts.push_back(OriginHost(net::ip::address_v4(bytes)));
    } else if (bound.is_v6()) {
      net::ip::address_v6::bytes_type bytes;
      std::copy_n(entry.bytes.begin(), bytes.size(), bytes.begin());
      net::ip::address_v6 v6(bytes);
      // A link-local origin would carry a zone the browser does not send; skip it.
      if (!v6.is_link_local()) hosts.push_back(OriginHost(v6));
    }
  }
  return hosts;
}

class BeastServer final : public Server {
 public:
  explicit BeastServer(std::shared_ptr<SharedState> state) : state_(std::move(state)) {
    const unsigned count = state_->options.threads ? state_->options.threads
                                                   : std::max(kMinIoThreads, AvailableCpus());
    for (unsigned i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<net::io_context>(1));
      work_.push_back(net::make_work_guard(*contexts_.back()));
      // A context opens its reactor's descriptors (epoll, timer, wake-up) with its first I/O
      // object; opening them now keeps the server's descriptors the same from the start
      // whichever threads have served a connection yet.
      net::steady_timer opens_reactor(*contexts_.back());
    }
    acceptor_.emplace(net::make_strand(*contexts_.front()));
  }
  ~BeastServer() override { Close(); }

  Status Start() override {
    unsigned port = 0;
    const std::string& text = state_->options.port;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
      return Fail(Errorf("listen tcp: invalid port {:?}", text));
    }
    RaiseOpenFileLimit();
    beast::error_code error;
    net::ip::address address = net::ip::make_address(state_->options.host, error);
    if (error) {
      tcp::resolver resolver(*contexts_.front());
      auto results = resolver.resolve(state_->options.host, "", error);
      if (error || results.empty()) {
        return Fail(Errorf("listen tcp {}:{}: {}", state_->options.host, text,
                           error ? error.message() : "no address"));
      }
      address = results.begin()->endpoint().address();
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_->open(endpoint.protocol(), error);
    if (!error) {
      if (int code = PrepareListeningSocket(static_cast<std::intptr_t>(acceptor_->native_handle()));
          code != 0) {
        error.assign(code, net::error::get_system_category());
      }
    }
    if (!error) acceptor_->bind(endpoint, error);
    if (!error) acceptor_->listen(net::socket_base::max_listen_connections, error);
    if (error) {
      beast::error_code ignored;
      acceptor_->close(ignored);
      return Fail(Errorf("listen tcp {}:{}: {}", state_->options.host, text, error.message()));
    }
    state_->address->hosts = ReachableHosts(state_->options.host, address);
    state_->address->port.store(acceptor_->local_endpoint().port());
    // Every thread runs before the first connection is accepted: a server that has answered
    // has all its threads, whatever the scheduler did meanwhile.
    for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
    net::co_spawn(acceptor_->get_executor(), Accept(), net::detached);
    started_ = true;
    return {};
  }

  unsigned Port() const override { return state_->address->port.load(); }

  void Close() override {
    if (!started_) return;
    started_ = false;
    net::post(acceptor_->get_executor(), [this] {
      beast::error_code ignored;
      acceptor_->close(ignored);
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
      for (const auto& weak : state_->connections) {
        if (auto connection = weak.lock()) open.push_back(connection);
      }
    }
    for (auto& connection : open)
      net::post(connection->Executor(), [connection] { connection->Shutdown(); });
    open.clear();
    {
      // Websockets get the chance to answer their close frame; a silent one is cut off below.
      std::unique_lock lock(state_->mutex);
      state_->connections_gone.wait_for(lock, kCloseGrace,
                                        [&] { return state_->connections.empty(); });
    }
    work_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Heavy work still running refers to its connection's answer: let it finish first.
    state_->pool.Stop();
    // Destroying the context destroys the suspended connections, which closes their sockets.
    acceptor_.reset();
    contexts_.clear();
  }

 private:
  net::awaitable<void> Accept() {
    for (;;) {
      auto& context = *contexts_[next_context_++ % contexts_.size()];
      auto [ec, socket] = co_await acceptor_->async_accept(net::make_strand(context), kTuple);
      if (ec == net::error::operation_aborted || !acceptor_->is_open()) co_return;
      if (ec) {
        // Out of descriptors or memory: the pending connection stays queued and would fail
        // again at once, so wait for connections to close instead of spinning.
        log::Info("error accepting a connection", {{"error", ec.message()}});
        net::steady_timer pause(acceptor_->get_executor(), kAcceptRetryDelay);
        co_await pause.async_wait(kTuple);
        continue;
      }
      auto executor = socket.get_executor();
      auto session = std::make_shared<HttpSession>(std::move(socket), state_);
      net::co_spawn(
          executor, [session]() { return session->Run(); }, net::detached);
    }
  }

  std::shared_ptr<SharedState> state_;
  static constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

  // One context per I/O thread, each connection on one of them in turn: a connection's handlers
  // never move between threads, and the threads share no scheduler lock or wake-ups.
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::optional<tcp::acceptor> acceptor_;
  std::size_t next_context_ = 0;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace

Result<std::unique_ptr<Server>> CreateServer(ServerOptions options) {
  auto state = std::make_shared<SharedState>(std::move(options));
  const ServerOptions& opts = state->options;
  OriginPolicy policy(state->address);

  Router router;
  AddPlayground(router, opts.playground_path, opts.graphql_path);
  router.Handle(opts.graphql_path,
                GraphQLHttpHandler(opts.graphql, state->persisted, policy, state->answers));
  log::Info(
      fmt::format("Query GraphQL API at http://localhost:{}{}", opts.port, opts.graphql_path));
  log::Info(fmt::format("Connect to http://localhost:{}{} for GraphQL playground", opts.port,
                        opts.playground_path));
  for (const auto& endpoint : opts.endpoints) {
    router.Handle(endpoint.path,
                  GraphQLHttpHandler(endpoint.graphql, state->persisted, policy, state->answers));
  }
  for (const auto& registrar : opts.registrars) {
    if (auto added = registrar(router); !added) return Fail(added.error());
  }

  state->handler = HostCheckLayer(state->address,
                                  CorsLayer(policy, [router = std::move(router)](Request& request) {
                                    return router.Serve(request);
                                  }));
  return std::unique_ptr<Server>(std::make_unique<BeastServer>(std::move(state)));
}

}  // namespace qv::http
