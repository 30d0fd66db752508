#include "project/file_util.h"

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "common/utf16.h"

namespace qv::project::internal {
namespace {

// One read's share of a file read whole.
constexpr std::size_t kReadBlock = 64 * 1024;

}  // namespace

Error SystemError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Errorf("{} {}: {}", op, Utf8FromPath(path), std::strerror(errnum));
}

Error TooLargeError(const std::filesystem::path& path, std::size_t limit) {
  return Errorf("read {}: larger than {} bytes", Utf8FromPath(path), limit);
}

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit, int* errnum) {
  auto failed = [&](std::string_view op) {
    int e = errno;
    if (errnum != nullptr) *errnum = e;
    return Fail(SystemError(op, path, e));
  };
  UniqueFd fd(OpenForReading(path));
  if (!fd) return failed("open");
  std::string content;
  char buffer[kReadBlock];
  for (;;) {
    long n = ReadSome(fd.Get(), buffer, sizeof buffer);
    if (n < 0) return failed("read");
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - content.size()) {
      if (errnum != nullptr) *errnum = EFBIG;
      return Fail(TooLargeError(path, limit));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace qv::project::internal
