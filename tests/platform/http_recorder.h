#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/// A loopback HTTP server that records each request whole and answers with a canned reply;
/// one connection at a time, closed after the answer.
namespace qv::platform::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
};

struct CannedAnswer {
  int status = 200;
  std::string reason = "OK";
  std::optional<std::string> content_type = "application/json";
  std::string body = R"({"data":{}})";
};

class HttpRecorder {
 public:
  HttpRecorder();
  ~HttpRecorder();

  /// Every request from now on gets `answer`.
  void Answer(CannedAnswer answer);
  std::vector<RecordedRequest> Requests() const;
  unsigned short Port() const { return port_; }
  std::string URL() const;

 private:
  struct Listener;
  void Loop();
  void Serve(boost::asio::ip::tcp::socket& socket);

  std::unique_ptr<Listener> listener_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  CannedAnswer answer_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

/// One part of a multipart/form-data body.
struct Part {
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

/// Splits a multipart body at the boundary named by `content_type`.
std::vector<Part> SplitMultipart(const std::string& content_type, const std::string& body);

}  // namespace qv::platform::testing
