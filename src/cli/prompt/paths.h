#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "project/match.h"

/// Answers that name files: the extension check, Tab suggestions and lexical cleaning.
namespace qv::cli::prompt {

/// The part of the last path element ("/" or backslash separated) from its last "." on;
/// empty when that element has no ".".
std::string_view Extension(std::string_view path);

/// Required, then the extension must equal `wanted` exactly: "input must be a %s file".
Status CheckPath(const std::string& answer, std::string_view wanted);

/// Entries matching `typed` followed by "*", in sorted order: folders as their path and the
/// system's separator ("/", a backslash on Windows), files only with the wanted extension.
/// Entries whose status cannot be read are skipped. One implementation per system.
std::vector<std::string> SuggestPaths(const std::string& typed, std::string_view wanted);

/// The shortest path naming the same file by lexical processing alone: repeated separators and
/// "." elements removed, ".." resolved against the element before it; "" becomes ".". With a
/// backslash as the separator (Windows) "/" separates too and becomes a backslash, and a drive
/// ("C:") stays in front.
std::string CleanPath(std::string_view path, char separator = project::kPathSeparator);

}  // namespace qv::cli::prompt
