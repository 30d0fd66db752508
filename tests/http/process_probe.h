#pragma once

#include <filesystem>

// What the tests look at in their own process, one implementation per system.
namespace qv::http::testing {

/// Threads of this process now.
int ThreadCount();

/// Temporary files this process holds open in `dir`. On POSIX they have no name there and are
/// counted by the descriptors that point into it; on Windows each has a name until the system
/// deletes it with its last handle.
int OpenTempFilesIn(const std::filesystem::path& dir);

/// Whether an open temporary file shows in its folder.
extern const bool kOpenTempFilesHaveNames;

}  // namespace qv::http::testing
