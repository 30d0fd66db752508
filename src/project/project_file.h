#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qv::project {

/// A file of the project folder that init creates or changes, reached only through its own
/// name: a project from elsewhere may hold a ".gitignore" that is a link to any file of the
/// user's, so a link (or, on Windows, a junction) in a file's place is never written through.
/// Paths are UTF-8; errors read "<op> <path>: <reason>".
class ProjectFile {
 public:
  enum class Mode {
    kAppend,      ///< writes go to the end
    kReadAppend,  ///< read from the start, writes go to the end
    kWrite,       ///< created when missing; writes go where the file position is
  };

  ProjectFile();
  ProjectFile(ProjectFile&&) noexcept;
  ProjectFile& operator=(ProjectFile&&) noexcept;
  ~ProjectFile();

  /// Whether anything (a dangling link included) has the name `path`; an error when that
  /// cannot be told.
  static Result<bool> NameTaken(const std::string& path);
  /// Creates `path` empty unless something already has that name, which is left alone.
  static Status CreateIfMissing(const std::string& path);
  /// Creates `path` new; it fails if anything, a dangling link included, appeared there.
  static Result<ProjectFile> CreateNew(const std::string& path);
  /// Opens `path` to change it in place: nullopt when a link is in its place (left alone), an
  /// error when it cannot be opened or is not a regular file. A named pipe never blocks it.
  static Result<std::optional<ProjectFile>> OpenInPlace(const std::string& path, Mode mode);

  Result<std::uint64_t> Size() const;
  /// The content from the current position to the end, at most `limit` bytes.
  Result<std::string> ReadAll(std::size_t limit);
  Status Write(std::string_view data);
  /// Empties the file; the next write starts at its beginning.
  Status Truncate();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::string path_;
};

}  // namespace qv::project
