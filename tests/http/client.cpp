/*
 * Blocking HTTP and WebSocket clients that tests use to talk to a server on the loopback address.
 * Fetch and FetchStreamed open one connection per call and share Exchange, which writes the
 * request and parses the reply. RawConnection sends bytes as given and gathers what comes back in
 * received_, for tests that need control below HTTP. WsClient connects through a factory and then
 * sends and receives whole messages. Reads with a time limit start an asynchronous operation and
 * run a private io_context until it completes or time is up, so no background thread is involved.
 */
#include "http/client.h"

#include <algorithm>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "http/message.h"

namespace qv::http::testing {
namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr auto kIoLimit = std::chrono::seconds(30);

// Headers stay a list in the order received, so repeated names survive. The body is moved out,
// which leaves the response spent.
HttpReply ToReply(bhttp::response<bhttp::string_body>& response) {
  HttpReply reply;
  reply.status = static_cast<int>(response.result_int());
  for (const auto& field : response) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = std::move(response.body());
  return reply;
}

// With a stream, streamed_length must be set, since it is dereferenced unchecked, and body is
// ignored. Without one, body is sent whole.
HttpReply Exchange(unsigned port, const std::string& method, const std::string& target, const HeaderList& headers,
                   std::optional<std::uint64_t> streamed_length, const std::string& body, StreamedRequest* stream) {
  net::io_context ioc;
  beast::tcp_stream socket(ioc);
  socket.expires_after(kIoLimit);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
  // A method Beast does not know would otherwise have no name to send, so its text is set as
  // given.
  if (request.method() == bhttp::verb::unknown) request.method_string(method);
  bool own_host = std::ranges::any_of(headers, [](const auto& h) { return EqualsIgnoreCase(h.first, "Host"); });
  if (!own_host) request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // insert adds a line even when the name is already there, so a test can send the same header
  // twice; set would replace the first.
  for (const auto& [name, value] : headers) request.insert(name, value);
  beast::error_code ec;
  if (stream) {
    // Declares the length but does not check it against the pieces, which are written raw after
    // the header. An empty piece ends the body, so a test may send fewer bytes than it declared.
    request.content_length(*streamed_length);
    bhttp::request_serializer<bhttp::string_body> serializer(request);
    bhttp::write_header(socket, serializer);
    for (std::string piece = stream->Next(); !piece.empty(); piece = stream->Next()) {
      socket.expires_after(kIoLimit);
      net::write(socket, net::buffer(piece), ec);
      if (ec) break;  // the server may answer and close early (limits)
    }
  } else {
    request.body() = body;
    // prepare_payload sets Content-Length from the body, replacing one given in headers. An empty
    // POST still needs it to say 0, while an empty GET goes out without the header.
    if (!body.empty() || method == "POST") request.prepare_payload();
    bhttp::write(socket, request);
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast limits the size of a response body by default, which would make large replies fail.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A reply to HEAD may state a Content-Length with no body following, and without this the read
  // would wait for those bytes.
  parser.skip(method == "HEAD");
  socket.expires_after(kIoLimit);
  bhttp::read(socket, buffer, parser, ec);
  // Once the header is complete, a read error is tolerated and the reply holds as much of the body
  // as arrived. Only a reply without a full header throws.
  if (ec && !parser.is_header_done()) throw beast::system_error(ec);
  return ToReply(parser.get());
}

}  // namespace

// Gives the first match, ignoring case. A missing header and an empty one both give "", and
// HasHeader tells them apart.
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return "";
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return true;
  }
  return false;
}

HttpReply Fetch(unsigned port, std::string method, std::string target, HeaderList headers, std::string body) {
  return Exchange(port, method, target, headers, std::nullopt, body, nullptr);
}

HttpReply FetchStreamed(unsigned port, std::string method, std::string target, HeaderList headers,
                        std::uint64_t content_length, StreamedRequest& body) {
  return Exchange(port, method, target, headers, content_length, "", &body);
}

struct RawConnection::Impl {
  // Declared before the socket because the socket is built from it and must be destroyed first.
  net::io_context ioc;
  tcp::socket socket{ioc};
};

RawConnection::RawConnection(unsigned port) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) throw std::runtime_error("cannot connect to the test server");
}

RawConnection::~RawConnection() = default;

// Failures are not reported, so a caller learns that the peer has closed only through the read
// methods.
void RawConnection::Write(std::string_view bytes) {
  beast::error_code ignored;  // the server may have closed already
  net::write(impl_->socket, net::buffer(bytes.data(), bytes.size()), ignored);
}

// Makes one read. True means the read completed, with bytes or with an error that sets closed_;
// false means the deadline passed first.
bool RawConnection::ReadSome(std::chrono::steady_clock::time_point deadline) {
  if (deadline <= std::chrono::steady_clock::now()) return false;
  char buffer[16 * 1024];
  bool done = false;
  // The handler refers to this function's local variables, so it must have run before the function
  // returns. That is why a read that timed out is cancelled and then run to its end below.
  impl_->socket.async_read_some(net::buffer(buffer), [&](beast::error_code ec, std::size_t n) {
    if (ec == net::error::operation_aborted) return;
    done = true;
    if (ec) {
      closed_ = true;
    } else {
      received_.append(buffer, n);
    }
  });
  // An io_context that ran out of work stays stopped, and running it again without a restart would
  // return at once.
  impl_->ioc.restart();
  impl_->ioc.run_until(deadline);
  if (done) return true;
  // Nothing came in time: the read is given up, and what it may still get is dropped with it.
  impl_->socket.cancel();
  impl_->ioc.restart();
  impl_->ioc.run();
  return done;
}

// The deadline covers the whole call, not each read. Received bytes are not consumed, so text that
// came earlier matches at once, even on a closed connection, and waiting twice for the same text
// does not wait for a second copy.
bool RawConnection::ReadUntil(std::string_view text, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (received_.find(text) == std::string::npos) {
    if (closed_ || !ReadSome(deadline)) return false;
  }
  return true;
}

// Any read error counts as closed, a reset as much as an orderly end. Bytes that arrive meanwhile
// are still added to received_.
bool RawConnection::ReadUntilClosed(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!closed_) {
    if (!ReadSome(deadline)) return false;
  }
  return true;
}

void RawConnection::Abort() {
  beast::error_code ignored;
  // Lingering for zero seconds makes close send a reset instead of the normal shutdown and
  // discards unsent data.
  impl_->socket.set_option(net::socket_base::linger(true, 0), ignored);
  impl_->socket.close(ignored);
}

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  bool open = false;
  int refused_status = 0;
  std::string subprotocol;
  beast::flat_buffer buffer;
};

WsClient::~WsClient() = default;

// A refused handshake is not an exception: the client is returned with Open() false and the HTTP
// status of the refusal, such as 403, in RefusedStatus(). Failing to connect at all does throw.
std::unique_ptr<WsClient> WsClient::Connect(unsigned port, std::string target, std::string subprotocols,
                                            std::string origin, std::optional<std::string> host) {
  auto client = std::unique_ptr<WsClient>(new WsClient);
  client->impl_ = std::make_unique<Impl>();
  Impl& impl = *client->impl_;
  beast::get_lowest_layer(impl.ws).expires_after(kIoLimit);
  beast::get_lowest_layer(impl.ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // Adds headers to the upgrade request. An empty string leaves its header out rather than sending
  // it empty.
  impl.ws.set_option(websocket::stream_base::decorator([subprotocols, origin](websocket::request_type& request) {
    if (!subprotocols.empty()) request.set(bhttp::field::sec_websocket_protocol, subprotocols);
    if (!origin.empty()) request.set(bhttp::field::origin, origin);
  }));
  websocket::response_type response;
  beast::error_code ec;
  impl.ws.handshake(response, host.value_or("127.0.0.1:" + std::to_string(port)), target, ec);
  impl.open = !ec;
  impl.refused_status = ec ? static_cast<int>(response.result_int()) : 0;
  impl.subprotocol = std::string(response[bhttp::field::sec_websocket_protocol]);
  // The limit set before connecting would otherwise still stand during the asynchronous reads in
  // Receive and could cut off a connection that is merely long-lived.
  beast::get_lowest_layer(impl.ws).expires_never();
  return client;
}

bool WsClient::Open() const { return impl_->open; }
int WsClient::RefusedStatus() const { return impl_->refused_status; }
std::string WsClient::Subprotocol() const { return impl_->subprotocol; }

void WsClient::Send(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text));
}

WsMessage WsClient::Receive(std::chrono::milliseconds wait) {
  WsMessage message;
  // Stands for "the handler has not run", as an asynchronous read does not complete with
  // would_block.
  beast::error_code result = net::error::would_block;
  // Drops the previous message, since async_read appends to the buffer.
  impl_->buffer.consume(impl_->buffer.size());
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
  impl_->ioc.restart();
  impl_->ioc.run_for(wait);
  if (result == net::error::would_block) {
    // Nothing arrived: drop the connection (a websocket read cannot be resumed after a cancel).
    beast::error_code ignored;
    // Closing makes the pending read complete with an error, and the run below lets its handler
    // finish while result still exists. The close code -1 tells a timeout from a close by the
    // peer, and the client cannot receive any more afterwards.
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
    impl_->ioc.restart();
    impl_->ioc.run();
    message.closed = true;
    message.close_code = -1;
    return message;
  }
  if (result) {
    message.closed = true;
    // Code and text come from the peer's close frame, so they say nothing useful if the connection
    // broke without one.
    message.close_code = impl_->ws.reason().code;
    message.text = std::string(impl_->ws.reason().reason.data(), impl_->ws.reason().reason.size());
    return message;
  }
  message.text = beast::buffers_to_string(impl_->buffer.data());
  return message;
}

// Cuts the TCP connection without a WebSocket close frame, so the server sees a client that
// vanished.
void WsClient::Abort() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace qv::http::testing
