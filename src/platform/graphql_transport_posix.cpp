// The platform's GraphQL requests on libcurl.
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "auth/curl_transfer.h"
#include "platform/graphql_transport.h"

namespace qv::platform::transport {

namespace {

std::string Quote(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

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
  return auth::CheckStall(exchange.stall, exchange.curl, received + sent) ? 1 : 0;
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

using CurlHeaders = std::unique_ptr<curl_slist, CurlDeleter>;

CurlHeaders RequestHeaders(const std::vector<std::string>& lines) {
  curl_slist* raw_headers = nullptr;
  for (const auto& h : lines) raw_headers = curl_slist_append(raw_headers, h.c_str());
  // The server need not answer "100 Continue"; waiting for it would only delay large uploads.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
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
  if (auto s = AddJsonPart(body.mime.get(), "map", UploadMap(operation)); !s) return s;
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

}  // namespace

Result<Answer> Post(const std::string& endpoint, const HttpOptions& options,
                    const std::vector<std::string>& headers, const std::string& payload,
                    const Operation& operation) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("failed to create HTTP request: cannot initialise libcurl");
  CURL* c = curl.get();
  CurlHeaders header_list = RequestHeaders(headers);
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange exchange(c, options.timeouts);
  SetTransferOptions(c, endpoint, options, header_list.get(), exchange, errbuf);

  MultipartBody body;
  if (!operation.uploads.empty()) {
    if (auto s = BuildMultipart(c, payload, operation, body); !s) return Fail(s.error());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, body.mime.get());
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (auto s = TransferOutcome(rc, errbuf, exchange, body, operation, options.timeouts); !s)
    return Fail(s.error());
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &exchange.status);
  return Answer{exchange.status, exchange.reason, exchange.content_type, std::move(exchange.body)};
}

}  // namespace qv::platform::transport
