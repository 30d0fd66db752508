#pragma once

#include "cli/command.h"
#include "cli/context.h"

namespace qv::cli {

struct OrganizationListOptions {
  bool json = false;  // the memberships as one JSON array instead of the table
};

void RegisterOrganization(Command& parent, Context& ctx);
int RunOrganizationList(const OrganizationListOptions& options, Context& ctx);

}  // namespace qv::cli
