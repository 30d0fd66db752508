/*
 * Walks a folder tree by descriptor rather than by path. OpenRoot resolves the one full path;
 * below it, lookups and opens pass a bare name to the *at calls, relative to the descriptor of the
 * folder already held. Adopt turns a folder's descriptor into the stream that List reads and that
 * also serves as the base for those calls. Since an entry can change between Look and an open, the
 * opens check its kind again. `rel` is used for error messages, not to find anything.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"
#include "project/file_util.h"
#include "project/project_folder.h"

namespace qv::project::internal {

struct OpenedFile::State {
  UniqueFd fd;
};

// The stream owns the descriptor, and closedir closes both. Fd() only lends it: callers must not
// close it, and it needs a stream that Adopt has set.
struct OpenedFolder::State {
  std::unique_ptr<DIR, int (*)(DIR*)> dir{nullptr, ::closedir};
  int Fd() const { return ::dirfd(dir.get()); }
};

namespace {

// Pipes, sockets and devices match no branch and keep the default kOther. `mode` keeps the type
// bits with the permissions, as in 0100644 for a regular file.
NodeInfo InfoOf(const struct stat& st) {
  NodeInfo info;
  info.mode = static_cast<std::uint32_t>(st.st_mode);
  info.mtime = st.st_mtime;
  if (S_ISDIR(st.st_mode)) {
    info.kind = NodeKind::kFolder;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = NodeKind::kFile;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = NodeKind::kLink;
  }
  // st_size of a folder depends on the file system, so it stays 0.
  if (info.kind == NodeKind::kFile || info.kind == NodeKind::kLink) {
    info.size = static_cast<std::uint64_t>(st.st_size);
  }
  return info;
}

// Takes `fd` (a folder) over as a listing stream.
Status Adopt(UniqueFd fd, const std::string& rel, std::unique_ptr<OpenedFolder::State>& state,
             NodeInfo& info) {
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(SystemError("stat", rel, errno));
  info = InfoOf(st);
  // fdopendir takes the descriptor over only on success. On failure `fd` still owns and closes it;
  // without the release after success it would be closed twice.
  state->dir.reset(::fdopendir(fd.Get()));
  if (!state->dir) return Fail(SystemError("open", rel, errno));
  fd.Release();  // the folder stream owns it now
  return {};
}

}  // namespace

// Defaulted here rather than in the header, because unique_ptr can destroy a State only where the
// type is complete.
OpenedFile::OpenedFile() = default;
OpenedFile::OpenedFile(OpenedFile&&) noexcept = default;
OpenedFile& OpenedFile::operator=(OpenedFile&&) noexcept = default;
OpenedFile::~OpenedFile() = default;

// Retries when a signal interrupts the read. A count below the buffer size is not the end; only 0
// is, given a buffer that is not empty.
Result<std::size_t> OpenedFile::Read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(state_->fd.Get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(SystemError("read", rel_, errno));
  }
}

OpenedFolder::OpenedFolder() = default;
OpenedFolder::OpenedFolder(OpenedFolder&&) noexcept = default;
OpenedFolder& OpenedFolder::operator=(OpenedFolder&&) noexcept = default;
OpenedFolder::~OpenedFolder() = default;

Result<OpenedFolder> OpenedFolder::OpenRoot(const std::filesystem::path& root) {
  // No O_NOFOLLOW, unlike in OpenFolder, as the root may be a link. O_DIRECTORY makes the open
  // itself fail on anything but a folder.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open", root, errno));
  OpenedFolder folder;
  folder.state_ = std::make_unique<State>();
  if (auto adopted = Adopt(std::move(fd), root.native(), folder.state_, folder.info_); !adopted) {
    return Fail(adopted.error());
  }
  return folder;
}

// Reads the stream to its end without rewinding, so call it once per opened folder.
Result<std::vector<std::string>> OpenedFolder::List(const std::string& rel) {
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(state_->dir.get())) {
    std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because storing the name may have set it.
    errno = 0;
  }
  if (errno != 0) return Fail(SystemError("readdir", rel, errno));
  // Strings compare as unsigned bytes whatever the locale: "B" (0x42) sorts before "a" (0x61).
  std::sort(names.begin(), names.end());
  return names;
}

Result<NodeInfo> OpenedFolder::Look(const std::string& name, const std::string& rel) const {
  struct stat st;
  if (::fstatat(state_->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SystemError("lstat", rel, errno));
  }
  return InfoOf(st);
}

// `name` must be a single component: O_NOFOLLOW guards only the last one, so in "a/b" a link at
// "a" would be followed.
Result<OpenedFolder> OpenedFolder::OpenFolder(const std::string& name,
                                              const std::string& rel) const {
  // O_NOFOLLOW: a folder replaced by a link since it was looked at is refused, not followed.
  UniqueFd fd(
      ::openat(state_->Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open", rel, errno));
  OpenedFolder folder;
  folder.state_ = std::make_unique<State>();
  if (auto adopted = Adopt(std::move(fd), rel, folder.state_, folder.info_); !adopted) {
    return Fail(adopted.error());
  }
  return folder;
}

Result<OpenedFile> OpenedFolder::OpenFile(const std::string& name, const std::string& rel) const {
  // O_NONBLOCK: a file swapped for a named pipe since it was looked at must not block the
  // open; it is refused below.
  UniqueFd fd(::openat(state_->Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open", rel, errno));
  struct stat st;
  // Queries the descriptor, not the name, so the kind checked and the info stored belong to the
  // very file that will be read.
  if (::fstat(fd.Get(), &st) != 0) return Fail(SystemError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: no longer a regular file", rel));
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  OpenedFile file;
  file.state_ = std::make_unique<OpenedFile::State>();
  file.state_->fd = std::move(fd);
  file.info_ = InfoOf(st);
  file.rel_ = rel;
  return file;
}

Result<std::string> OpenedFolder::ReadLink(const std::string& name, const NodeInfo& info,
                                           const std::string& rel) const {
  // For a link of size 5 the buffer has 6 bytes; readlinkat returns 5 and adds no terminator, so
  // the string is cut to that count.
  std::string target(static_cast<size_t>(info.size) + 1, '\0');
  ssize_t n = ::readlinkat(state_->Fd(), name.c_str(), target.data(), target.size());
  if (n < 0) return Fail(SystemError("readlink", rel, errno));
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace qv::project::internal
