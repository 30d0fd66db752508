#include <windows.h>
// clang-format off
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <limits>

#include "project/file_util.h"

namespace qv::project::internal {
namespace {

// The C runtime counts one read or write in an int.
constexpr std::size_t kMaxTransfer = std::numeric_limits<int>::max();

}  // namespace

int OpenForReading(const std::filesystem::path& path) {
  // The wide path: a narrow one would be read in the ANSI code page.
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

long ReadSome(int fd, char* buffer, std::size_t size) {
  const auto want = static_cast<unsigned>(std::min(size, kMaxTransfer));
  return ::_read(fd, buffer, want);
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto want = static_cast<unsigned>(std::min(bytes.size(), kMaxTransfer));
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
