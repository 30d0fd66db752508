/*
 * Finds the placeholder cover by scanning the embedded files for its exact name, and throws when
 * none matches.
 */
#include "cli/assets/assets.h"

#include "common/panic.h"

namespace qv::cli::assets {

std::string_view PlaceholderCover() {
  for (const EmbeddedFile& file : Files()) {
    if (file.name == "images/placeholder_tool_cover.png") return file.data;
  }
  throw Panic("placeholder cover image missing from the build");
}

}  // namespace qv::cli::assets
