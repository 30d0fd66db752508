// The network side of the dev server: listener, HTTP connections and websocket connections on
// Boost.Beast with coroutines. Everything above the socket (routing, transports, protocols)
// lives in Beast-free files.
#include "http/server.h"

#include <atomic>
#include <condition_variable>
#include <charconv>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <ifaddrs.h>
#include <sys/resource.h>
#include <netinet/in.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "common/log.h"
#include "http/graphql_handler.h"
#include "http/host_check.h"
#include "http/static_files.h"

namespace qv::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
/// Bodies other than multipart uploads (JSON operations) are held whole in memory.
constexpr std::uint64_t kMaxPlainBodyBytes = 64 * 1024 * 1024;

/// A Beast body that feeds a multipart decoder as the bytes arrive instead of storing them.
struct MultipartBody {
  struct value_type {
    std::shared_ptr<MultipartParser> parser;
    std::optional<Error> error;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        // After a refusal the rest is still read (and dropped) so the answer can be sent.
        if (!body_.error) {
          auto status = body_.parser->Feed({static_cast<const char*>(buffer.data()), buffer.size()});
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

class WsSession;

struct SharedState {
  ServerOptions options;
  Handler handler;
  std::shared_ptr<PersistedQueries> persisted = std::make_shared<PersistedQueries>();
  std::shared_ptr<OperationTracker> tracker = std::make_shared<OperationTracker>();
  std::shared_ptr<ListenAddress> address = std::make_shared<ListenAddress>();

  std::mutex mutex;
  std::condition_variable websockets_gone;
  std::set<std::weak_ptr<WsSession>, std::owner_less<std::weak_ptr<WsSession>>> websockets;
  bool closing = false;
};

Request ToRequest(const bhttp::request_header<>& header) {
  Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  std::string_view target = request.target;
  std::size_t q = target.find('?');
  request.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  std::string_view raw_path = target.substr(0, q);
  request.path = PercentDecode(raw_path).value_or(std::string(raw_path));
  for (const auto& field : header) request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  return request;
}

std::string ErrorBody(std::string_view message) { return ErrorResponse({std::string(message)}); }

// ---------------------------------------------------------------------------------------------
// Websocket connections

struct CloseFrame {
  std::uint16_t code;
  std::string reason;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream stream, std::shared_ptr<SharedState> state, std::shared_ptr<GraphQLService> service)
      : ws_(std::move(stream)), timer_(ws_.get_executor()), state_(std::move(state)), service_(std::move(service)) {}

  net::awaitable<void> Run(bhttp::request<bhttp::string_body> upgrade) {
    auto self = shared_from_this();
    const std::string subprotocol = NegotiateSubprotocol(upgrade[bhttp::field::sec_websocket_protocol]);
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& response) {
      if (!subprotocol.empty()) response.set(bhttp::field::sec_websocket_protocol, subprotocol);
    }));
    ws_.read_message_max(MultipartLimits::kMaxMemoryBytes);
    auto [ec] = co_await ws_.async_accept(upgrade, kTuple);
    if (ec) co_return;

    WsProtocol::Dependencies deps{service_, state_->persisted, state_->tracker,
                                  state_->options.Websocket, ContextFromHeaders(ToRequest(upgrade).headers)};
    protocol_ = WsProtocol::Create(subprotocol, std::move(deps), std::make_shared<Handle>(self));
    if (!protocol_) {
      Enqueue(CloseFrame{websocket::close_code::protocol_error, "unsupported negotiated subprotocol " + subprotocol});
    } else {
      if (!Register()) co_return;
      net::co_spawn(ws_.get_executor(), Ticks(self), net::detached);
    }

    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (read_ec) break;
      if (protocol_ && !closing_) protocol_->OnMessage(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    // The peer left, closed, or the connection broke: its operations end now.
    closed_ = true;
    timer_.cancel();
    if (protocol_) protocol_->OnClose();
    Unregister();
  }

  /// Queues a message or the close frame; runs on the connection's strand.
  void Enqueue(std::variant<std::string, CloseFrame> item) {
    if (closed_ || closing_) return;
    if (std::holds_alternative<CloseFrame>(item)) closing_ = true;
    queue_.push_back(std::move(item));
    if (!writing_) {
      writing_ = true;
      net::co_spawn(ws_.get_executor(), Write(shared_from_this()), net::detached);
    }
  }

  /// Ends the connection from the server's side (shutdown).
  void Shutdown() {
    if (protocol_) protocol_->OnClose();
    Enqueue(CloseFrame{websocket::close_code::going_away, ""});
  }

  net::any_io_executor Executor() { return ws_.get_executor(); }

 private:
  /// What protocols and operation threads hold: it does not keep the connection alive.
  class Handle : public WsConnection {
   public:
    explicit Handle(const std::shared_ptr<WsSession>& session) : session_(session) {}
    void Send(std::string text) override { Post(std::move(text)); }
    void Close(std::uint16_t code, std::string reason) override { Post(CloseFrame{code, std::move(reason)}); }

   private:
    void Post(std::variant<std::string, CloseFrame> item) {
      if (auto session = session_.lock()) {
        net::post(session->Executor(), [session, item = std::move(item)]() mutable { session->Enqueue(std::move(item)); });
      }
    }
    std::weak_ptr<WsSession> session_;
  };

  bool Register() {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return false;
    state_->websockets.insert(weak_from_this());
    return true;
  }

  void Unregister() {
    std::lock_guard lock(state_->mutex);
    state_->websockets.erase(weak_from_this());
    if (state_->websockets.empty()) state_->websockets_gone.notify_all();
  }

  net::awaitable<void> Write(std::shared_ptr<WsSession> self) {
    while (!queue_.empty() && !closed_) {
      auto item = std::move(queue_.front());
      queue_.pop_front();
      if (auto* text = std::get_if<std::string>(&item)) {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(net::buffer(*text), kTuple);
        if (ec) break;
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

  net::awaitable<void> Ticks(std::shared_ptr<WsSession> self) {
    while (auto interval = protocol_->TickInterval()) {
      timer_.expires_after(*interval);
      auto [ec] = co_await timer_.async_wait(kTuple);
      if (ec || closed_) co_return;
      protocol_->Tick();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<GraphQLService> service_;  // the endpoint the upgrade was asked of
  std::unique_ptr<WsProtocol> protocol_;
  std::deque<std::variant<std::string, CloseFrame>> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// HTTP connections

/// A response whose later pieces are produced while it is sent: chunked, each piece written as
/// soon as it exists.
net::awaitable<bool> WriteChunked(beast::tcp_stream& stream, Response& response, bool keep_alive) {
  bhttp::response<bhttp::empty_body> out;
  out.result(static_cast<unsigned>(response.status));
  out.version(11);
  for (const auto& [name, value] : response.headers.Fields()) out.insert(name, value);
  out.chunked(true);
  out.keep_alive(keep_alive);
  bhttp::serializer<false, bhttp::empty_body> serializer(out);
  auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kTuple);
  std::optional<std::string> piece = std::move(response.body);
  while (!ec && piece) {
    if (!piece->empty()) {
      std::tie(ec, n) = co_await net::async_write(stream, bhttp::make_chunk(net::buffer(*piece)), kTuple);
    }
    if (!ec) piece = response.more_body();
  }
  if (!ec) std::tie(ec, n) = co_await net::async_write(stream, bhttp::make_chunk_last(), kTuple);
  if (ec && response.write_failure_message) log::Info(response.write_failure_message, {{"error", ec.message()}});
  co_return !ec;
}

net::awaitable<bool> WriteResponse(beast::tcp_stream& stream, const Request& request, Response& response,
                                   bool keep_alive) {
  if (response.more_body && request.method != "HEAD") co_return co_await WriteChunked(stream, response, keep_alive);
  bhttp::response<bhttp::span_body<const char>> out;
  out.result(static_cast<unsigned>(response.status));
  out.version(11);
  for (const auto& [name, value] : response.headers.Fields()) out.insert(name, value);
  std::string_view body = response.Body();
  bool no_body = request.method == "HEAD" || response.status == 204 || response.status == 304;
  if (!no_body) out.body() = {body.data(), body.size()};
  if (response.status != 204 && response.status != 304) out.content_length(body.size());
  out.keep_alive(keep_alive);
  bhttp::serializer<false, bhttp::span_body<const char>> serializer(out);
  if (no_body) serializer.split(true);
  auto [ec, n] = no_body ? co_await bhttp::async_write_header(stream, serializer, kTuple)
                         : co_await bhttp::async_write(stream, serializer, kTuple);
  if (ec && response.write_failure_message) log::Info(response.write_failure_message, {{"error", ec.message()}});
  co_return !ec;
}

/// Answers 413 and closes, reading what the client still sends so that closing does not reset
/// the connection before the client has read the answer.
net::awaitable<void> RefuseTooLarge(beast::tcp_stream& stream, const Request& request) {
  Response response = JsonResponse(413, ErrorBody("request body too large"));
  co_await WriteResponse(stream, request, response, false);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(5));
  std::vector<char> sink(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), kTuple);
    if (ec) break;
  }
}

net::awaitable<void> HttpSession(beast::tcp_stream stream, std::shared_ptr<SharedState> state) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::empty_body> header_parser;
    header_parser.header_limit(kMaxHeaderBytes);
    header_parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, header_parser, kTuple);
    if (ec) break;

    Request request = ToRequest(header_parser.get());
    const bool keep_alive = header_parser.get().keep_alive();
    const std::string content_type = std::string(request.headers.Value("Content-Type"));
    bool upload = request.path == state->options.GraphQLPath && request.method == "POST" &&
                  MediaType(content_type) == "multipart/form-data";
    std::optional<bhttp::request<bhttp::string_body>> upgrade;
    Response response;
    beast::error_code read_ec;
    bool body_too_large = false;
    // The parser measured the declared length against the header parser's (absent) limit.
    const std::uint64_t limit = upload ? state->options.Uploads.max_request_bytes : kMaxPlainBodyBytes;
    if (auto length = header_parser.content_length(); length && *length > limit) {
      co_await RefuseTooLarge(stream, request);
      co_return;
    }
    if (upload) {
      bhttp::request_parser<MultipartBody> parser(std::move(header_parser));
      parser.body_limit(state->options.Uploads.max_request_bytes);
      std::string boundary = MediaTypeParam(content_type, "boundary");
      parser.get().body().parser = std::make_shared<MultipartParser>(boundary, state->options.Uploads);
      auto [body_ec, m] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      read_ec = body_ec;
      auto& body = parser.get().body();
      body_too_large = body.error && body.error->Is(ErrRequestTooLarge);
      if (boundary.empty()) {
        request.form_error = "multipart request without a boundary";
      } else if (body.error) {
        request.form_error = body.error->Message();
      } else if (auto form = body.parser->Finish()) {
        request.form = *form;
      } else {
        request.form_error = form.error().Message();
      }
    } else {
      bhttp::request_parser<bhttp::string_body> parser(std::move(header_parser));
      parser.body_limit(kMaxPlainBodyBytes);
      auto [body_ec, m] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      read_ec = body_ec;
      if (!body_ec) {
        request.body = parser.get().body();
        if (request.headers.Has("Upgrade")) upgrade = parser.release();
      }
    }
    if (read_ec == bhttp::error::body_limit || (upload && body_too_large)) {
      co_await RefuseTooLarge(stream, request);
      co_return;
    }
    if (read_ec) break;

    response = state->handler(request);
    if (response.upgrade_websocket) {
      if (upgrade && websocket::is_upgrade(*upgrade) && !(*upgrade)[bhttp::field::sec_websocket_key].empty() &&
          (*upgrade)[bhttp::field::sec_websocket_version] == "13") {
        auto session = std::make_shared<WsSession>(std::move(stream), state, response.websocket_service);
        co_await session->Run(std::move(*upgrade));
        co_return;
      }
      response = JsonResponse(400, ErrorBody("unable to upgrade"));
    }
    if (!co_await WriteResponse(stream, request, response, keep_alive) || !keep_alive) break;
    // Upload files are released here, before the next request is read.
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

std::string OriginHost(const net::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// The hosts besides loopback that a browser may name in the address bar to reach a server
// listening on `bound` (asked for as `configured`).
std::vector<std::string> ReachableHosts(const std::string& configured, const net::ip::address& bound) {
  std::vector<std::string> hosts;
  beast::error_code not_literal;
  net::ip::make_address(configured, not_literal);
  if (not_literal && !configured.empty() && !beast::iequals(configured, "localhost")) hosts.push_back(configured);
  if (!bound.is_unspecified()) {
    if (!bound.is_loopback()) hosts.push_back(OriginHost(bound));
    return hosts;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return hosts;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      hosts.push_back(OriginHost(net::ip::make_address_v4(ntohl(in->sin_addr.s_addr))));
    } else if (entry->ifa_addr->sa_family == AF_INET6 && bound.is_v6()) {
      auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      net::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in->sin6_addr.s6_addr), std::end(in->sin6_addr.s6_addr), bytes.begin());
      net::ip::address_v6 v6(bytes);
      // A link-local origin would carry a zone the browser does not send; skip it.
      if (!v6.is_link_local()) hosts.push_back(OriginHost(v6));
    }
  }
  freeifaddrs(list);
  return hosts;
}

// Every connection and websocket holds a descriptor, and the usual soft limit (1024) is far
// below what a server may need; the hard limit is what the system grants this process.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class BeastServer final : public Server {
 public:
  explicit BeastServer(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}
  ~BeastServer() override { Close(); }

  Status Start() override {
    unsigned port = 0;
    const std::string& text = state_->options.Port;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
      return Fail(Errorf("listen tcp: invalid port {:?}", text));
    }
    RaiseOpenFileLimit();
    beast::error_code error;
    net::ip::address address = net::ip::make_address(state_->options.Host, error);
    if (error) {
      tcp::resolver resolver(*ioc_);
      auto results = resolver.resolve(state_->options.Host, "", error);
      if (error || results.empty()) {
        return Fail(Errorf("listen tcp {}:{}: {}", state_->options.Host, text, error ? error.message() : "no address"));
      }
      address = results.begin()->endpoint().address();
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_->open(endpoint.protocol(), error);
    if (!error) acceptor_->set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor_->bind(endpoint, error);
    if (!error) acceptor_->listen(net::socket_base::max_listen_connections, error);
    if (error) {
      beast::error_code ignored;
      acceptor_->close(ignored);
      return Fail(Errorf("listen tcp {}:{}: {}", state_->options.Host, text, error.message()));
    }
    state_->address->hosts = ReachableHosts(state_->options.Host, address);
    state_->address->port.store(acceptor_->local_endpoint().port());
    net::co_spawn(acceptor_->get_executor(), Accept(), net::detached);
    unsigned count = state_->options.Threads ? state_->options.Threads : std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { ioc_->run(); });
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
    std::vector<std::shared_ptr<WsSession>> sessions;
    {
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
      for (const auto& weak : state_->websockets) {
        if (auto session = weak.lock()) sessions.push_back(session);
      }
    }
    for (auto& session : sessions) net::post(session->Executor(), [session] { session->Shutdown(); });
    sessions.clear();
    state_->tracker->WaitIdle();
    {
      // Give clients the chance to answer the close frame; a silent one is cut off below.
      std::unique_lock lock(state_->mutex);
      state_->websockets_gone.wait_for(lock, kCloseGrace, [&] { return state_->websockets.empty(); });
    }
    work_.reset();
    ioc_->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Destroying the context destroys the suspended connections, which closes their sockets.
    acceptor_.reset();
    ioc_.reset();
  }

 private:
  net::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(net::make_strand(*ioc_), kTuple);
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
      net::co_spawn(executor, HttpSession(beast::tcp_stream(std::move(socket)), state_), net::detached);
    }
  }

  std::shared_ptr<SharedState> state_;
  static constexpr auto kCloseGrace = std::chrono::seconds(2);
  static constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

  std::unique_ptr<net::io_context> ioc_ = std::make_unique<net::io_context>();
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{net::make_work_guard(*ioc_)};
  std::optional<tcp::acceptor> acceptor_{std::in_place, net::make_strand(*ioc_)};
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Server> CreateServer(ServerOptions options) {
  auto state = std::make_shared<SharedState>();
  state->options = std::move(options);
  const ServerOptions& opts = state->options;
  OriginPolicy policy(state->address);

  Router router;
  AddPlayground(router, opts.PlaygroundPath, opts.GraphQLPath);
  router.Handle(opts.GraphQLPath, GraphQLHttpHandler(opts.GraphQL, state->persisted, policy));
  log::Info(fmt::format("Query GraphQL API at http://localhost:{}{}", opts.Port, opts.GraphQLPath));
  log::Info(fmt::format("Connect to http://localhost:{}{} for GraphQL playground", opts.Port, opts.PlaygroundPath));
  for (const auto& endpoint : opts.Endpoints) {
    router.Handle(endpoint.Path, GraphQLHttpHandler(endpoint.GraphQL, state->persisted, policy));
  }
  for (const auto& registrar : opts.Registrars) registrar(router);

  state->handler = HostCheckLayer(state->address, CorsLayer(policy, [router = std::move(router)](Request& request) {
                                    return router.Serve(request);
                                  }));
  return std::make_unique<BeastServer>(std::move(state));
}

}  // namespace qv::http
