#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/random_bytes.h"
#include "common/utf16.h"

namespace qv::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    // Made exclusively: create_directory is false when the name is taken, so two tests never share.
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto candidate = base / PathFromUtf8("qv-test-" + RandomName());
      if (std::filesystem::create_directory(candidate)) {
        path_ = std::move(candidate);
        // Open to everyone, so an unprivileged child (below) can work in it.
        std::filesystem::permissions(path_, kOpen);
        return;
      }
    }
    throw std::runtime_error("no fresh temporary folder");
  }
  ~TempDir() {
    std::error_code ignored;
    // Tests take permissions away (on Windows: set files read-only); give them back so removal
    // can descend and delete.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_symlink(ignored)) std::filesystem::permissions(it->path(), kOpen, ignored);
    }
    std::filesystem::permissions(path_, kOpen, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / PathFromUtf8(rel); }

  /// Writes `content` to `rel` (UTF-8), creating the folders on the way.
  std::filesystem::path Write(std::string_view rel, std::string_view content = "") const {
    auto file = *this / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  std::filesystem::path Mkdir(std::string_view rel) const {
    auto folder = *this / rel;
    std::filesystem::create_directories(folder);
    return folder;
  }

 private:
  static constexpr auto kOpen =
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
      std::filesystem::perms::others_exec;

  static std::string RandomName() {
    std::array<unsigned char, 8> bytes{};
    if (!FillRandomBytes(bytes)) throw std::runtime_error("no random bytes for a temporary folder");
    std::string name;
    for (unsigned char b : bytes) {
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 0xf];
    }
    return name;
  }

  std::filesystem::path path_;
};

/// `path` is UTF-8.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(PathFromUtf8(path), std::ios::binary | std::ios::trunc) << text;
}

#ifndef _WIN32
/// Runs `body` in a child process without root's right to ignore permissions (as nobody when
/// the tests run as root) and gives back the text it returned, or "child failed". POSIX only:
/// Windows has no fork, and its tests of permissions use read-only attributes instead.
inline std::string Unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    std::string answer = body();
    ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return answer;
}
#endif

}  // namespace qv::testing
