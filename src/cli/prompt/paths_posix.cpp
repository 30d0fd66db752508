/*
 * Expands the typed text plus "*" with the system's glob, whose sorted results set the order of
 * the suggestions, then keeps folders and files with the wanted extension.
 */
#include <glob.h>
#include <sys/stat.h>

#include "cli/prompt/paths.h"

namespace qv::cli::prompt {

std::vector<std::string> SuggestPaths(const std::string& typed, std::string_view wanted) {
  std::vector<std::string> suggestions;
  glob_t matches{};
  // GLOB_PERIOD: "*" also matches names that start with a dot, as a plain pattern match does.
  int rc = ::glob((typed + "*").c_str(), GLOB_PERIOD, nullptr, &matches);
  // No match is a non-zero result too, and gives an empty list.
  if (rc != 0) {
    ::globfree(&matches);
    return suggestions;
  }
  for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
    std::string path = matches.gl_pathv[i];
    std::string_view last = path;
    if (auto slash = last.rfind('/'); slash != std::string_view::npos)
      last.remove_prefix(slash + 1);
    if (last == "." || last == "..") continue;
    struct stat status {};
    // stat follows links, so a link to a folder counts as a folder and a dangling one is skipped.
    if (::stat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      suggestions.push_back(path + "/");
    } else if (Extension(path) == wanted) {
      suggestions.push_back(std::move(path));
    }
  }
  ::globfree(&matches);
  return suggestions;
}

}  // namespace qv::cli::prompt
