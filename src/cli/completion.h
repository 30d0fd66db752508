#pragma once

#include <array>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "common/error.h"

namespace qv::cli {

inline constexpr std::array<std::string_view, 3> kCompletionShells = {"bash", "zsh", "fish"};

/// A completion script for `shell` (one of kCompletionShells), generated from the command tree.
Result<std::string> CompletionScript(const Command& root, std::string_view shell);

}  // namespace qv::cli
