#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.h"

namespace qv {

/// A temporary file that leaves nothing behind, whatever way the process ends. On POSIX it has
/// no name (O_TMPFILE, or a named file unlinked at once); on Windows it is a named file that no
/// one else may open and that the system deletes when its one handle closes.
class TempFile {
 public:
  static Result<TempFile> Create(const std::filesystem::path& dir);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  /// Writes all of `bytes` at `offset`.
  Status WriteAt(std::uint64_t offset, std::string_view bytes);
  /// Reads exactly `out.size()` bytes from `offset`; a file that ends sooner is an error.
  /// Safe beside other reads on other threads.
  Status ReadAt(std::uint64_t offset, std::span<char> out) const;

 private:
  explicit TempFile(std::intptr_t handle) : handle_(handle) {}
  void Close();

  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace qv
