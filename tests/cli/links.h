#pragma once

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::cli::testing {

/// Makes `link` a symbolic link to `target` (a file's link, dangling or not); false where the
/// system makes none. The C++ library of the Windows build has no symbolic links, so there it is
/// the system call, which Wine answers with success and no link.
inline bool CreateFileLink(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
         ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  std::error_code error;
  std::filesystem::create_symlink(target, link, error);
  return !error;
#endif
}

}  // namespace qv::cli::testing
