#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

// Small helpers shared by this library: system calls whose errors read
// "<op> <path>: <reason>", and UTF-8 checks.
namespace qv::project::internal {

/// An error for a failed system call on `path`, from `errnum`.
Error SystemError(std::string_view op, const std::filesystem::path& path, int errnum);

/// The whole content of a file. On failure `*errnum` (when given) holds the cause.
Result<std::string> ReadFile(const std::filesystem::path& path, int* errnum = nullptr);

/// Length of the well-formed UTF-8 sequence at the front of `text`, or 0 when its first byte
/// starts none (overlong forms, surrogates and values above U+10FFFF are not well formed).
size_t Utf8SequenceLength(std::string_view text);

bool IsValidUtf8(std::string_view text);

/// Copies `text`, replacing each byte that starts no well-formed sequence with U+FFFD.
std::string SanitizeUtf8(std::string_view text);

}  // namespace qv::project::internal
