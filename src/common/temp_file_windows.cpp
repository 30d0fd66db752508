#include <windows.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "common/random_bytes.h"
#include "common/temp_file.h"
#include "common/utf16.h"

namespace qv {

namespace {

// A name taken by chance (or by another process) is retried with fresh random bytes.
constexpr int kMaxNameAttempts = 8;
constexpr std::size_t kNameRandomBytes = 16;
// ReadFile and WriteFile take 32-bit lengths.
constexpr std::size_t kMaxChunk = 1 << 30;

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::string RandomName() {
  std::array<unsigned char, kNameRandomBytes> bytes{};
  if (!FillRandomBytes(bytes)) return "";
  std::string name = "qv-tmp-";
  for (unsigned char byte : bytes) name += fmt::format("{:02x}", byte);
  return name + ".tmp";
}

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

Result<TempFile> TempFile::Create(const std::filesystem::path& dir) {
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kMaxNameAttempts && error == ERROR_FILE_EXISTS; ++attempt) {
    const std::string name = RandomName();
    if (name.empty()) return Fail(Errorf("creating temporary file: no random bytes"));
    // Shared with no one, and deleted by the system with the last handle, even when the process
    // is killed.
    HANDLE handle =
        CreateFileW((dir / PathFromUtf8(name)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return TempFile(reinterpret_cast<std::intptr_t>(handle));
    error = GetLastError();
  }
  return Fail(Errorf("creating temporary file in {}: Windows error {}", Utf8FromPath(dir), error));
}

void TempFile::Close() {
  if (handle_ != kNone) CloseHandle(AsHandle(std::exchange(handle_, kNone)));
}

Status TempFile::WriteAt(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    OVERLAPPED at = At(offset);
    DWORD written = 0;
    const auto length = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
    if (!WriteFile(AsHandle(handle_), bytes.data(), length, &written, &at) || written == 0) {
      return Fail(Errorf("writing temporary file: Windows error {}", GetLastError()));
    }
    bytes.remove_prefix(written);
    offset += written;
  }
  return {};
}

// With an offset given, each read names its own position: nothing shared moves between threads.
Status TempFile::ReadAt(std::uint64_t offset, std::span<char> out) const {
  while (!out.empty()) {
    OVERLAPPED at = At(offset);
    DWORD read = 0;
    const auto length = static_cast<DWORD>(std::min(out.size(), kMaxChunk));
    if (!ReadFile(AsHandle(handle_), out.data(), length, &read, &at)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) return Fail(Errorf("reading temporary file: short file"));
      return Fail(Errorf("reading temporary file: Windows error {}", error));
    }
    if (read == 0) return Fail(Errorf("reading temporary file: short file"));
    out = out.subspan(read);
    offset += read;
  }
  return {};
}

}  // namespace qv
