#pragma once

#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

void RegisterLogin(Command& parent, Context& ctx);

}  // namespace qv::cli
