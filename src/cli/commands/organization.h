#pragma once

#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

void RegisterOrganization(Command& parent, Context& ctx);

}  // namespace qv::cli
