#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/transfer_timeouts.h"
#include "common/error.h"
#include "common/json.h"
#include "common/unique_fd.h"

/// The platform's GraphQL API over HTTP: JSON requests, multipart uploads streamed from open
/// files, and the rules that turn an answer into data or an error.
namespace qv::platform {

/// Every GraphQL error of an answer is reported as this prefix followed by the server's message.
inline constexpr std::string_view kServerFailurePrefix = "platform error: ";

/// An open file, named as it was opened. The upload reads it from its current position.
class File {
 public:
  /// open(2) with `flags` and `mode`; the error names the path.
  static Result<File> Open(const std::string& name, int flags, unsigned mode = 0666);
  /// Takes over a descriptor opened elsewhere (for sharing or link rules open(2) lacks).
  static File Adopt(std::string name, int fd) { return File(std::move(name), fd); }

  const std::string& Name() const { return name_; }
  int Descriptor() const { return fd_.Get(); }
  /// Closes now, reporting what close(2) reports; a file not closed so is closed when it goes.
  Status Close();

 private:
  File(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  UniqueFd fd_;
};

/// One file part of a multipart request. The file is not owned and must stay open until the
/// operation has been sent.
struct FileUpload {
  std::string filename;      // may be empty: no "filename" parameter then
  std::string content_type;  // may be empty: no Content-Type header then
  int fd = -1;
};

/// A document with its variables and its uploads by form-field name. An upload variable is
/// also recorded in `variables` (sent as null in the "operations" part).
struct Operation {
  std::string query;
  /// An object, or null when the operation has none.
  nlohmann::json variables = nullptr;
  std::map<std::string, FileUpload> uploads;

  /// Records an upload under variable `name` and as its form field.
  void AddUpload(const std::string& name, FileUpload upload);
};

/// Reads the answer's "data" object into the caller's record.
using DataDecoder = std::function<Status(const json::Value& data)>;

/// How requests leave the process.
struct HttpOptions {
  /// Sent as "Authorization: Bearer <token>" on every request when set.
  std::optional<std::string> bearer_token{};
  /// Whether proxies named by the environment are used (never with a token: requests then go
  /// to the endpoint directly).
  bool use_environment_proxy = true;
  /// An extra certificate file to trust besides the system store (tests only).
  std::string ca_file{};
  /// Further request headers ("Organization: slug" for organization-scoped operations).
  std::vector<std::string> headers{};
  /// Bounds on connecting and on a stalled transfer; there is no overall time-out.
  auth::TransferTimeouts timeouts{};
};

class GraphQLClient {
 public:
  /// An answer larger than this is refused instead of being held in memory.
  static constexpr std::size_t kMaxResponseBytes = 64 * 1024 * 1024;

  GraphQLClient(std::string endpoint, HttpOptions options);

  const std::string& Endpoint() const { return endpoint_; }
  bool SendsAuthorization() const { return options_.bearer_token.has_value(); }

  /// Sends the operation and decodes the answer's "data" with `decode` (also when errors come
  /// with it). Requests have no overall time-out, only those of `HttpOptions::timeouts`.
  Status Execute(const Operation& operation, const DataDecoder& decode) const;

 private:
  std::string endpoint_;
  HttpOptions options_;
};

/// The answer rules, separate from the network so that they can be checked on their own:
/// status code, reason phrase, Content-Type header (nullopt when absent) and body.
Status InterpretAnswer(long status, std::string_view reason,
                       const std::optional<std::string>& content_type, std::string_view body,
                       const DataDecoder& decode);

}  // namespace qv::platform
