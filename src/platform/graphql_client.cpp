#include "platform/graphql_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "auth/http_client.h"
#include "common/loopback.h"

namespace qv::platform {

// ---------------------------------------------------------------------------------------------
// Files

Result<File> File::Open(const std::string& name, int flags, unsigned mode) {
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errorf("open {}: {}", name, std::strerror(errno)));
  return File(name, fd);
}

File::File(File&& other) noexcept
    : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { (void)Close(); }

Status File::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(Errorf("close {}: {}", name_, std::strerror(errno)));
  return {};
}

void Operation::AddUpload(const std::string& name, FileUpload upload) {
  if (!variables.is_object()) variables = nlohmann::json::object();
  variables[name] = nullptr;
  uploads[name] = upload;
}

// ---------------------------------------------------------------------------------------------
// Answers

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsTokenChar(unsigned char c) {
  return c > 32 && c < 127 && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

/// The media type of a Content-Type value, lower case, without its parameters.
Result<std::string> MediaType(std::string_view value) {
  std::string_view type = Trim(value.substr(0, value.find(';')));
  if (type.empty()) return Fail("no media type");
  auto slash = type.find('/');
  if (slash == std::string_view::npos) return Fail("expected slash after first token");
  auto valid = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, IsTokenChar);
  };
  if (!valid(type.substr(0, slash)) || !valid(type.substr(slash + 1))) {
    return Fail("expected token after slash");
  }
  return Lower(type);
}

std::string Quote(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

Error HttpError(long status, std::string_view reason, const std::optional<Error>& graphql) {
  std::string text = fmt::format("request failed with status {} {}", status, reason);
  if (!graphql) return Error(text);
  return Wrapf(*graphql, "{}: {}", text);
}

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

Status InterpretAnswer(long status, std::string_view reason,
                       const std::optional<std::string>& content_type, std::string_view body,
                       const DataDecoder& decode) {
  const std::string header = content_type.value_or("text/plain");
  auto media = MediaType(header);
  if (!media)
    return Fail(Errorf("invalid Content-Type {}: {}", Quote(header), media.error().Message()));
  const bool ok = status >= 200 && status < 300;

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
  if (!ok) return Fail(HttpError(status, reason, graphql));
  if (graphql) return Fail(*graphql);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Sending

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

struct Exchange {
  explicit Exchange(CURL* c, const auth::TransferTimeouts& timeouts) : curl(c), stall(timeouts) {}
  CURL* curl;
  auth::StallWatch stall;
  long status = 0;
  std::string reason;
  std::optional<std::string> content_type;
  std::string body;
  bool too_large = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 100 answer, say) starts a new set of headers.
    exchange.content_type.reset();
    exchange.reason.clear();
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos)
      exchange.reason = std::string(Trim(line.substr(second + 1)));
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && Lower(Trim(line.substr(0, colon))) == "content-type") {
    exchange.content_type = std::string(Trim(line.substr(colon + 1)));
  }
  return line.size();
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (exchange.body.size() + n > GraphQLClient::kMaxResponseBytes) {
    exchange.too_large = true;
    return 0;  // aborts the transfer
  }
  exchange.body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& exchange = *static_cast<Exchange*>(user);
  return exchange.stall.Check(exchange.curl, received + sent) ? 1 : 0;
}

/// Streams one file part straight from its descriptor.
struct FileSource {
  int fd;
  off_t start;
  std::optional<Error> error;
};

std::size_t ReadFilePart(char* buffer, std::size_t size, std::size_t count, void* arg) {
  auto& source = *static_cast<FileSource*>(arg);
  for (;;) {
    ssize_t n = ::read(source.fd, buffer, size * count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    source.error = Error(std::strerror(errno));
    return CURL_READFUNC_ABORT;
  }
}

int SeekFilePart(void* arg, curl_off_t offset, int origin) {
  auto& source = *static_cast<FileSource*>(arg);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return ::lseek(source.fd, source.start + offset, SEEK_SET) < 0 ? CURL_SEEKFUNC_FAIL
                                                                 : CURL_SEEKFUNC_OK;
}

/// Credentials never travel unencrypted beyond this machine.
Status CheckTransportSecurity(const std::string& endpoint) {
  auto target = auth::SplitAddress(endpoint);
  if (!target) return Fail(Errorf("invalid endpoint {}", Quote(endpoint)));
  const auto& [s, h] = *target;
  if (s == "https" || (s == "http" && IsLoopbackHost(h))) return {};
  return Fail(Errorf("refusing to send credentials over {} to {}", s, h));
}

/// The JSON text of the operation's query and variables.
Result<std::string> EncodePayload(const Operation& operation) {
  try {
    return nlohmann::json{{"query", operation.query}, {"variables", operation.variables}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("failed to encode request payload: {}", e.what()));
  }
}

using CurlHeaders = std::unique_ptr<curl_slist, CurlDeleter>;

CurlHeaders RequestHeaders(const HttpOptions& options, bool json_body) {
  curl_slist* raw_headers = nullptr;
  auto add_header = [&](const std::string& h) {
    raw_headers = curl_slist_append(raw_headers, h.c_str());
  };
  add_header("Accept: application/json");
  // The server need not answer "100 Continue"; waiting for it would only delay large uploads.
  add_header("Expect:");
  if (options.bearer_token) add_header("Authorization: Bearer " + *options.bearer_token);
  if (json_body) add_header("Content-Type: application/json; charset=utf-8");
  for (const auto& h : options.headers) add_header(h);
  return CurlHeaders(raw_headers);
}

/// Where the request goes, how it travels and where its answer is collected.
void SetTransferOptions(CURL* c, const std::string& endpoint, const HttpOptions& options,
                        curl_slist* headers, Exchange& exchange, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (options.bearer_token || !options.use_environment_proxy)
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  auth::ApplyTimeouts(c, options.timeouts);
}

/// A multipart body and the file sources its parts read from; both must outlive the transfer.
/// `sources` follows the order of the operation's uploads.
struct MultipartBody {
  std::unique_ptr<curl_mime, CurlDeleter> mime;
  std::vector<std::unique_ptr<FileSource>> sources;
};

Status AddJsonPart(curl_mime* mime, const char* name, const std::string& body) {
  curl_mimepart* part = curl_mime_addpart(mime);
  if (!part || curl_mime_name(part, name) != CURLE_OK) {
    return Fail(Errorf("failed to create {} part: {}", name, "cannot add a form part"));
  }
  CURLcode rc = curl_mime_data(part, body.data(), body.size());
  if (rc == CURLE_OK) rc = curl_mime_type(part, "application/json");
  if (rc != CURLE_OK)
    return Fail(Errorf("failed to write {} part: {}", name, curl_easy_strerror(rc)));
  return {};
}

/// A part streamed from the upload's descriptor, from its current position; chunked when the
/// size cannot be known (not a regular file).
Status AddFilePart(MultipartBody& body, const std::string& field, const FileUpload& upload) {
  curl_mimepart* part = curl_mime_addpart(body.mime.get());
  CURLcode rc = part ? curl_mime_name(part, field.c_str()) : CURLE_OUT_OF_MEMORY;
  if (rc == CURLE_OK && !upload.filename.empty())
    rc = curl_mime_filename(part, upload.filename.c_str());
  if (rc == CURLE_OK && !upload.content_type.empty())
    rc = curl_mime_type(part, upload.content_type.c_str());
  if (rc != CURLE_OK)
    return Fail(
        Errorf("failed to create upload {} part: {}", Quote(field), curl_easy_strerror(rc)));
  off_t start = ::lseek(upload.fd, 0, SEEK_CUR);
  struct stat st {};
  curl_off_t size = -1;  // unknown: sent chunked
  if (start >= 0 && ::fstat(upload.fd, &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size - start;
  auto source =
      std::make_unique<FileSource>(FileSource{upload.fd, start < 0 ? 0 : start, std::nullopt});
  rc = curl_mime_data_cb(part, size, ReadFilePart, start < 0 ? nullptr : SeekFilePart, nullptr,
                         source.get());
  if (rc != CURLE_OK)
    return Fail(Errorf("failed to write upload {} part: {}", Quote(field), curl_easy_strerror(rc)));
  body.sources.push_back(std::move(source));
  return {};
}

/// The "operations" part, the "map" from form fields to variables, then one part per upload.
Status BuildMultipart(CURL* c, const std::string& payload, const Operation& operation,
                      MultipartBody& body) {
  body.mime.reset(curl_mime_init(c));
  if (auto s = AddJsonPart(body.mime.get(), "operations", payload); !s) return s;
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [field, upload] : operation.uploads) map[field] = {"variables." + field};
  if (auto s = AddJsonPart(body.mime.get(), "map", map.dump()); !s) return s;
  for (const auto& [field, upload] : operation.uploads) {
    if (auto s = AddFilePart(body, field, upload); !s) return s;
  }
  return {};
}

/// Why the transfer failed, most telling first: an upload that could not be read, an answer
/// too large to keep, then the transport's own error.
Status TransferOutcome(CURLcode rc, const char* errbuf, const Exchange& exchange,
                       const MultipartBody& body, const Operation& operation,
                       const auth::TransferTimeouts& timeouts) {
  for (std::size_t i = 0; i < body.sources.size(); ++i) {
    if (body.sources[i]->error) {
      auto it = std::next(operation.uploads.begin(), static_cast<std::ptrdiff_t>(i));
      return Fail(Errorf("failed to write upload {} part: {}", Quote(it->first),
                         body.sources[i]->error->Message()));
    }
  }
  if (exchange.too_large) {
    return Fail(Errorf("failed to decode response payload: answer larger than {} bytes",
                       GraphQLClient::kMaxResponseBytes));
  }
  if (auto timed_out = auth::TimeoutError(rc, exchange.stall, timeouts)) {
    return Fail(Wrapf(*timed_out, "HTTP request failed: {}"));
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(Trim(errbuf)) : curl_easy_strerror(rc);
    return Fail(Errorf("HTTP request failed: {}", detail));
  }
  return {};
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

GraphQLClient::GraphQLClient(std::string endpoint, HttpOptions options)
    : endpoint_(std::move(endpoint)), options_(std::move(options)) {
  static CurlGlobal global;
}

Status GraphQLClient::Execute(const Operation& operation, const DataDecoder& decode) const {
  auto payload = EncodePayload(operation);
  if (!payload) return Fail(payload.error());

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("failed to create HTTP request: cannot initialise libcurl");
  if (options_.bearer_token) {
    if (auto secure = CheckTransportSecurity(endpoint_); !secure) {
      return Fail(Wrapf(secure.error(), "failed to create HTTP request: {}"));
    }
  }
  CURL* c = curl.get();
  const bool multipart = !operation.uploads.empty();
  CurlHeaders headers = RequestHeaders(options_, !multipart);
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange exchange(c, options_.timeouts);
  SetTransferOptions(c, endpoint_, options_, headers.get(), exchange, errbuf);

  MultipartBody body;
  if (multipart) {
    if (auto s = BuildMultipart(c, *payload, operation, body); !s) return s;
    curl_easy_setopt(c, CURLOPT_MIMEPOST, body.mime.get());
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload->c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (auto s = TransferOutcome(rc, errbuf, exchange, body, operation, options_.timeouts); !s)
    return s;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &exchange.status);
  std::string reason =
      exchange.reason.empty() ? std::string(StandardReason(exchange.status)) : exchange.reason;
  return InterpretAnswer(exchange.status, reason, exchange.content_type, exchange.body, decode);
}

}  // namespace qv::platform
