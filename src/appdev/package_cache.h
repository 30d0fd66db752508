#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

/// The copy of the app-engine package that interpreters lacking it are given.
namespace qv::appdev {

/// Most entries a cached copy may hold (the package's files, and the byte code interpreters write
/// beside them); a folder with more is not looked through but replaced.
inline constexpr int kMaxCopyEntries = 4096;
/// Attempts at putting a fresh copy in place while other sessions do the same.
inline constexpr int kMaxPlaceAttempts = 16;

/// One file of the app-engine package carried by the program.
struct EmbeddedFile {
  std::string_view name;  ///< relative to the package folder, "/"-separated, e.g. "reader.py"
  std::string_view data;
  std::string_view etag;
};

/// A folder made for one session alone, removed with everything in it when this goes.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string path) : path_(std::move(path)) {}
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Where the package is: `folder` holds the package folder "quorvane".
struct PackageCopy {
  std::string folder;
  /// Set when the cache could not be trusted and the copy is a private one of this session's:
  /// the folder is removed with the last holder.
  std::shared_ptr<TemporaryFolder> temporary;
};

/// The copy of `files` in the folder below `cache_root` named after their names, sizes and
/// ETags. It is used only when nobody but the user (and root) can change it: it and everything
/// in it belong to the user, none of it is writable by group or others, nor is any folder above
/// it (but for sticky ones, such as /tmp, above the cache), and the files hold the bundled bytes.
/// Each package folder has a byte-code folder (`__pycache__`) that interpreters fill. Otherwise a
/// fresh copy is unpacked into a private folder and renamed into place, atomically replacing what
/// was there; concurrent callers each end with a verified copy, accepting one another put there
/// first. When the cache's folders are not the user's alone, the copy is made in a new private
/// folder below the first of `temporary_roots` that is safe in the same sense, and removed when the
/// session ends.
Result<PackageCopy> UnpackPackage(const std::string& cache_root,
                                  const std::vector<EmbeddedFile>& files,
                                  const std::vector<std::string>& temporary_roots = {"/tmp"});

}  // namespace qv::appdev
