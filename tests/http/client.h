#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Plain HTTP and websocket clients over real loopback sockets, for the server tests. Every wait
// is bounded so that a broken server fails a test instead of hanging it.
namespace qv::http::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;
  std::string body;

  /// The first value of a header, "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

/// Sends one request on a fresh connection and reads the answer. The Host header names the
/// server's loopback address unless `headers` hold one of their own.
HttpReply Fetch(unsigned port, std::string method, std::string target, HeaderList headers = {},
                std::string body = "");

/// Sends a request whose body is produced in pieces (large uploads without holding them).
class StreamedRequest {
 public:
  virtual ~StreamedRequest() = default;
  /// The next piece of the body, or "" at its end.
  virtual std::string Next() = 0;
};
HttpReply FetchStreamed(unsigned port, std::string method, std::string target, HeaderList headers,
                        std::uint64_t content_length, StreamedRequest& body);

/// A plain TCP connection for clients that misbehave on purpose: half-sent requests, stalls,
/// vanishing without a word.
class RawConnection {
 public:
  explicit RawConnection(unsigned port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Write(std::string_view bytes);
  /// Reads until `text` has arrived; false when the connection ends or `wait` passes first.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(10));
  /// Reads until the server closes the connection; false when it is still open after `wait`.
  bool ReadUntilClosed(std::chrono::milliseconds wait = std::chrono::seconds(10));
  /// Everything received so far.
  const std::string& Received() const { return received_; }
  /// Drops the connection at once (a reset, no goodbye).
  void Abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string received_;
  bool closed_ = false;
  /// Reads what is there within `wait`; false when nothing came in time.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);
};

struct WsMessage {
  bool closed = false;
  int close_code = 0;
  std::string text;  ///< the message, or the close reason
};

class WsClient {
 public:
  ~WsClient();
  /// Opens a websocket to `target`; `subprotocols` is the Sec-WebSocket-Protocol value ("" sends
  /// none). On a refused upgrade, `RefusedStatus` tells the server's HTTP status. `host` replaces
  /// the Host header's loopback address.
  static std::unique_ptr<WsClient> Connect(unsigned port, std::string target, std::string subprotocols,
                                           std::string origin = "", std::optional<std::string> host = {});
  bool Open() const;
  int RefusedStatus() const;
  std::string Subprotocol() const;

  void Send(const std::string& text);
  /// The next message or the close; a closed result with code -1 when none came in `wait`.
  WsMessage Receive(std::chrono::milliseconds wait = std::chrono::seconds(10));
  /// Drops the TCP connection without a close handshake.
  void Abort();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http::testing
