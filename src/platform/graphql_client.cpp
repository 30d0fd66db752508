#include "platform/graphql_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "auth/http_client.h"
#include "common/loopback.h"
#include "platform/graphql_transport.h"

namespace qv::platform {

Status File::Close() {
  if (!fd_) return {};
  if (fd_.Close() != 0) return Fail(Errorf("close {}: {}", name_, std::strerror(errno)));
  return {};
}

// The variable is sent as null and the multipart "map" part points the server from the form field
// to it. Variables that are not an object are replaced by a fresh one, and a repeated name
// replaces the earlier upload.
void Operation::AddUpload(const std::string& name, FileUpload upload) {
  if (!variables.is_object()) variables = nlohmann::json::object();
  variables[name] = nullptr;
  uploads[name] = upload;
}

// ---------------------------------------------------------------------------------------------
// Answers

std::string transport::Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view transport::Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

namespace {

bool IsTokenChar(unsigned char c) {
  return c > 32 && c < 127 && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

/// The media type of a Content-Type value, lower case, without its parameters.
Result<std::string> MediaType(std::string_view value) {
  std::string_view type = transport::Trim(value.substr(0, value.find(';')));
  if (type.empty()) return Fail("no media type");
  auto slash = type.find('/');
  if (slash == std::string_view::npos) return Fail("expected slash after first token");
  auto valid = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, IsTokenChar);
  };
  if (!valid(type.substr(0, slash)) || !valid(type.substr(slash + 1))) {
    return Fail("expected token after slash");
  }
  return transport::Lower(type);
}

std::string Quote(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// The GraphQL error, if there is one, is wrapped rather than replaced, so the text reads "request
// failed with status 422 Unprocessable Entity: " followed by the server's messages.
Error HttpError(long status, std::string_view reason, const std::optional<Error>& graphql) {
  std::string text = fmt::format("request failed with status {} {}", status, reason);
  if (!graphql) return Error(text);
  return Wrapf(*graphql, "{}: {}", text);
}

// Fills in when the status line carried no phrase, as with HTTP/2, which does not transmit one.
std::string_view StandardReason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// The checks run in a fixed order: media type, JSON shape, decoding, then HTTP status and GraphQL
// errors. The decoder therefore may already have run when this returns a failure, and its output
// should be used only on success.
Status InterpretAnswer(long status, std::string_view reason,
                       const std::optional<std::string>& content_type, std::string_view body,
                       const DataDecoder& decode) {
  // A missing header counts as plain text and so takes the branch for answers that are not JSON. A
  // header that is present but blank fails in MediaType instead, whatever the status.
  const std::string header = content_type.value_or("text/plain");
  auto media = MediaType(header);
  if (!media)
    return Fail(Errorf("invalid Content-Type {}: {}", Quote(header), media.error().Message()));
  const bool ok = status >= 200 && status < 300;

  // A failing status is reported as such here, since error pages from proxies are often HTML. A
  // 2xx answer that is not JSON is itself the error.
  if (*media != "application/json") {
    if (ok)
      return Fail(Errorf("invalid Content-Type {}: expected application/json", Quote(header)));
    return Fail(HttpError(status, reason, std::nullopt));
  }

  auto document = json::Parse(body);
  if (!document)
    return Fail(Errorf("failed to decode response payload: {}", document.error().Message()));
  if (!document->is_object()) {
    return Fail(
        Errorf("failed to decode response payload: json: cannot unmarshal {} into the response",
               json::KindName(*document)));
  }
  std::vector<std::string> messages;
  json::ObjectReader reader(*document, "response");
  reader.Custom("data", [&](const json::Value& data) -> Status {
    if (data.is_null() || !decode) return {};
    return decode(data);
  });
  reader.Custom("errors", [&](const json::Value& errors) -> Status {
    if (errors.is_null()) return {};
    if (!errors.is_array()) {
      return Fail(Errorf("json: cannot unmarshal {} into field response.errors of type list",
                         json::KindName(errors)));
    }
    for (const auto& entry : errors) {
      std::string message;
      json::ObjectReader e(entry, "error");
      e.Field("message", message);
      if (auto s = e.Finish(); !s) return s;
      messages.push_back(std::string(kServerFailurePrefix) + message);
    }
    return {};
  });
  if (auto s = reader.Finish(); !s)
    return Fail(Errorf("failed to decode response payload: {}", s.error().Message()));

  std::optional<Error> graphql;
  if (!messages.empty()) graphql = Error(fmt::format("{}", fmt::join(messages, "\n")));
  // A status outside 2xx wins and carries any GraphQL messages along. A 200 with errors fails with
  // the messages alone, joined one per line; a 200 with an empty error list succeeds.
  if (!ok) return Fail(HttpError(status, reason, graphql));
  if (graphql) return Fail(*graphql);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Sending

namespace {

/// Credentials never travel unencrypted beyond this machine.
Status CheckTransportSecurity(const std::string& endpoint) {
  auto target = auth::SplitAddress(endpoint);
  if (!target) return Fail(Errorf("invalid endpoint {}", Quote(endpoint)));
  // Plain http passes only for a loopback host; a scheme other than http or https is refused even
  // there.
  const auto& [s, h] = *target;
  if (s == "https" || (s == "http" && IsLoopbackHost(h))) return {};
  return Fail(Errorf("refusing to send credentials over {} to {}", s, h));
}

/// The JSON text of the operation's query and variables.
Result<std::string> EncodePayload(const Operation& operation) {
  // dump throws on strings that are not valid UTF-8; catching it here turns bad input into an
  // ordinary failure.
  try {
    return nlohmann::json{{"query", operation.query}, {"variables", operation.variables}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("failed to encode request payload: {}", e.what()));
  }
}

std::vector<std::string> RequestHeaders(const HttpOptions& options, bool json_body) {
  std::vector<std::string> headers{"Accept: application/json"};
  if (options.bearer_token) headers.push_back("Authorization: Bearer " + *options.bearer_token);
  if (json_body) headers.push_back("Content-Type: application/json; charset=utf-8");
  headers.insert(headers.end(), options.headers.begin(), options.headers.end());
  return headers;
}

}  // namespace

std::string transport::UploadMap(const Operation& operation) {
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [field, upload] : operation.uploads) map[field] = {"variables." + field};
  return map.dump();
}

GraphQLClient::GraphQLClient(std::string endpoint, HttpOptions options)
    : endpoint_(std::move(endpoint)), options_(std::move(options)) {}

Status GraphQLClient::Execute(const Operation& operation, const DataDecoder& decode) const {
  auto payload = EncodePayload(operation);
  if (!payload) return Fail(payload.error());
  if (options_.bearer_token) {
    if (auto secure = CheckTransportSecurity(endpoint_); !secure) {
      return Fail(Wrapf(secure.error(), "failed to create HTTP request: {}"));
    }
  }
  auto answer =
      transport::Post(endpoint_, options_, RequestHeaders(options_, operation.uploads.empty()),
                      *payload, operation);
  if (!answer) return Fail(answer.error());
  std::string reason =
      answer->reason.empty() ? std::string(StandardReason(answer->status)) : answer->reason;
  return InterpretAnswer(answer->status, reason, answer->content_type, answer->body, decode);
}

}  // namespace qv::platform
