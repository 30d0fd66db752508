/*
 * Keeps temporary data in a file that has no name by the time Create returns, so the descriptor
 * alone keeps its storage alive. Reads and writes carry their own offsets and loop until the whole
 * range is done, leaving the shared file position alone.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/temp_file.h"
#include "common/utf16.h"

namespace qv {

Result<TempFile> TempFile::Create(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return TempFile(fd);
  // Not every file system has O_TMPFILE.
  std::string templ = (dir / "qv-tmp-XXXXXX").native();
  // Replaces the X's in `templ` itself, so the unlink below removes the name really created.
  fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    return Fail(
        Errorf("creating temporary file in {}: {}", Utf8FromPath(dir), std::strerror(errno)));
  }
  ::unlink(templ.c_str());
  return TempFile(fd);
}

void TempFile::Close() {
  // The handle is cleared as it is closed, so a second Close does nothing.
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

Status TempFile::WriteAt(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n =
        ::pwrite(static_cast<int>(handle_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      // A signal arrived before anything was written: the same range is tried again.
      if (errno == EINTR) continue;
      return Fail(Errorf("writing temporary file: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status TempFile::ReadAt(std::uint64_t offset, std::span<char> out) const {
  while (!out.empty()) {
    ssize_t n =
        ::pread(static_cast<int>(handle_), out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Fail(
          Errorf("reading temporary file: {}", n == 0 ? "short file" : std::strerror(errno)));
    }
    // After 60 of 100 bytes, the next read wants 40 at offset + 60.
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace qv
