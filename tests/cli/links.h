#pragma once

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::cli::testing {

/// Makes `link` a symbolic link to `target` (a file's link, dangling or not). The C++ library of
/// the Windows build has no symbolic links, so there it is the system call.
inline void CreateFileLink(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "CreateSymbolicLinkW");
#else
  std::filesystem::create_symlink(target, link);
#endif
}

}  // namespace qv::cli::testing
