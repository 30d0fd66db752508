#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

// Running a helper program for its output (init asks Python for its version), one
// implementation per system.
namespace qv::cli {

/// The first executable regular file called `name` (on Windows `name`.exe) in the folders of
/// `search_path`, a PATH value.
std::optional<std::string> FindProgram(const std::string& name,
                                       const std::optional<std::string>& search_path);

/// A program run for its output is ended when it writes more than this or takes longer.
inline constexpr std::size_t kMaxProgramOutput = 64 * 1024;
inline constexpr std::chrono::seconds kProgramTimeout{10};

/// Runs `program` to its end and returns its standard output; standard input is empty and
/// standard error is discarded. Fails when it cannot start, ends with a non-zero status, or is
/// ended for passing a bound above. `args` starts with the program's name for itself.
Result<std::string> CaptureOutput(const std::string& program, std::vector<std::string> args);

}  // namespace qv::cli
