/*
 * Speaks just enough HTTP/1.1 over a blocking socket to record what a client really sent. The
 * constructor binds a free port and then starts the thread that runs Loop, which hands each
 * accepted connection to Serve to be parsed, recorded and answered. The test's thread and the
 * server's share the canned answer, the recorded requests and the stop flag under one mutex, which
 * is not held during socket work. SplitMultipart works afterwards on a recorded body and shares
 * the header parser with Serve.
 */
#include "platform/http_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <stdexcept>

namespace qv::platform::testing {

namespace {

std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::map<std::string, std::string> ParseHeaders(const std::string& block) {
  std::map<std::string, std::string> headers;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find("\r\n", start);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    start = end + 2;
  }
  return headers;
}

}  // namespace

using Tcp = boost::asio::ip::tcp;

// The acceptor is built on `io`, so `io` must be declared first. Port 0 lets the system pick a
// free one.
struct HttpRecorder::Listener {
  boost::asio::io_context io;
  Tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
};

HttpRecorder::HttpRecorder() : listener_(std::make_unique<Listener>()) {
  port_ = listener_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { Loop(); });
}

HttpRecorder::~HttpRecorder() {
  {
    std::lock_guard lock(mutex_);
    // Set before the wake-up connection is made; otherwise Loop could accept that connection, find
    // the flag unset and block in accept again, and the join would never end.
    stopping_ = true;
  }
  // A connection of its own wakes the accepting thread, which then sees that it stops.
  boost::system::error_code ignored;
  Tcp::socket wake(listener_->io);
  wake.connect({boost::asio::ip::address_v4::loopback(), port_}, ignored);
  thread_.join();
}

void HttpRecorder::Answer(CannedAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<RecordedRequest> HttpRecorder::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string HttpRecorder::URL() const { return fmt::format("http://127.0.0.1:{}/query", port_); }

void HttpRecorder::Loop() {
  for (;;) {
    Tcp::socket socket(listener_->io);
    boost::system::error_code ec;
    listener_->acceptor.accept(socket, ec);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (!ec) Serve(socket);
  }
}

// Any early return drops the connection unanswered and unrecorded, so only complete requests show
// up in Requests.
void HttpRecorder::Serve(Tcp::socket& socket) {
  std::string data;
  char buffer[65536];
  auto more = [&] {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    if (ec || n == 0) return false;
    data.append(buffer, n);
    return true;
  };
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return;
  }
  RecordedRequest request;
  std::string head = data.substr(0, head_end);
  std::string request_line = head.substr(0, head.find("\r\n"));
  request.method = request_line.substr(0, request_line.find(' '));
  // The target lies between the first and the last space: in "POST /query HTTP/1.1" it starts at
  // 5, the last space is at 11, and 6 characters are taken.
  auto target_start = request_line.find(' ') + 1;
  request.target = request_line.substr(target_start, request_line.rfind(' ') - target_start);
  request.headers = ParseHeaders(head.substr(request_line.size() + 2));
  std::string rest = data.substr(head_end + 4);
  data = rest;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    std::size_t length = std::stoull(it->second);
    while (data.size() < length) {
      if (!more()) return;
    }
    request.body = data.substr(0, length);
  } else if (Lower(request.headers["transfer-encoding"]) == "chunked") {
    std::size_t pos = 0;
    for (;;) {
      std::size_t line_end;
      while ((line_end = data.find("\r\n", pos)) == std::string::npos) {
        if (!more()) return;
      }
      std::size_t size = std::stoull(data.substr(pos, line_end - pos), nullptr, 16);
      // Waits for the size line's CRLF, the chunk and the chunk's own CRLF. For "5\r\nhello\r\n"
      // line_end is 1, so 10 bytes are needed and the next size line starts at 10.
      while (data.size() < line_end + 2 + size + 2) {
        if (!more()) return;
      }
      request.body += data.substr(line_end + 2, size);
      pos = line_end + 2 + size + 2;
      if (size == 0) break;
    }
  }
  CannedAnswer answer;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply is written, so a client that has its answer finds its request in
    // Requests.
    requests_.push_back(request);
    answer = answer_;
  }
  std::string reply = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                  answer.status, answer.reason, answer.body.size());
  if (answer.content_type) reply += "Content-Type: " + *answer.content_type + "\r\n";
  reply += "\r\n" + answer.body;
  boost::system::error_code ignored;
  boost::asio::write(socket, boost::asio::buffer(reply), ignored);
  socket.shutdown(Tcp::socket::shutdown_both, ignored);
}

// The boundary is taken up to the end of the header value, so it has to be the last parameter.
// Without one the result is empty; a body cut short gives the parts completed so far.
std::vector<Part> SplitMultipart(const std::string& content_type, const std::string& body) {
  auto at = content_type.find("boundary=");
  if (at == std::string::npos) return {};
  std::string boundary = content_type.substr(at + 9);
  if (!boundary.empty() && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::vector<Part> parts;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    std::size_t head_end = body.find("\r\n\r\n", pos);
    // The CRLF before a delimiter belongs to the delimiter, so searching for both together keeps
    // it out of the part's body.
    std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    Part part;
    part.headers = ParseHeaders(body.substr(pos, head_end - pos));
    part.body = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips that CRLF, as the top of the loop expects to stand on the delimiter itself.
    pos = next + 2;
  }
  return parts;
}

}  // namespace qv::platform::testing
