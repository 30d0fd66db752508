#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/polled.h"

namespace qv::http {

class MultipartForm;

/// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  /// Replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  /// The first value of the field, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  /// The first value, or "" when the field is absent.
  std::string_view Value(std::string_view name) const { return Get(name).value_or(""); }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

/// The items of a comma-separated header value, each without the blanks (spaces, tabs) around
/// it; empty items are left out.
std::vector<std::string_view> ListItems(std::string_view list);

/// An HTTP request as the router and handlers see it; free of any network library type.
struct Request {
  std::string method;  ///< upper case, e.g. "GET"
  std::string target;  ///< as sent: path plus query
  std::string path;    ///< percent-decoded path without the query
  std::string query;   ///< raw query text after '?', without it
  Headers headers;
  std::string body;
  /// The parsed body of a multipart/form-data request, decoded while it arrived.
  std::shared_ptr<MultipartForm> form;
  /// Why the multipart body could not be decoded, when it could not.
  std::optional<std::string> form_error;
};

class PendingAnswer;

/// What a handler answers. The body is either owned text or a view of embedded bytes.
class GraphQLService;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  /// When set, sent instead of `body`; must outlive the response (embedded files do).
  std::optional<std::string_view> body_view;
  /// Set by the GraphQL route for a websocket request; the connection performs the upgrade and
  /// serves the GraphQL service named here.
  bool upgrade_websocket = false;
  std::shared_ptr<GraphQLService> websocket_service;
  /// An answer that is still being worked out (a GraphQL operation). The connection then sends
  /// the pending answer's pieces with this response's headers added.
  std::shared_ptr<PendingAnswer> pending;
  /// Set on the first piece of a pending answer whose body continues in later pieces: the body
  /// is sent in chunks, each as soon as it exists.
  bool chunked = false;
  /// Logged at info level, with the error, when sending this response fails.
  const char* write_failure_message = nullptr;

  std::string_view Body() const { return body_view ? *body_view : std::string_view(body); }
};

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

/// A response of `status` carrying `body` as `content_type`.
Response TextResponse(int status, std::string_view content_type, std::string body);

/// An answer worked out without holding the connection's thread while it waits. The connection
/// starts it, then takes its pieces as they become ready: the first is the answer (status,
/// headers, body); later ones, when the first is chunked, carry only more of the body. Used by
/// one thread at a time.
class PendingAnswer {
 public:
  virtual ~PendingAnswer() = default;
  /// Whether what is left to do is heavy (a large body or document) and belongs on the work
  /// pool rather than on the connection's thread.
  virtual bool Heavy() const = 0;
  /// Advances the work. It may stop early, when what remains turns out to be heavy: call it
  /// again (on the pool) until Started.
  virtual void Start() = 0;
  virtual bool Started() const = 0;
  virtual Polled<Response> Poll() = 0;
  /// Calls `ready` once (from any thread; at once when so already) when Poll has a piece.
  virtual void Wait(std::function<void()> ready) = 0;
};

using Handler = std::function<Response(Request&)>;

/// Decodes %XX escapes; nullopt when an escape is malformed. '+' is kept unless `plus_as_space`.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space = false);

/// Splits "a=1&b=2" into decoded pairs (form encoding: '+' is a blank); malformed pairs are
/// skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

/// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view content_type);
/// One parameter of a Content-Type value (quotes removed), or "".
std::string MediaTypeParam(std::string_view content_type, std::string_view name);

}  // namespace qv::http
