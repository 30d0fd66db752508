#pragma once

#include <string>

#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

struct InitOptions {
  std::string name;
  std::string description;
  std::string app_library;
  std::string app_file;
  std::string requirements_file;
};

void RegisterInit(Command& parent, Context& ctx);
int RunInit(const InitOptions& options, Context& ctx);

}  // namespace qv::cli
