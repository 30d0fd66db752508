#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

struct PushOptions {
  bool verbose = false;
};

void RegisterPush(Command& parent, Context& ctx);
int RunPush(const PushOptions& options, const std::vector<std::string>& args, Context& ctx);

}  // namespace qv::cli
