#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qv::project {

/// The upload archive's name; a file of that name is never archived, at any depth.
inline constexpr const char* kArchiveFile = ".zipped_project.zip";

enum class EntryKind { kFolder, kFile, kSymlink, kOther };

enum class Verdict {
  kArchived,
  kExcluded,       ///< a pattern matched; `pattern` names the first one that did
  kArchiveItself,  ///< named like the archive
  kNotArchivable,  ///< a pipe, socket or device: opening it could block or never end
  kBadName,        ///< its name is not UTF-8, which zip names must be; archiving it fails
};

/// One entry of the project folder, as the archive writer judges it.
struct ProjectEntry {
  std::string path;  ///< relative path as patterns see it: "." for the folder itself
  std::string name;  ///< name in the archive: the path, "/" after a folder, "./" for the root
  EntryKind kind = EntryKind::kFile;
  std::uint64_t size = 0;  ///< bytes stored: file length, link target length, 0 for folders
  Verdict verdict = Verdict::kArchived;
  std::string pattern;  ///< the excluding pattern, for kExcluded
};

/// The first pattern, in list order, that excludes `path`; empty when none does.
std::optional<std::string> ExcludedBy(const std::vector<std::string>& patterns,
                                      std::string_view path);

/// Walks `root` in archive order — the folder itself, then each folder's entries in byte
/// order of their names, depth first; excluded folders are still walked — and calls `visit`
/// with each judged entry. Every entry is reached from the folder it was listed in, never by
/// its path, so nothing outside `root` is reached whatever is renamed meanwhile. A folder whose
/// listing cannot be read, an entry that cannot be examined, or folders nested deeper than 256
/// levels stop the walk with that error; so does an error from `visit`.
Status WalkProject(const std::filesystem::path& root, const std::vector<std::string>& patterns,
                   const std::function<Status(const ProjectEntry&)>& visit);

/// Every entry of `root` with its verdict, as ZipFolder would judge it (for a dry run).
Result<std::vector<ProjectEntry>> PlanArchive(const std::filesystem::path& root,
                                              const std::vector<std::string>& patterns);

/// Writes a zip archive of `root` into the open, empty, writable `fd` (left open). Every entry
/// is stored uncompressed with its mode and modification time; file contents are streamed.
/// Symbolic links are stored as links, never followed; pipes, sockets and devices are left
/// out. An entry to archive whose name is not UTF-8 is an error. The first error of the walk, of an
/// entry's header, or of opening or copying a file is returned; the archive is finished
/// (central directory written) either way, and the caller discards an incomplete one. After a
/// complete walk, a failure to finish (a full disk) is returned too: the archive is truncated.
Status ZipFolder(int fd, const std::vector<std::string>& patterns,
                 const std::filesystem::path& root = ".");

}  // namespace qv::project
