/*
 * Declares the function that attaches the publish command to a parent.
 */
#pragma once

#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

void RegisterPublish(Command& parent, Context& ctx);

}  // namespace qv::cli
