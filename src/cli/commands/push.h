#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/context.h"
#include "project/archive.h"

namespace qv::cli {

struct PushOptions {
  bool verbose = false;
  bool dry_run = false;  ///< list what would be archived; pack and upload nothing
  bool explain = false;  ///< with dry_run: also the left-out paths and what left them out
};

void RegisterPush(Command& parent, Context& ctx);

/// Pushes the project in the folder named by the first word (default "."). Changes the
/// process's working directory to that folder.
int RunPush(const PushOptions& options, const std::vector<std::string>& args, Context& ctx);

/// The dry run's listing of a planned archive.
void PrintArchivePlan(const std::vector<project::ProjectEntry>& plan, bool explain,
                      std::ostream& out);

/// "1.5 MiB"-style size for the progress line.
std::string HumanBytes(std::uint64_t bytes);

}  // namespace qv::cli
