/*
 * Checks, completes and tidies typed file names. CheckPath and SuggestPaths both rely on
 * Extension, so a suggested file passes the extension check. CleanPath works on the text alone and
 * never touches the file system.
 */
#include "cli/prompt/paths.h"

#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>

#include "cli/prompt/prompt.h"

namespace qv::cli::prompt {

std::string_view Extension(std::string_view path) {
  std::size_t start = path.find_last_of("/\\");
  // Cutting to the last element first keeps a dot in a folder name out: "v1.2/readme" has no
  // extension, while "a.tar.gz" gives ".gz".
  std::string_view element = start == std::string_view::npos ? path : path.substr(start + 1);
  std::size_t dot = element.rfind('.');
  if (dot == std::string_view::npos) return {};
  return element.substr(dot);
}

Status CheckPath(const std::string& answer, std::string_view wanted) {
  if (auto ok = Required(answer); !ok) return ok;
  if (Extension(answer) != wanted) return Fail(fmt::format("input must be a {} file", wanted));
  return {};
}

std::vector<std::string> SuggestPaths(const std::string& typed, std::string_view wanted) {
  std::vector<std::string> suggestions;
  glob_t matches{};
  // GLOB_PERIOD: "*" also matches names that start with a dot, as a plain pattern match does.
  int rc = ::glob((typed + "*").c_str(), GLOB_PERIOD, nullptr, &matches);
  // No match at all is reported as an error code too, and yields an empty list.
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
    // stat follows symbolic links, so a link to a folder counts as a folder and a dangling link is
    // skipped.
    if (::stat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      // With the slash in the typed text, the next completion lists the folder's contents.
      suggestions.push_back(path + "/");
    } else if (Extension(path) == wanted) {
      suggestions.push_back(std::move(path));
    }
  }
  ::globfree(&matches);
  return suggestions;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t leading_dotdots = 0;  // ".." that cannot be resolved in a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only a named element can be removed: "../../a/.." drops "a" and keeps both leading "..".
      // In a rooted path a surplus ".." vanishes, so "/../a" becomes "/a".
      if (elements.size() > leading_dotdots) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leading_dotdots;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string clean = rooted ? "/" : "";
  for (std::size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) clean += '/';
    clean += elements[k];
  }
  // A relative path that cancels out, such as "a/..", ends up empty here.
  return clean.empty() ? "." : clean;
}

}  // namespace qv::cli::prompt
