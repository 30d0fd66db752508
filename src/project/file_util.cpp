/*
 * Reads whole files through POSIX calls and turns a failed call into an Error that names the
 * operation, the path and the system's reason.
 */
#include "project/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace qv::project::internal {

Error SystemError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Errorf("{} {}: {}", op, path.native(), std::strerror(errnum));
}

Result<std::string> ReadFile(const std::filesystem::path& path, int* errnum) {
  auto failed = [&](std::string_view op) {
    // Save errno first: building the message below may overwrite it.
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
      // A signal interrupted the call before any data arrived, so reading again loses nothing.
      if (errno == EINTR) continue;
      return failed("read");
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace qv::project::internal
