#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

class MultipartForm;

/// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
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
  /// When set, the body is sent in chunks: `body` first, then each piece this gives until
  /// nullopt, each as soon as it is produced (incremental GraphQL responses).
  std::function<std::optional<std::string>()> more_body;
  /// Logged at info level, with the error, when sending this response fails.
  const char* write_failure_message = nullptr;

  std::string_view Body() const { return body_view ? *body_view : std::string_view(body); }
};

using Handler = std::function<Response(Request&)>;

/// Decodes %XX escapes; nullopt when an escape is malformed. '+' is kept unless `plus_as_space`.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space = false);

/// Splits "a=1&b=2" into decoded pairs (form encoding: '+' is a blank); malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

/// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view content_type);
/// One parameter of a Content-Type value (quotes removed), or "".
std::string MediaTypeParam(std::string_view content_type, std::string_view name);

}  // namespace qv::http
