#include "appdev/package_cache.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <ranges>

#include "appdev/cache_files.h"
#include "common/build_settings.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/utf16.h"

namespace qv::appdev {
namespace {

using cache_files::Kind;
using cache_files::Moved;

// Hex digits of the content's digest in the name of its folder.
constexpr std::size_t kKeyDigits = 16;

// `name` ("/"-separated) below `folder`, with the system's separator.
std::string Join(const std::string& folder, std::string_view name) {
  auto path = PathFromUtf8(folder) / PathFromUtf8(name);
  path.make_preferred();
  return Utf8FromPath(path);
}

Result<std::string> Canonical(const std::string& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(PathFromUtf8(path), error);
  if (error) return Fail(Errorf("{}: {}", path, error.message()));
  return Utf8FromPath(canonical);
}

// A name stays inside the package folder: relative, without empty, "." or ".." parts, and
// without the characters that would make it something else on Windows (a drive, a second
// separator, a stream).
bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find_first_of("\\:") != std::string_view::npos) return false;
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

// The digest of the copy of `files` in `package`; nothing when one is missing or of another
// size.
std::optional<std::string> CopyDigest(const std::string& package,
                                      const std::vector<EmbeddedFile>& files) {
  Sha256 digest;
  for (const EmbeddedFile& file : files) {
    auto data = cache_files::ReadExactly(Join(package, file.name), file.data.size());
    if (!data) return std::nullopt;
    AddToDigest(digest, file.name, *data);
  }
  return digest.HexDigest();
}

// Whether `folder` holds the files of `digest`, and nothing anyone but us could have put there
// or changed: it and everything in it are ours and writable by nobody else, and none is a link.
bool Trusted(const std::string& folder, const std::vector<EmbeddedFile>& files,
             const std::string& digest) {
  const cache_files::Entry top = cache_files::Inspect(folder);
  if (top.kind != Kind::kFolder || !top.private_to_user) return false;
  std::vector<std::string> pending{folder};
  std::size_t seen = 0;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    auto names = cache_files::List(dir, kMaxCopyEntries - seen);
    if (!names) return false;
    seen += names->size();
    for (const std::string& name : *names) {
      const std::string path = Join(dir, name);
      const cache_files::Entry entry = cache_files::Inspect(path);
      if (!entry.private_to_user) return false;
      if (entry.kind == Kind::kFolder) {
        pending.push_back(path);
      } else if (entry.kind != Kind::kFile) {
        return false;
      }
    }
  }
  return CopyDigest(Join(folder, "quorvane"), files) == digest;
}

// Creates the folders of `path` that are missing, open to nobody else.
Status MakeFolders(const std::string& path) {
  std::filesystem::path prefix;
  for (const auto& part : PathFromUtf8(path)) {
    prefix /= part;
    // The root and a drive are there already.
    if (part == prefix.root_path() || part == prefix.root_name() ||
        part == prefix.root_directory()) {
      continue;
    }
    if (auto made = cache_files::MakeFolder(Utf8FromPath(prefix)); !made) {
      return Fail(made.error());
    }
  }
  if (cache_files::Inspect(path).kind != Kind::kFolder) {
    std::error_code error;
    const bool folder = std::filesystem::is_directory(PathFromUtf8(path), error);
    if (!folder) return Fail(Errorf("mkdir {}: not a folder", path));
  }
  return {};
}

// Unpacks `files` into the package folder "quorvane" of `folder`, a fresh private one.
Status Fill(const std::string& folder, const std::vector<EmbeddedFile>& files) {
  const std::string package = Join(folder, "quorvane");
  std::vector<std::string> made{package};
  if (auto created = cache_files::MakeFolder(package); !created || !*created) {
    return Fail(created ? Errorf("mkdir {}: already there", package) : created.error());
  }
  for (const EmbeddedFile& file : files) {
    if (!SafeName(file.name)) return Fail(Errorf("unsafe file name \"{}\"", file.name));
    // Folders of the name, outermost first.
    for (std::size_t slash = file.name.find('/'); slash != std::string_view::npos;
         slash = file.name.find('/', slash + 1)) {
      std::string dir = Join(package, file.name.substr(0, slash));
      auto created = cache_files::MakeFolder(dir);
      if (!created) return Fail(created.error());
      if (*created) made.push_back(dir);
    }
    if (auto written = cache_files::WriteNewFile(Join(package, file.name), file.data); !written) {
      return written;
    }
  }
  // Closed to writing, so that an interpreter does not leave byte code beside the sources:
  // what it would write depends on its umask, and could make the copy look changed.
  for (const std::string& dir : made | std::views::reverse) {
    if (auto closed = cache_files::CloseToWriting(dir); !closed) return closed;
  }
  return {};
}

// Puts the copy in `fresh` at `target`, unless a trusted copy got there first (`fresh` is then
// removed). What else is there is replaced in one step where the system can swap two folders,
// so that `target` never lacks a copy once one was there; elsewhere it is moved aside first.
Status Place(const std::string& fresh, const std::string& target, const std::string& parent,
             const std::vector<EmbeddedFile>& files, const std::string& digest) {
  for (int attempt = 0; attempt < kMaxPlaceAttempts; ++attempt) {
    auto renamed = cache_files::RenameNew(fresh, target);
    if (!renamed) return Fail(renamed.error());
    if (*renamed == Moved::kDone) return {};
    if (Trusted(target, files, digest)) {  // another session's copy
      cache_files::RemoveTree(fresh);
      return {};
    }
    auto exchanged = cache_files::Exchange(fresh, target);
    if (!exchanged) return Fail(exchanged.error());
    if (*exchanged == Moved::kDone) {
      cache_files::RemoveTree(fresh);  // now what was there
      return {};
    }
    if (*exchanged == Moved::kGone) continue;  // it went meanwhile
    // No exchange here: move it aside under a fresh name, then try again.
    auto aside = cache_files::MakePrivateFolder(parent, ".stale-");
    if (!aside) return Fail(aside.error());
    cache_files::RemoveTree(*aside);  // only the name is wanted: what is there may be a file
    auto moved = cache_files::RenameAside(target, *aside);
    cache_files::RemoveTree(*aside);
    if (!moved) return Fail(moved.error());
  }
  return Fail(Errorf("rename {} {}: the folder keeps changing", fresh, target));
}

// A copy in a new private folder below the first of `roots` that nobody else can change.
Result<PackageCopy> PrivateCopy(const std::vector<std::string>& roots,
                                const std::vector<EmbeddedFile>& files) {
  for (const std::string& root : roots) {
    auto made = cache_files::MakePrivateFolder(root, "quorvane-python-");
    if (!made) continue;
    auto temporary = std::make_shared<TemporaryFolder>(*made);
    auto folder = Canonical(*made);
    if (!folder || !cache_files::SafeChain(*folder)) continue;
    if (auto filled = Fill(*folder, files); !filled) return Fail(filled.error());
    return PackageCopy{.folder = *folder, .temporary = std::move(temporary)};
  }
  return Fail("no folder for a private copy that only this user can change");
}

}  // namespace

TemporaryFolder::~TemporaryFolder() { cache_files::RemoveTree(path_); }

Result<PackageCopy> UnpackPackage(const std::string& cache_root,
                                  const std::vector<EmbeddedFile>& files,
                                  const std::vector<std::string>& temporary_roots) {
  for (const EmbeddedFile& file : files) {
    if (!SafeName(file.name)) return Fail(Errorf("unsafe file name \"{}\"", file.name));
  }
  const std::string digest = DigestOf(files);
  const std::string copies = Join(cache_root, "python");
  if (auto made = MakeFolders(copies); !made) return Fail(made.error());
  auto parent = Canonical(copies);
  if (!parent) return Fail(parent.error());
  if (!cache_files::SafeChain(*parent)) {
    log::Debug("package cache open to others; using a private copy", {{"folder", *parent}});
    return PrivateCopy(temporary_roots, files);
  }
  // Named after the content, so that a changed package (a new build) gets a folder of its own.
  const std::string target =
      Join(*parent, fmt::format("{}-{}", kVersion, digest.substr(0, kKeyDigits)));
  if (Trusted(target, files, digest)) return PackageCopy{.folder = target};

  auto fresh = cache_files::MakePrivateFolder(*parent, ".unpack-");
  if (!fresh) return Fail(fresh.error());
  if (auto filled = Fill(*fresh, files); !filled) {
    cache_files::RemoveTree(*fresh);
    return Fail(filled.error());
  }
  if (auto placed = Place(*fresh, target, *parent, files, digest); !placed) {
    cache_files::RemoveTree(*fresh);
    return Fail(placed.error());
  }
  return PackageCopy{.folder = target};
}

}  // namespace qv::appdev
