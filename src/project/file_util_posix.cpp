/*
 * Wraps POSIX open, read, write and lstat so that callers get plain results and need not handle
 * interrupted reads, interrupted writes or partial writes themselves.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "project/file_util.h"

namespace qv::project::internal {

int OpenForReading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

long ReadSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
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
  // Only ENOENT gives false; another errno, such as EACCES, gives true with its code, since the
  // name may exist.
  return {errno != ENOENT, errno};
}

}  // namespace qv::project::internal
