#include "appdev/package_cache.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ranges>

#include "appdev/cache_files.h"
#include "common/build_settings.h"
#include "common/log.h"
#include "common/utf16.h"

namespace qv::appdev {
namespace {

using cache_files::Kind;
using cache_files::Moved;

// 64-bit FNV-1a, for the name of a copy's folder.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325;
constexpr std::uint64_t kFnvPrime = 0x100000001b3;
// Where an interpreter writes the byte code of the modules of a folder.
constexpr std::string_view kByteCodeFolder = "__pycache__";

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

// The name of a copy's folder: a hash of the files' names, sizes and build-time digests (their
// ETags), so that a start hashes no content. It only tells copies apart; whether a copy holds
// the files is found by comparing their bytes.
std::string KeyOf(const std::vector<EmbeddedFile>& files) {
  std::uint64_t hash = kFnvOffset;
  auto add = [&hash](std::string_view part) {
    for (unsigned char c : part) hash = (hash ^ c) * kFnvPrime;
    hash = (hash ^ 0xff) * kFnvPrime;  // a byte no part holds: "ab"+"c" differs from "a"+"bc"
  };
  for (const EmbeddedFile& file : files) {
    add(file.name);
    add(std::to_string(file.data.size()));
    add(file.etag);
  }
  return fmt::format("{:016x}", hash);
}

// Whether the copy of `files` in `package` holds exactly their bytes.
bool SameFiles(const std::string& package, const std::vector<EmbeddedFile>& files) {
  for (const EmbeddedFile& file : files) {
    auto data = cache_files::ReadExactly(Join(package, file.name), file.data.size());
    if (!data || *data != file.data) return false;
  }
  return true;
}

// Whether `folder` holds `files`, and nothing anyone but us could have put there
// or changed: it and everything in it are ours and writable by nobody else, and none is a link.
bool Trusted(const std::string& folder, const std::vector<EmbeddedFile>& files) {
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
  return SameFiles(Join(folder, "quorvane"), files);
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
  // Closed to writing but for a byte-code folder each, made here open to nobody else: one an
  // interpreter made would follow its umask and could make the copy look changed, and without
  // one every interpreter would compile the package anew at each start. The byte code written
  // there takes the modes of its read-only sources, writable by the user alone.
  for (const std::string& dir : made | std::views::reverse) {
    if (auto created = cache_files::MakeFolder(Join(dir, kByteCodeFolder)); !created) {
      return Fail(created.error());
    }
    if (auto closed = cache_files::CloseToWriting(dir); !closed) return closed;
  }
  return {};
}

// Puts the copy in `fresh` at `target`, unless a trusted copy got there first (`fresh` is then
// removed). What else is there is replaced in one step where the system can swap two folders,
// so that `target` never lacks a copy once one was there; elsewhere it is moved aside first.
Status Place(const std::string& fresh, const std::string& target, const std::string& parent,
             const std::vector<EmbeddedFile>& files) {
  for (int attempt = 0; attempt < kMaxPlaceAttempts; ++attempt) {
    auto renamed = cache_files::RenameNew(fresh, target);
    if (!renamed) return Fail(renamed.error());
    if (*renamed == Moved::kDone) return {};
    if (Trusted(target, files)) {  // another session's copy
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
  const std::string copies = Join(cache_root, "python");
  if (auto made = MakeFolders(copies); !made) return Fail(made.error());
  auto parent = Canonical(copies);
  if (!parent) return Fail(parent.error());
  if (!cache_files::SafeChain(*parent)) {
    log::Debug("package cache open to others; using a private copy", {{"folder", *parent}});
    return PrivateCopy(temporary_roots, files);
  }
  // Named after the content, so that a changed package (a new build) gets a folder of its own.
  const std::string target = Join(*parent, fmt::format("{}-{}", kVersion, KeyOf(files)));
  if (Trusted(target, files)) return PackageCopy{.folder = target};

  auto fresh = cache_files::MakePrivateFolder(*parent, ".unpack-");
  if (!fresh) return Fail(fresh.error());
  if (auto filled = Fill(*fresh, files); !filled) {
    cache_files::RemoveTree(*fresh);
    return Fail(filled.error());
  }
  if (auto placed = Place(*fresh, target, *parent, files); !placed) {
    cache_files::RemoveTree(*fresh);
    return Fail(placed.error());
  }
  return PackageCopy{.folder = target};
}

}  // namespace qv::appdev
