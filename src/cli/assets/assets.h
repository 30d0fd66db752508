#pragma once

#include <string_view>
#include <vector>

/// Files linked into the command-line program (the folder embedded/ at build time).
namespace qv::cli::assets {

struct EmbeddedFile {
  std::string_view name;  ///< relative to embedded/, "/"-separated
  std::string_view data;
  std::string_view etag;
};

std::vector<EmbeddedFile> Files();

/// "images/placeholder_tool_cover.png": the PNG that init writes as a new app's cover.
std::string_view PlaceholderCover();

}  // namespace qv::cli::assets
