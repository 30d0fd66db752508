#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace qv::cli {

struct ManPage {
  std::string file_name;  ///< "quorvane-organization-list.1"
  std::string text;       ///< roff with the man macros
};

/// One section-1 manual page per command of the tree below `root` (the root included): name,
/// synopsis, description, sub-commands, flags, inherited flags and related pages, all from the
/// tree. `summary` describes the program on the root's page, which the tree leaves without a
/// description; `version` goes into the page footer.
std::vector<ManPage> ManPages(const Command& root, std::string_view summary,
                              std::string_view version);

}  // namespace qv::cli
