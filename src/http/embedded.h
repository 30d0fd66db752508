#pragma once

#include <string_view>
#include <vector>

namespace qv::http {

/// One file of a read-only tree linked into the program; the bytes live as long as the program.
struct EmbeddedFile {
  std::string_view name;  ///< relative to the tree's root, "/"-separated, e.g. "assets/app.js"
  std::string_view data;
  std::string_view etag;  ///< a strong entity tag, quotes included
};

/// The web UI's files (web/dist at build time, or a placeholder page when it was not built).
std::vector<EmbeddedFile> SpaFiles();
/// The GraphQL explorer's script and style sheet (web/playground/dist at build time).
std::vector<EmbeddedFile> PlaygroundFiles();

}  // namespace qv::http
