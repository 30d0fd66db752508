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

/// The program `name` names in the folders of `search_path`, a PATH value, found as the dev
/// session finds its interpreter (appdev::FindOnPath, on Windows with the process's PATHEXT);
/// fails when there is none, or on Windows when it is a batch file (appdev::RefuseBatchFile).
Result<std::string> FindProgram(const std::string& name,
                                const std::optional<std::string>& search_path);

/// A program run for its output is ended when it writes more than this or takes longer.
inline constexpr std::size_t kMaxProgramOutput = 64 * 1024;
inline constexpr std::chrono::seconds kProgramTimeout{10};

/// Runs `program` to its end and returns its standard output; standard input is empty and
/// standard error is discarded. Fails when it cannot start, ends with a non-zero status, or is
/// ended for passing a bound above. `args` starts with the program's name for itself.
Result<std::string> CaptureOutput(const std::string& program, std::vector<std::string> args);

}  // namespace qv::cli
