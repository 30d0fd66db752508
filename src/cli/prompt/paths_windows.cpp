#include <windows.h>

#include <algorithm>

#include "cli/prompt/paths.h"
#include "common/utf16.h"
#include "project/match.h"

namespace qv::cli::prompt {

// The typed folder is taken as it is; the last element followed by "*" is a file-name pattern
// (the glob rules of the exclusion patterns, with the backslash as the separator), matched
// against that folder's entries.
std::vector<std::string> SuggestPaths(const std::string& typed, std::string_view wanted) {
  std::vector<std::string> suggestions;
  const std::size_t cut = typed.find_last_of("\\/:");
  const std::string folder = cut == std::string::npos ? "" : typed.substr(0, cut + 1);
  const std::string pattern = typed.substr(folder.size()) + "*";
  WIN32_FIND_DATAW data;
  // The folder ends with its separator or a drive's colon, and entries are opened as folder +
  // name, so the listing is of folder + "*": "C:*" is drive C:'s current folder, not its root.
  HANDLE find = ::FindFirstFileExW(utf16::FromUtf8((folder.empty() ? ".\\" : folder) + "*").c_str(),
                                   FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return suggestions;
  std::vector<std::pair<std::string, bool>> matches;  // path, folder
  do {
    const std::string name = utf16::ToUtf8(data.cFileName);
    if (name == "." || name == "..") continue;
    if (!project::internal::Glob(pattern, name, '\\')) continue;
    // Through a link, as a status would look: a dangling one is skipped.
    HANDLE h = ::CreateFileW(utf16::FromUtf8(folder + name).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!known) continue;
    matches.emplace_back(folder + name, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  std::sort(matches.begin(), matches.end());
  for (auto& [path, is_folder] : matches) {
    if (is_folder) {
      suggestions.push_back(path + "\\");
    } else if (Extension(path) == wanted) {
      suggestions.push_back(std::move(path));
    }
  }
  return suggestions;
}

}  // namespace qv::cli::prompt
