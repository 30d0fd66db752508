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

/// The whole content of a file. On failure `*errnum` (when given) holds the cause.
Result<std::string> ReadFile(const std::filesystem::path& path, int* errnum = nullptr);

}  // namespace qv::project::internal
