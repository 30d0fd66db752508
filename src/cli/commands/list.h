#pragma once

#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

struct ListOptions {
  bool json = false;  // the app records as one JSON array instead of the table
};

void RegisterList(Command& parent, Context& ctx);
int RunList(const ListOptions& options, Context& ctx);

}  // namespace qv::cli
