/*
 * Runs a scripted websocket server on a loopback port. An accept thread gives each connection a
 * worker thread, which does the TLS handshake if there is one, records the headers of the upgrade
 * request and then hands the test's script a Peer to talk through. Peers report a lost connection
 * by an empty result or false. All this input and output blocks, so the destructor has to wake the
 * accept loop and shut the connections down before it can join the threads. One mutex guards the
 * lists that the threads share.
 */
#include "platform/ws_test_server.h"

#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
// TLS needs OpenSSL, which the Windows build has not: there the server speaks plain ws only.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif

namespace qv::platform::testing {

namespace net = boost::asio;
#ifndef _WIN32
namespace ssl = boost::asio::ssl;
#endif
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::json;

// The first message is taken for the connection_init without a look at its type. After the ack,
// anything but a start is skipped, including text that is not JSON, which the parser is told to
// return as a discarded value instead of throwing.
std::optional<Json> Peer::AcceptSubscription() {
  auto init = Read();
  if (!init) return std::nullopt;
  Send(R"({"type":"connection_ack"})");
  for (;;) {
    auto message = Read();
    if (!message) return std::nullopt;
    auto json = Json::parse(*message, nullptr, false);
    if (json.is_object() && json.value("type", "") == "start") return json;
  }
}

// Adds the envelope of the protocol: {"n":1} goes out with the payload {"data":{"n":1}}.
bool Peer::SendData(const std::string& id, const Json& data) {
  return Send(Json{{"id", id}, {"type", "data"}, {"payload", {{"data", data}}}}.dump());
}

namespace {

template <class Ws>
class PeerOf final : public Peer {
 public:
  PeerOf(Ws& ws, std::map<std::string, std::string> headers) : ws_(ws), headers_(std::move(headers)) {}
  const std::map<std::string, std::string>& Headers() const override { return headers_; }
  std::optional<std::string> Read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  bool Send(const std::string& text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
    return !ec;
  }
  void Close(std::uint16_t code) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(code), ec);
    // Drain until the client's close frame arrives.
    beast::flat_buffer buffer;
    while (!ec) ws_.read(buffer, ec);
  }
  void Drop() override {
    beast::error_code ec;
    // Goes beneath the websocket layer, and TLS where there is one, so the client gets no close
    // frame.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  // Borrowed from the worker's stack: a Peer is valid only while its script runs.
  Ws& ws_;
  std::map<std::string, std::string> headers_;
};

}  // namespace

struct WsTestServer::Impl {
  Script script;
  std::optional<TlsFiles> tls;
  int refuse_first;
  net::io_context io;
  tcp::acceptor acceptor{io};
#ifndef _WIN32
  std::unique_ptr<ssl::context> tls_context;
#endif
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<std::map<std::string, std::string>> handshakes;
  // Keeps each served connection open after its script has returned, until the server is
  // destroyed.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  // A duplicate descriptor per served connection. Shutting down through it ends the worker's
  // blocking read without touching the worker's socket object, which is not safe to use from
  // two threads (the worker's own teardown closes it at any moment). Windows has no cheap
  // duplicate: there the socket's own handle is shut down, at the end of a test only.
  std::vector<tcp::socket::native_handle_type> wake_fds;
  std::atomic<int> connections{0};
  std::atomic<bool> stopping{false};

  template <class Ws>
  void Serve(Ws& ws, int index) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> upgrade;
    beast::error_code ec;
    // The upgrade is read here and not by the websocket stream, so that its headers can be
    // recorded.
    beast::http::read(ws.next_layer(), buffer, upgrade, ec);
    if (ec) return;
    std::map<std::string, std::string> headers;
    for (const auto& field : upgrade) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[name] = std::string(field.value());
    }
    {
      // Recorded before the upgrade is answered, so a client whose handshake succeeded is sure to
      // be in the list.
      std::lock_guard lock(mutex);
      handshakes.push_back(headers);
    }
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, "graphql-ws");
    }));
    ws.accept(upgrade, ec);
    if (ec) return;
    PeerOf<Ws> peer(ws, headers);
    script(peer, index);
  }

  void Handle(std::shared_ptr<tcp::socket> socket, int index) {
    if (tls) {
#ifndef _WIN32
      websocket::stream<beast::ssl_stream<tcp::socket&>> ws(*socket, *tls_context);
      beast::error_code ec;
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return;
      Serve(ws, index);
#endif
    } else {
      websocket::stream<tcp::socket&> ws(*socket);
      Serve(ws, index);
    }
  }

  void AcceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      // The flag is checked after the accept, because the destructor's own connection is what ends
      // the wait; it is neither counted nor served.
      if (ec || stopping) return;
      int index = connections.fetch_add(1);
      if (index < refuse_first) {
        socket->close(ec);
        continue;
      }
      std::lock_guard lock(mutex);
      sockets.push_back(socket);
#ifdef _WIN32
      wake_fds.push_back(socket->native_handle());
#else
      if (int wake = ::fcntl(socket->native_handle(), F_DUPFD_CLOEXEC, 0); wake >= 0) wake_fds.push_back(wake);
#endif
      // Refused connections use up an index but are hidden from the script: with three refused,
      // the fourth has index 3 and its script gets 0.
      workers.emplace_back([this, socket, index] { Handle(socket, index - refuse_first); });
    }
  }
};

WsTestServer::WsTestServer(Script script, std::optional<TlsFiles> tls, int refuse_first)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->tls = std::move(tls);
  impl_->refuse_first = refuse_first;
#ifdef _WIN32
  if (impl_->tls) throw std::runtime_error("the Windows build's test server has no TLS");
#else
  if (impl_->tls) {
    impl_->tls_context = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls_context->use_certificate_chain_file(impl_->tls->certificate);
    impl_->tls_context->use_private_key_file(impl_->tls->key, ssl::context::pem);
  }
#endif
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Started last, since the loop uses the script, the TLS context and the listening acceptor
  // without a lock.
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

WsTestServer::~WsTestServer() {
  // Set before the connection below is made, or the loop would serve it and wait for another.
  impl_->stopping = true;
  beast::error_code ec;
  // Wake the accept loop with a connection of our own, then end every connection.
  {
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  // Joined first, so that no worker or descriptor can be added to the lists from here on.
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mutex);
#ifdef _WIN32
    for (auto fd : impl_->wake_fds) ::shutdown(fd, SD_BOTH);
#else
    for (int fd : impl_->wake_fds) ::shutdown(fd, SHUT_RDWR);
#endif
  }
  // The mutex is free again by now: a worker may still need it to record its handshake, and
  // joining with it held could wait forever.
  for (auto& w : impl_->workers) w.join();
#ifndef _WIN32
  for (int fd : impl_->wake_fds) ::close(fd);
#endif
}

unsigned short WsTestServer::Port() const { return impl_->acceptor.local_endpoint().port(); }
// Includes the refused connections.
int WsTestServer::Connections() const { return impl_->connections.load(); }

std::vector<std::map<std::string, std::string>> WsTestServer::Handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

unsigned short UnusedPort() {
  net::io_context io;
  // The system picks a free port, which is released again on return. Nothing reserves it, so it is
  // unused only until some process takes it.
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace qv::platform::testing
