// The platform's GraphQL requests on WinHTTP. The multipart body is framed here and each file
// part streamed from its descriptor, so that no file is held in memory.
#include <fmt/format.h>
#include <io.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "auth/winhttp_exchange.h"
#include "common/random_bytes.h"
#include "platform/graphql_transport.h"

namespace qv::platform::transport {

namespace {

/// Bytes read from an upload at a time.
constexpr std::size_t kUploadChunkBytes = 64 * 1024;

std::string Quote(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

Error Failed(const Error& cause) { return Errorf("HTTP request failed: {}", cause.Message()); }

// As libcurl writes a name into a part's header: quotes and line breaks escaped.
std::string HeaderValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> Boundary() {
  std::array<unsigned char, 12> bytes{};
  if (!FillRandomBytes(bytes)) return Fail("cannot make a multipart boundary");
  std::string out(24, '-');
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string PartHead(const std::string& boundary, const std::string& name,
                     const std::string& filename, const std::string& content_type) {
  std::string head = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary,
                                 HeaderValue(name));
  if (!filename.empty()) head += fmt::format("; filename=\"{}\"", HeaderValue(filename));
  head += "\r\n";
  if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
  return head + "\r\n";
}

/// A file part: its head, its descriptor from its current position, and its size when known
/// (a regular file).
struct FilePart {
  std::string field;
  std::string head;
  int fd = -1;
  std::optional<std::uint64_t> size;
};

Result<Answer> ReadAnswer(auth::winhttp::Exchange& exchange) {
  if (auto received = exchange.Receive(); !received) return Fail(Failed(received.error()));
  Answer answer;
  answer.status = exchange.StatusCode();
  answer.reason = exchange.Reason();
  answer.content_type = exchange.Header(WINHTTP_QUERY_CONTENT_TYPE);
  std::string buffer(kUploadChunkBytes, '\0');
  for (;;) {
    auto n = exchange.Read(buffer.data(), buffer.size());
    if (!n) return Fail(Failed(n.error()));
    if (*n == 0) break;
    if (answer.body.size() + *n > GraphQLClient::kMaxResponseBytes) {
      return Fail(Errorf("failed to decode response payload: answer larger than {} bytes",
                         GraphQLClient::kMaxResponseBytes));
    }
    answer.body.append(buffer.data(), *n);
  }
  return answer;
}

Status StreamFile(auth::winhttp::Exchange& exchange, const FilePart& part) {
  std::string buffer(kUploadChunkBytes, '\0');
  std::uint64_t sent = 0;
  for (;;) {
    int n = ::_read(part.fd, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      return Fail(
          Errorf("failed to write upload {} part: {}", Quote(part.field), std::strerror(errno)));
    }
    if (n == 0) break;
    if (part.size && sent + static_cast<std::uint64_t>(n) > *part.size) {
      n = static_cast<int>(*part.size - sent);  // grew meanwhile: the length is already sent
    }
    if (auto s = exchange.Write(std::string_view(buffer.data(), n)); !s)
      return Fail(Failed(s.error()));
    sent += static_cast<std::uint64_t>(n);
    if (part.size && sent == *part.size) break;
  }
  if (part.size && sent < *part.size) {
    return Fail(Errorf("failed to write upload {} part: the file shrank while it was sent",
                       Quote(part.field)));
  }
  return {};
}

}  // namespace

Result<Answer> Post(const std::string& endpoint, const HttpOptions& options,
                    const std::vector<std::string>& headers, const std::string& payload,
                    const Operation& operation) {
  if (!options.ca_file.empty()) {
    return Fail(
        Failed(Error("an extra certificate file to trust is not supported on this system")));
  }
  auth::winhttp::ExchangeOptions settings{
      .use_environment_proxy = options.use_environment_proxy && !options.bearer_token,
      .timeouts = options.timeouts,
      .decompress = true,
  };
  auto exchange = auth::winhttp::Exchange::Open(endpoint, settings);
  if (!exchange) return Fail(Failed(exchange.error()));

  if (operation.uploads.empty()) {
    if (auto s = (*exchange)->Send(headers, payload.size(), payload); !s)
      return Fail(Failed(s.error()));
    return ReadAnswer(**exchange);
  }

  auto boundary = Boundary();
  if (!boundary)
    return Fail(Errorf("failed to create HTTP request: {}", boundary.error().Message()));
  std::string opening = PartHead(*boundary, "operations", "", "application/json") + payload +
                        "\r\n" + PartHead(*boundary, "map", "", "application/json") +
                        UploadMap(operation) + "\r\n";
  std::vector<FilePart> parts;
  std::optional<std::uint64_t> total = opening.size();
  for (const auto& [field, upload] : operation.uploads) {
    FilePart part{field, PartHead(*boundary, field, upload.filename, upload.content_type),
                  upload.fd, std::nullopt};
    const __int64 start = ::_lseeki64(upload.fd, 0, SEEK_CUR);
    struct _stati64 st {};
    if (start >= 0 && ::_fstati64(upload.fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG &&
        st.st_size >= start) {
      part.size = static_cast<std::uint64_t>(st.st_size - start);
    }
    // Unknown sizes are sent chunked, as libcurl does.
    if (total && part.size) {
      *total += part.head.size() + *part.size + 2;
    } else {
      total.reset();
    }
    parts.push_back(std::move(part));
  }
  const std::string closing = fmt::format("--{}--\r\n", *boundary);
  if (total) *total += closing.size();

  std::vector<std::string> all = headers;
  all.push_back("Content-Type: multipart/form-data; boundary=" + *boundary);
  auto& e = **exchange;
  if (auto s = e.Send(all, total, opening); !s) return Fail(Failed(s.error()));
  for (const FilePart& part : parts) {
    if (auto s = e.Write(part.head); !s) return Fail(Failed(s.error()));
    if (auto s = StreamFile(e, part); !s) return Fail(s.error());
    if (auto s = e.Write("\r\n"); !s) return Fail(Failed(s.error()));
  }
  if (auto s = e.Write(closing); !s) return Fail(Failed(s.error()));
  return ReadAnswer(e);
}

}  // namespace qv::platform::transport
