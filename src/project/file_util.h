#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

// Small helpers shared by this library: system calls whose errors read
// "<op> <path>: <reason>".
namespace qv::project::internal {

/// An error for a failed system call on `path`, from `errnum`.
Error SystemError(std::string_view op, const std::filesystem::path& path, int errnum);

/// The whole content of a file of at most `limit` bytes. On failure `*errnum` (when given) holds
/// the cause, ENOENT for a file that is not there and EFBIG for one past the limit.
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit,
                             int* errnum = nullptr);

/// The error for a file past ReadFile's limit: "read PATH: larger than LIMIT bytes".
Error TooLargeError(const std::filesystem::path& path, std::size_t limit);

/// The system's part of ReadFile: a descriptor open for reading, or -1 with errno set.
int OpenForReading(const std::filesystem::path& path);
/// Reads up to `size` bytes (retried when interrupted): the count, 0 at the end, or -1 with
/// errno set.
long ReadSome(int fd, char* buffer, std::size_t size);

/// Writes all of `bytes` to the descriptor; 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view bytes);

/// Whether something of any kind (a link, even a dangling one, included) has this name; a
/// failure other than absence is returned too, with its errno.
struct NameLookup {
  bool exists = false;
  int errnum = 0;
};
NameLookup LookUpName(const std::filesystem::path& path);

}  // namespace qv::project::internal
