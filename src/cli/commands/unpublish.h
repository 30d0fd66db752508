/*
 * Declares the function that attaches the unpublish command to a parent.
 */
#pragma once

#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

void RegisterUnpublish(Command& parent, Context& ctx);

}  // namespace qv::cli
