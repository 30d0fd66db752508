#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

// The project walk's view of the file system, one implementation per system. Every entry is
// reached from the folder it was listed in, held open while the walk is below it, so that a
// folder swapped for a link (or a junction) meanwhile is never followed out of the project.
// Names are UTF-8 where the system's are text (Windows); raw bytes on POSIX. Errors read
// "<op> <rel>: <reason>", `rel` being the entry's path relative to the project folder.
namespace qv::project::internal {

enum class NodeKind { kFolder, kFile, kLink, kOther };

struct NodeInfo {
  NodeKind kind = NodeKind::kOther;
  std::uint32_t mode = 0;  ///< type and permission bits, numbered as POSIX numbers them
  std::int64_t mtime = 0;  ///< seconds since 1970, UTC
  std::uint64_t size = 0;  ///< file length, link target length; 0 for a folder
};

/// A regular file opened for reading, never through a link.
class OpenedFile {
 public:
  OpenedFile();
  OpenedFile(OpenedFile&&) noexcept;
  OpenedFile& operator=(OpenedFile&&) noexcept;
  ~OpenedFile();

  /// What the open file is now (not what its name was when listed).
  const NodeInfo& Info() const { return info_; }
  /// Up to `buffer.size()` bytes; 0 at the end.
  Result<std::size_t> Read(std::span<char> buffer);

  struct State;

 private:
  friend class OpenedFolder;
  std::unique_ptr<State> state_;
  NodeInfo info_;
  std::string rel_;
};

class OpenedFolder {
 public:
  OpenedFolder();
  OpenedFolder(OpenedFolder&&) noexcept;
  OpenedFolder& operator=(OpenedFolder&&) noexcept;
  ~OpenedFolder();

  /// The project folder, which may itself be named through a link.
  static Result<OpenedFolder> OpenRoot(const std::filesystem::path& root);

  const NodeInfo& Info() const { return info_; }
  /// The names it holds, "." and ".." left out, in byte order.
  Result<std::vector<std::string>> List(const std::string& rel);
  /// What `name` is, a link not followed.
  Result<NodeInfo> Look(const std::string& name, const std::string& rel) const;
  /// The folder `name`; one that became a link since it was looked at is refused.
  Result<OpenedFolder> OpenFolder(const std::string& name, const std::string& rel) const;
  /// The regular file `name`, opened without blocking; a link or anything but a regular file
  /// is refused.
  Result<OpenedFile> OpenFile(const std::string& name, const std::string& rel) const;
  /// The target text of the link `name`.
  Result<std::string> ReadLink(const std::string& name, const NodeInfo& info,
                               const std::string& rel) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  NodeInfo info_;
};

}  // namespace qv::project::internal
