#include <windows.h>
// clang-format off
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <cerrno>
#include <limits>

#include "common/unique_fd.h"
#include "project/file_util.h"

namespace qv::project::internal {

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit, int* errnum) {
  auto failed = [&](std::string_view op) {
    int e = errno;
    if (errnum != nullptr) *errnum = e;
    return Fail(SystemError(op, path, e));
  };
  // The wide path: a narrow one would be read in the ANSI code page.
  UniqueFd fd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd) return failed("open");
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    int n = ::_read(fd.Get(), buffer, sizeof buffer);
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

int WriteAll(int fd, std::string_view bytes) {
  constexpr std::size_t kMaxWrite = std::numeric_limits<int>::max();
  while (!bytes.empty()) {
    const auto want = static_cast<unsigned>(std::min(bytes.size(), kMaxWrite));
    int n = ::_write(fd, bytes.data(), want);
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

NameLookup LookUpName(const std::filesystem::path& path) {
  // The attributes of the name itself: a link or junction is not followed.
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return {true, 0};
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {false, ENOENT};
  return {true, error == ERROR_ACCESS_DENIED ? EACCES : EIO};
}

}  // namespace qv::project::internal
