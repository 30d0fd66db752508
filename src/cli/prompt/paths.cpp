#include "cli/prompt/paths.h"

#include <fmt/format.h>

#include <cctype>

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

std::string CleanPath(std::string_view path, char separator) {
  // On Windows "/" separates too, and a drive ("C:") comes before the rest.
  const bool windows = separator == '\\';
  auto is_separator = [&](char c) { return c == separator || (windows && c == '/'); };
  std::string volume;
  if (windows && path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0])) != 0) {
    volume = path.substr(0, 2);
    path.remove_prefix(2);
  }
  const bool rooted = !path.empty() && is_separator(path.front());
  std::vector<std::string_view> elements;
  std::size_t leading_dotdots = 0;  // ".." that cannot be resolved in a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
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
  std::string clean = rooted ? std::string(1, separator) : "";
  for (std::size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) clean += separator;
    clean += elements[k];
  }
  return volume + (clean.empty() ? "." : clean);
}

}  // namespace qv::cli::prompt
