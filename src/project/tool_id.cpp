#include "project/tool_id.h"

#include <cerrno>

#include "project/file_util.h"

namespace qv::project {

const Error ErrToolIDNotFound = Errorf("{} not found", kToolIDFile);

namespace {

// The bare name for the current directory, so messages name ".tool_id.txt" as users know it.
std::filesystem::path InFolder(const std::filesystem::path& folder) {
  if (folder.empty() || folder == ".") return kToolIDFile;
  return folder / kToolIDFile;
}

}  // namespace

Result<std::string> ReadToolID(const std::filesystem::path& folder) {
  int errnum = 0;
  auto content = internal::ReadFile(InFolder(folder), kMaxToolIDSize, &errnum);
  if (!content && errnum == ENOENT) return Fail(ErrToolIDNotFound);
  return content;
}

ToolIDLookup ToolIDExistsIn(const std::filesystem::path& folder) {
  std::filesystem::path path = InFolder(folder);
  // Not followed: a link counts whatever it points at; init must not write through one.
  auto lookup = internal::LookUpName(path);
  if (lookup.errnum == 0) return {true, std::nullopt};
  return {lookup.exists, internal::SystemError("stat", path, lookup.errnum)};
}

}  // namespace qv::project
