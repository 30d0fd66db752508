#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace qv::appdev {

/// Starts `program` (looked up on PATH) with `args` (its own name first) and exactly `env`, in a
/// process group of its own and with no blocked or ignored signal inherited, its descriptors set
/// up by `actions`. The session blocks SIGINT/SIGTERM to read them from a signalfd; a child that
/// inherited that mask could never be stopped with SIGTERM.
Result<pid_t> SpawnInGroupOfItsOwn(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env,
                                   const posix_spawn_file_actions_t& actions);

}  // namespace qv::appdev
