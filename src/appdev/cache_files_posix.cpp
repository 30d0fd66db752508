/*
 * Carries out the file steps of the package cache with POSIX calls, taking symbolic links as
 * entries of their own. Entries are examined by owner and mode bits, folders and files are created
 * so that an existing entry is never reused, and renames put a finished folder in place, swap it
 * or move it away. Expected outcomes come back as values, while other system errors become text
 * built from errno. Nothing is kept between calls, so the order of steps is the caller's.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "appdev/cache_files.h"

namespace qv::appdev::cache_files {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Ours, and nobody else may change it.
bool Private(const struct stat& st) {
  // Mode 0755 passes and 0775 does not, since the group could write.
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Entry Inspect(const std::string& path) {
  struct stat st {};
  // Any lstat failure, not just a missing entry, yields the default Entry: kMissing and not
  // private.
  if (lstat(path.c_str(), &st) != 0) return {};
  const Kind kind = S_ISDIR(st.st_mode)   ? Kind::kFolder
                    : S_ISREG(st.st_mode) ? Kind::kFile
                                          : Kind::kOther;
  return {.kind = kind, .private_to_user = Private(st)};
}

// Above `folder` a sticky folder (/tmp) may be writable by all: there nobody may move or remove
// what is not theirs.
bool SafeChain(const std::string& folder) {
  // Needs an absolute path, because the walk succeeds only on reaching "/".
  std::string path = folder;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid() && st.st_uid != 0) return false;
    const bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // The sticky bit excuses only folders above the first. For /tmp/c with /tmp at mode 1777, /tmp
    // passes, but /tmp/c itself must not be writable by group or others.
    if (open_to_others && (first || (st.st_mode & S_ISVTX) == 0)) return false;
    if (path == "/") return true;
    const auto slash = path.rfind('/');
    // "/home/u" becomes "/home"; there the slash is at 0, and an empty prefix would name nothing,
    // so "/" is set.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

std::optional<std::vector<std::string>> List(const std::string& folder, std::size_t max) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
  if (!listing) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Checked before adding, so exactly `max` names are still returned and one more gives nothing.
    if (names.size() == max) return std::nullopt;
    names.emplace_back(name);
  }
  return names;
}

std::optional<std::string> ReadExactly(const std::string& path, std::size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> data;
  struct stat st {};
  // Asked of the open descriptor, so the file checked is the one read even if the path is renamed
  // meanwhile.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == size) {
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = read(fd, text.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      // An end before `size` bytes, as when the file shrinks after the check, leaves `data` empty.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == size) data = std::move(text);
  }
  close(fd);
  return data;
}

Result<bool> MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return Fail(Errorf("mkdir {}: {}", path, ErrnoText(errno)));
}

Result<std::string> MakePrivateFolder(const std::string& parent, std::string_view prefix) {
  std::string path = fmt::format("{}/{}XXXXXX", parent, prefix);
  // mkdtemp writes the chosen suffix over the X's in `path` itself and makes the folder with mode
  // 0700.
  if (mkdtemp(path.data()) == nullptr) return Fail(Errorf("mkdir {}: {}", path, ErrnoText(errno)));
  return path;
}

Status WriteNewFile(const std::string& path, std::string_view data) {
  // Read-only: a copy is never edited in place.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int err = errno;
      close(fd);
      return Fail(Errorf("write {}: {}", path, ErrnoText(err)));
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) return Fail(Errorf("close {}: {}", path, ErrnoText(errno)));
  return {};
}

Status CloseToWriting(const std::string& folder) {
  // Without write permission on the folder, even its owner cannot add, remove or rename entries
  // until RemoveTree restores 0700.
  if (chmod(folder.c_str(), 0555) != 0) {
    return Fail(Errorf("chmod {}: {}", folder, ErrnoText(errno)));
  }
  return {};
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  // Folders of a copy are read-only; open those that are ours so that their entries can go.
  struct stat st {};
  // chmod follows links, so lstat first makes sure that this is a real folder.
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chmod(path.c_str(), 0700);
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      chmod(it->path().c_str(), 0700);
    }
  }
  // Removal is best effort: errors are dropped and what could not go stays.
  std::filesystem::remove_all(path, ignored);
}

Result<Moved> RenameNew(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return Moved::kDone;
  const int err = errno;
  if (err == EEXIST || err == ENOTEMPTY || err == ENOTDIR || err == EISDIR) return Moved::kOccupied;
  return Fail(Errorf("rename {} {}: {}", from, to, ErrnoText(err)));
}

Result<Moved> Exchange(const std::string& from, const std::string& to) {
  // Both names exist throughout the swap, so a reader of `to` finds either the old or the new
  // entry.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    return Moved::kDone;
  }
  const int err = errno;
  if (err == ENOENT) return Moved::kGone;
  // EINVAL comes from a file system without the exchange flag, ENOSYS from a kernel without the
  // call.
  if (err == EINVAL || err == ENOSYS) return Moved::kUnsupported;
  return Fail(Errorf("rename {} {}: {}", from, to, ErrnoText(err)));
}

Result<Moved> RenameAside(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return Moved::kDone;
  const int err = errno;
  if (err == ENOENT) return Moved::kGone;
  return Fail(Errorf("rename {} {}: {}", from, to, ErrnoText(err)));
}

}  // namespace qv::appdev::cache_files
