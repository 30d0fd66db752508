#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

/// The file operations of the package cache (`package_cache.cpp`), one implementation per system
/// (`cache_files_posix.cpp`, `cache_files_windows.cpp`). None follows a link: a symbolic link,
/// or on Windows any reparse point (junctions too), is an entry of its own kind. Paths are UTF-8.
namespace qv::appdev::cache_files {

enum class Kind { kMissing, kFolder, kFile, kOther };

struct Entry {
  Kind kind = Kind::kMissing;
  /// Nobody but the user can change it: on POSIX systems it is the user's and writable by
  /// nobody else; on Windows, where the cache lies in the user's profile, it is not a link.
  bool private_to_user = false;
};

/// What is at `path`, without following a link.
Entry Inspect(const std::string& path);

/// Whether nobody but the user and the system's administrators can change `folder` (absolute,
/// without links) or swap it, or a folder above it, for another.
bool SafeChain(const std::string& folder);

/// The names in `folder`, or nothing when it cannot be listed or holds more than `max`.
std::optional<std::vector<std::string>> List(const std::string& folder, std::size_t max);

/// The whole of a regular file (not a link) of exactly `size` bytes; nothing otherwise.
std::optional<std::string> ReadExactly(const std::string& path, std::size_t size);

/// Makes the folder, open to nobody else; false when something was there already.
Result<bool> MakeFolder(const std::string& path);

/// A new folder below `parent`, the user's alone, named `prefix` and a random suffix.
Result<std::string> MakePrivateFolder(const std::string& parent, std::string_view prefix);

/// Creates `path`, which must not exist (not even as a link), read-only, holding `data`.
Status WriteNewFile(const std::string& path, std::string_view data);

/// Closes a folder of a finished copy to writing, where the system can.
Status CloseToWriting(const std::string& folder);

/// Removes `path` and everything in it, opening the copy's read-only folders first.
void RemoveTree(const std::string& path);

enum class Moved { kDone, kOccupied, kGone, kUnsupported };

/// Renames `from` to `to` where nothing is: kOccupied when something is there.
Result<Moved> RenameNew(const std::string& from, const std::string& to);

/// Swaps `from` and `to` in one step: kGone when `to` is not there, kUnsupported when the file
/// system (or the system) cannot.
Result<Moved> Exchange(const std::string& from, const std::string& to);

/// Renames `from` to `to`, replacing nothing: kGone when `from` is not there.
Result<Moved> RenameAside(const std::string& from, const std::string& to);

}  // namespace qv::appdev::cache_files
