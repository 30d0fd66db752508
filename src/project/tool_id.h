#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace qv::project {

/// The file that ties a project folder to its app on the platform. It holds the app ID and
/// nothing else.
inline constexpr const char* kToolIDFile = ".tool_id.txt";
/// The largest app ID file read; a bigger one is an error, not an ID.
inline constexpr std::size_t kMaxToolIDSize = 1 << 20;

/// ".tool_id.txt not found"; ReadToolID returns this very value for a missing file.
extern const Error ErrToolIDNotFound;

/// The app ID stored in `folder`, read whole and never trimmed: a trailing line feed that a
/// user added is part of the ID.
Result<std::string> ReadToolID(const std::filesystem::path& folder);

struct ToolIDLookup {
  bool exists = false;
  /// The failed status lookup, if any. A failure other than absence (a denied access, say)
  /// still counts as existing, so init never overwrites a file it cannot see.
  std::optional<Error> error;
};

/// Whether `folder` holds an app ID file; any kind of file counts, a folder included.
ToolIDLookup ToolIDExistsIn(const std::filesystem::path& folder);

/// ToolIDExistsIn the current working directory.
inline ToolIDLookup ToolIDExistsInCurrentDir() { return ToolIDExistsIn("."); }

}  // namespace qv::project
