#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "project/file_util.h"

namespace qv::project::internal {

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit, int* errnum) {
  auto failed = [&](std::string_view op) {
    int e = errno;
    if (errnum != nullptr) *errnum = e;
    return Fail(SystemError(op, path, e));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed("open");
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read");
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - content.size()) {
      if (errnum != nullptr) *errnum = EFBIG;
      return Fail(TooLargeError(path, limit));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

NameLookup LookUpName(const std::filesystem::path& path) {
  struct stat st;
  // lstat: a link is itself, whatever it points at.
  if (::lstat(path.c_str(), &st) == 0) return {true, 0};
  return {errno != ENOENT, errno};
}

}  // namespace qv::project::internal
