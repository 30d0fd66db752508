/*
 * Opens, reopens and measures the upload archive through POSIX calls, with the open flags carrying
 * the rules about existing names and links.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands/archive_file.h"

namespace qv::cli::archive_file {
namespace {

// A mask of 022 leaves 0644.
constexpr unsigned kArchiveMode = 0666;  // before the process's permission mask

}  // namespace

Result<platform::File> Create(const std::string& name) {
  return platform::File::Open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kArchiveMode);
}

Result<platform::File> Reopen(const std::string& name) {
  // Without O_CREAT a missing file is an error, and the mode goes unused.
  return platform::File::Open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, kArchiveMode);
}

std::optional<std::uint64_t> Size(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::optional<std::uint64_t> Position(int fd) {
  // Moving by 0 from the current place changes nothing and returns the offset.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

}  // namespace qv::cli::archive_file
