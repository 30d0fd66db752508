#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "common/error.h"

namespace qv::cli {

/// A completion script for `shell` ("bash", "zsh" or "fish"), generated from the command tree.
Result<std::string> CompletionScript(const Command& root, std::string_view shell);

}  // namespace qv::cli
