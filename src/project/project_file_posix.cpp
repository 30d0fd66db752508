/*
 * Creates, opens, reads and rewrites project files through POSIX descriptors. CreateNew and
 * OpenInPlace are the two ways to get a usable object: each hands over its descriptor and path
 * only after its checks pass. Size, ReadAll, Write and Truncate then work on that descriptor and
 * use the path just for error texts. They dereference the state unchecked, so they must not be
 * called on a default-constructed or moved-from object.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "project/project_file.h"

namespace qv::project {

namespace {

// With a mask of 022 a new file gets 0644.
constexpr mode_t kNewFileMode = 0666;  // before the process's permission mask

// O_NOFOLLOW: a link in the file's own name is refused (ELOOP), not followed. O_NONBLOCK keeps a
// named pipe from blocking the open; it changes nothing for regular files.
constexpr int kInPlaceFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

Error SystemError(std::string_view op, const std::string& path, int errnum) {
  return Errorf("{} {}: {}", op, path, std::strerror(errnum));
}

}  // namespace

struct ProjectFile::State {
  UniqueFd fd;
};

// Defined here, where State is complete, because unique_ptr needs the full type to destroy it.
ProjectFile::ProjectFile() = default;
ProjectFile::ProjectFile(ProjectFile&&) noexcept = default;
ProjectFile& ProjectFile::operator=(ProjectFile&&) noexcept = default;
ProjectFile::~ProjectFile() = default;

Result<bool> ProjectFile::NameTaken(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return true;
  if (errno != ENOENT) return Fail(SystemError("stat", path, errno));
  return false;
}

Status ProjectFile::CreateIfMissing(const std::string& path) {
  auto taken = NameTaken(path);
  if (!taken) return Fail(taken.error());
  if (*taken) return {};
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kNewFileMode));
  if (!fd) return Fail(SystemError("open", path, errno));
  return {};
}

Result<ProjectFile> ProjectFile::CreateNew(const std::string& path) {
  // O_EXCL: a file (or dangling link) that appeared meanwhile is never written through.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!fd) return Fail(SystemError("open", path, errno));
  ProjectFile file;
  file.state_ = std::make_unique<State>();
  file.state_->fd = std::move(fd);
  file.path_ = path;
  return file;
}

Result<std::optional<ProjectFile>> ProjectFile::OpenInPlace(const std::string& path, Mode mode) {
  // Only kReadAppend gives a descriptor that ReadAll can use. O_APPEND moves each write to the
  // end, wherever reading has stopped.
  const int flags = mode == Mode::kAppend       ? O_WRONLY | O_APPEND
                    : mode == Mode::kReadAppend ? O_RDWR | O_APPEND
                                                : O_WRONLY | O_CREAT;
  UniqueFd fd(::open(path.c_str(), flags | kInPlaceFlags, kNewFileMode));
  if (!fd && errno == ELOOP) return std::optional<ProjectFile>();
  if (!fd) return Fail(SystemError("open", path, errno));
  struct stat status {};
  // Examines the open descriptor, not the path, so the file checked is the one later written even
  // if the name changes meanwhile.
  if (::fstat(fd.Get(), &status) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISREG(status.st_mode)) return Fail(Errorf("open {}: not a regular file", path));
  ProjectFile file;
  file.state_ = std::make_unique<State>();
  file.state_->fd = std::move(fd);
  file.path_ = path;
  return std::optional<ProjectFile>(std::move(file));
}

Result<std::uint64_t> ProjectFile::Size() const {
  struct stat status {};
  if (::fstat(state_->fd.Get(), &status) != 0) return Fail(SystemError("stat", path_, errno));
  return static_cast<std::uint64_t>(status.st_size);
}

Result<std::string> ProjectFile::ReadAll(std::size_t limit) {
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(state_->fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", path_, errno));
    if (n == 0) return content;
    // Tested before appending, so content never exceeds the limit; exactly `limit` bytes pass.
    // With a limit of 10000, reads of 8192 and 2000 bytes fail at 10192.
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      return Fail(Errorf("read {}: larger than {} bytes", path_, limit));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Status ProjectFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(state_->fd.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path_, errno));
    }
    // One write may take only part of the data; the loop sends the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status ProjectFile::Truncate() {
  // ftruncate leaves the file position alone. Without the seek, a kWrite file that had 10 bytes
  // written would next be written at offset 10, after a gap of zero bytes.
  if (::ftruncate(state_->fd.Get(), 0) != 0 || ::lseek(state_->fd.Get(), 0, SEEK_SET) < 0) {
    return Fail(SystemError("write", path_, errno));
  }
  return {};
}

}  // namespace qv::project
