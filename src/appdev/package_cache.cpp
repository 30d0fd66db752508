#include "appdev/package_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ranges>

#include "common/build_settings.h"
#include "common/log.h"
#include "common/sha256.h"

namespace qv::appdev {
namespace {

// Hex digits of the content's digest in the name of its folder.
constexpr std::size_t kKeyDigits = 16;

std::string ErrnoText(int err) { return std::strerror(err); }

// Ours, and nobody else may change it.
bool Private(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether nobody but us and root can change `folder` (absolute, without links) or swap it, or a
// folder above it, for another: each is ours or root's and writable by nobody else. Above
// `folder` a sticky folder (/tmp) may be writable by all: there nobody may move or remove what
// is not theirs.
bool SafeChain(const std::string& folder) {
  std::string path = folder;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid() && st.st_uid != 0) return false;
    const bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (open_to_others && (first || (st.st_mode & S_ISVTX) == 0)) return false;
    if (path == "/") return true;
    const auto slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

Result<std::string> Canonical(const std::string& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return Fail(Errorf("{}: {}", path, error.message()));
  return canonical.string();
}

// A name stays inside the package folder: relative, without empty, "." or ".." parts.
bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (auto part : std::views::split(name, '/')) {
    std::string_view p(part.begin(), part.end());
    if (p.empty() || p == "." || p == "..") return false;
  }
  return true;
}

void AddToDigest(Sha256& digest, std::string_view name, std::string_view data) {
  // Lengths first, so that no two lists of files give the same stream.
  digest.Update(std::to_string(name.size()) + ":" + std::to_string(data.size()) + ":");
  digest.Update(name);
  digest.Update(data);
}

std::string DigestOf(const std::vector<EmbeddedFile>& files) {
  Sha256 digest;
  for (const EmbeddedFile& file : files) AddToDigest(digest, file.name, file.data);
  return digest.HexDigest();
}

// The whole of a regular file (not a link) of exactly `size` bytes; nothing otherwise.
std::optional<std::string> ReadExactly(const std::string& path, std::size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> data;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == size) {
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = read(fd, text.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == size) data = std::move(text);
  }
  close(fd);
  return data;
}

// The digest of the copy of `files` in `package`; nothing when one is missing or of another
// size.
std::optional<std::string> CopyDigest(const std::string& package,
                                      const std::vector<EmbeddedFile>& files) {
  Sha256 digest;
  for (const EmbeddedFile& file : files) {
    auto data = ReadExactly(package + "/" + std::string(file.name), file.data.size());
    if (!data) return std::nullopt;
    AddToDigest(digest, file.name, *data);
  }
  return digest.HexDigest();
}

// Whether `folder` holds the files of `digest`, and nothing anyone but us could have put there
// or changed: it and everything in it are ours and writable by nobody else, and none is a link.
bool Trusted(const std::string& folder, const std::vector<EmbeddedFile>& files,
             const std::string& digest) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !Private(st)) return false;
  std::vector<std::string> pending{folder};
  int seen = 0;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    if (!listing) return false;
    while (const dirent* entry = readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > kMaxCopyEntries) return false;
      const std::string path = dir + "/" + std::string(name);
      struct stat est {};
      if (lstat(path.c_str(), &est) != 0 || !Private(est)) return false;
      if (S_ISDIR(est.st_mode)) {
        pending.push_back(path);
      } else if (!S_ISREG(est.st_mode)) {
        return false;
      }
    }
  }
  return CopyDigest(folder + "/quorvane", files) == digest;
}

// Creates the folders of `path` that are missing, open to nobody else.
Status MakeFolders(const std::string& path) {
  std::string prefix;
  for (auto part : std::views::split(std::string_view(path), '/')) {
    prefix += std::string_view(part.begin(), part.end());
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("mkdir {}: {}", prefix, ErrnoText(errno)));
    }
    prefix += '/';
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(Errorf("stat {}: {}", path, ErrnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("mkdir {}: {}", path, ErrnoText(ENOTDIR)));
  return {};
}

// A new folder below `parent`, ours alone, named `prefix` and a random suffix.
Result<std::string> MakePrivateFolder(const std::string& parent, std::string_view prefix) {
  std::string path = fmt::format("{}/{}XXXXXX", parent, prefix);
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
      int err = errno;
      close(fd);
      return Fail(Errorf("write {}: {}", path, ErrnoText(err)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) return Fail(Errorf("close {}: {}", path, ErrnoText(errno)));
  return {};
}

// Unpacks `files` into the package folder "quorvane" of `folder`, a fresh private one.
Status Fill(const std::string& folder, const std::vector<EmbeddedFile>& files) {
  const std::string package = folder + "/quorvane";
  std::vector<std::string> made{package};
  if (mkdir(package.c_str(), 0700) != 0) {
    return Fail(Errorf("mkdir {}: {}", package, ErrnoText(errno)));
  }
  for (const EmbeddedFile& file : files) {
    if (!SafeName(file.name)) return Fail(Errorf("unsafe file name \"{}\"", file.name));
    // Folders of the name, outermost first.
    for (std::size_t slash = file.name.find('/'); slash != std::string_view::npos;
         slash = file.name.find('/', slash + 1)) {
      std::string dir = package + "/" + std::string(file.name.substr(0, slash));
      if (mkdir(dir.c_str(), 0700) == 0) {
        made.push_back(dir);
      } else if (errno != EEXIST) {
        return Fail(Errorf("mkdir {}: {}", dir, ErrnoText(errno)));
      }
    }
    if (auto written = WriteNewFile(package + "/" + std::string(file.name), file.data); !written) {
      return written;
    }
  }
  // Closed to writing, so that an interpreter does not leave byte code beside the sources:
  // what it would write depends on its umask, and could make the copy look changed.
  for (const std::string& dir : made | std::views::reverse) {
    if (chmod(dir.c_str(), 0555) != 0) return Fail(Errorf("chmod {}: {}", dir, ErrnoText(errno)));
  }
  return {};
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  // Folders of a copy are read-only; open those that are ours so that their entries can go.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chmod(path.c_str(), 0700);
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path, ignored);
}

// Puts the copy in `fresh` at `target`, unless a trusted copy got there first (`fresh` is then
// removed). What else is there is replaced in one step, so that `target` never lacks a copy
// once one was there.
Status Place(const std::string& fresh, const std::string& target, const std::string& parent,
             const std::vector<EmbeddedFile>& files, const std::string& digest) {
  for (int attempt = 0; attempt < kMaxPlaceAttempts; ++attempt) {
    if (rename(fresh.c_str(), target.c_str()) == 0) return {};
    int err = errno;
    if (err != EEXIST && err != ENOTEMPTY && err != ENOTDIR && err != EISDIR) {
      return Fail(Errorf("rename {} {}: {}", fresh, target, ErrnoText(err)));
    }
    if (Trusted(target, files, digest)) {  // another session's copy
      RemoveTree(fresh);
      return {};
    }
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      RemoveTree(fresh);  // now what was there
      return {};
    }
    err = errno;
    if (err == ENOENT) continue;  // it went meanwhile
    if (err != EINVAL && err != ENOSYS) {
      return Fail(Errorf("rename {} {}: {}", fresh, target, ErrnoText(err)));
    }
    // A file system without the exchange: move it aside under a fresh name, then try again.
    auto aside = MakePrivateFolder(parent, ".stale-");
    if (!aside) return Fail(aside.error());
    rmdir(aside->c_str());  // only the name is wanted: what is there may be a file
    if (rename(target.c_str(), aside->c_str()) != 0 && errno != ENOENT) {
      err = errno;
      RemoveTree(*aside);
      return Fail(Errorf("rename {} {}: {}", target, *aside, ErrnoText(err)));
    }
    RemoveTree(*aside);
  }
  return Fail(Errorf("rename {} {}: the folder keeps changing", fresh, target));
}

// A copy in a new private folder below the first of `roots` that nobody else can change.
Result<PackageCopy> PrivateCopy(const std::vector<std::string>& roots,
                                const std::vector<EmbeddedFile>& files) {
  for (const std::string& root : roots) {
    auto made = MakePrivateFolder(root, "quorvane-python-");
    if (!made) continue;
    auto temporary = std::make_shared<TemporaryFolder>(*made);
    auto folder = Canonical(*made);
    if (!folder || !SafeChain(*folder)) continue;
    if (auto filled = Fill(*folder, files); !filled) return Fail(filled.error());
    return PackageCopy{.folder = *folder, .temporary = std::move(temporary)};
  }
  return Fail("no folder for a private copy that only this user can change");
}

}  // namespace

TemporaryFolder::~TemporaryFolder() { RemoveTree(path_); }

Result<PackageCopy> UnpackPackage(const std::string& cache_root,
                                  const std::vector<EmbeddedFile>& files,
                                  const std::vector<std::string>& temporary_roots) {
  for (const EmbeddedFile& file : files) {
    if (!SafeName(file.name)) return Fail(Errorf("unsafe file name \"{}\"", file.name));
  }
  const std::string digest = DigestOf(files);
  if (auto made = MakeFolders(cache_root + "/python"); !made) return Fail(made.error());
  auto parent = Canonical(cache_root + "/python");
  if (!parent) return Fail(parent.error());
  if (!SafeChain(*parent)) {
    log::Debug("package cache open to others; using a private copy", {{"folder", *parent}});
    return PrivateCopy(temporary_roots, files);
  }
  // Named after the content, so that a changed package (a new build) gets a folder of its own.
  const std::string target =
      fmt::format("{}/{}-{}", *parent, kVersion, digest.substr(0, kKeyDigits));
  if (Trusted(target, files, digest)) return PackageCopy{.folder = target};

  auto fresh = MakePrivateFolder(*parent, ".unpack-");
  if (!fresh) return Fail(fresh.error());
  if (auto filled = Fill(*fresh, files); !filled) {
    RemoveTree(*fresh);
    return Fail(filled.error());
  }
  if (auto placed = Place(*fresh, target, *parent, files, digest); !placed) {
    RemoveTree(*fresh);
    return Fail(placed.error());
  }
  return PackageCopy{.folder = target};
}

}  // namespace qv::appdev
