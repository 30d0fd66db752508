#include <fmt/format.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <thread>

#include "appdev/cache_files.h"
#include "common/random_bytes.h"
#include "common/utf16.h"
#include "common/windows_error.h"

namespace qv::appdev::cache_files {
namespace {

// Tries at a fresh random name before giving up.
constexpr int kNameAttempts = 16;
// A folder being renamed, or one with a file open in it being renamed, is refused to others for
// that moment ("sharing violation"): other sessions checking or placing the same copy, or a
// scanner reading it. Such a step is tried again this often, this long apart, before it counts.
constexpr int kBusyAttempts = 100;
constexpr auto kBusyPause = std::chrono::milliseconds(5);

// `step` (true when it succeeded) again while the system says something else holds the entry,
// or (`emptying`) that a folder still has entries: a file removed while another holds it open
// goes only when that one closes it.
template <typename Step>
bool UnlessBusy(Step step, bool emptying = false) {
  for (int attempt = 1;; ++attempt) {
    if (step()) return true;
    const DWORD code = ::GetLastError();
    const bool busy = code == ERROR_SHARING_VIOLATION || (emptying && code == ERROR_DIR_NOT_EMPTY);
    if (!busy || attempt == kBusyAttempts) return false;
    std::this_thread::sleep_for(kBusyPause);
  }
}

std::wstring Wide(const std::string& path) { return PathFromUtf8(path).wstring(); }

std::string LastErrorText() { return WindowsErrorText(::GetLastError()); }

// The attributes of the entry itself: a link (any reparse point) is not followed.
DWORD AttributesOf(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

struct Handle {
  HANDLE value;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
  }
};

}  // namespace

// The cache lies in the user's profile (%LOCALAPPDATA%), which the profile's permissions keep
// the user's: entries are not examined for owners and access lists, only for links.
Entry Inspect(const std::string& path) {
  const DWORD attributes = AttributesOf(Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  const Kind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Kind::kOther
                    : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? Kind::kFolder
                                                                     : Kind::kFile;
  return {.kind = kind, .private_to_user = true};
}

// Each folder up to the drive's root is a real folder: a junction or link on the way could be
// pointed elsewhere.
bool SafeChain(const std::string& folder) {
  std::filesystem::path path = PathFromUtf8(folder);
  while (true) {
    const DWORD attributes = AttributesOf(path.wstring());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return false;
    }
    if (path == path.root_path() || !path.has_relative_path()) return true;
    path = path.parent_path();
  }
}

std::optional<std::vector<std::string>> List(const std::string& folder, std::size_t max) {
  WIN32_FIND_DATAW found{};
  HANDLE search = INVALID_HANDLE_VALUE;
  const std::wstring pattern = Wide(folder) + L"\\*";
  if (!UnlessBusy([&] {
        search = ::FindFirstFileW(pattern.c_str(), &found);
        return search != INVALID_HANDLE_VALUE;
      })) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  bool complete = true;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (names.size() == max) {
      complete = false;
      break;
    }
    names.push_back(utf16::ToUtf8(name));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  if (!complete) return std::nullopt;
  return names;
}

std::optional<std::string> ReadExactly(const std::string& path, std::size_t size) {
  Handle file{::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (file.value == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.value, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      ((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) != size) {
    return std::nullopt;
  }
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1 << 20));
    if (!::ReadFile(file.value, text.data() + got, want, &n, nullptr) || n == 0) break;
    got += n;
  }
  if (got != size) return std::nullopt;
  return text;
}

Result<bool> MakeFolder(const std::string& path) {
  // Its permissions are inherited from the profile's folder above it.
  if (::CreateDirectoryW(Wide(path).c_str(), nullptr)) return true;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return Fail(Errorf("mkdir {}: {}", path, LastErrorText()));
}

Result<std::string> MakePrivateFolder(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::array<unsigned char, 6> bytes{};
    if (!FillRandomBytes(bytes)) return Fail(Errorf("mkdir {}: no random bytes", parent));
    std::string name(prefix);
    for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
    const std::string path = Utf8FromPath(PathFromUtf8(parent) / PathFromUtf8(name));
    if (::CreateDirectoryW(Wide(path).c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      return Fail(Errorf("mkdir {}: {}", path, LastErrorText()));
    }
  }
  return Fail(Errorf("mkdir {}: no free name", parent));
}

Status WriteNewFile(const std::string& path, std::string_view data) {
  // Read-only: a copy is never edited in place. CREATE_NEW refuses whatever is there, a link
  // too.
  Handle file{::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_READONLY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (file.value == INVALID_HANDLE_VALUE) return Fail(Errorf("open {}: {}", path, LastErrorText()));
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!::WriteFile(file.value, data.data(), want, &n, nullptr)) {
      return Fail(Errorf("write {}: {}", path, LastErrorText()));
    }
    data.remove_prefix(n);
  }
  if (!::CloseHandle(file.value)) {
    file.value = INVALID_HANDLE_VALUE;
    return Fail(Errorf("close {}: {}", path, LastErrorText()));
  }
  file.value = INVALID_HANDLE_VALUE;
  return {};
}

// A folder's read-only attribute does not keep files out of it on Windows: the interpreter may
// leave byte code there, which the check of a copy allows.
Status CloseToWriting(const std::string&) { return {}; }

void RemoveTree(const std::string& path) {
  // Depth first without recursion; a link (a junction too) is removed itself, never entered.
  struct Pending {
    std::wstring path;
    bool listed;
  };
  std::vector<Pending> pending{{Wide(path), false}};
  while (!pending.empty()) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    const DWORD attributes = AttributesOf(current.path);
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      ::SetFileAttributesW(current.path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!folder) {
      UnlessBusy([&] { return ::DeleteFileW(current.path.c_str()) != 0; });
      continue;
    }
    if (link || current.listed) {
      UnlessBusy([&] { return ::RemoveDirectoryW(current.path.c_str()) != 0; }, true);
      continue;
    }
    pending.push_back({current.path, true});
    WIN32_FIND_DATAW found{};
    HANDLE search = INVALID_HANDLE_VALUE;
    const std::wstring pattern = current.path + L"\\*";
    if (!UnlessBusy([&] {
          search = ::FindFirstFileW(pattern.c_str(), &found);
          return search != INVALID_HANDLE_VALUE;
        })) {
      continue;
    }
    do {
      const std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      pending.push_back({current.path + L"\\" + std::wstring(name), false});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
}

namespace {

// MoveFileExW without replacing: one step on one volume, never a copy.
Result<Moved> Move(const std::string& from, const std::string& to, bool occupied_is_expected) {
  const std::wstring source = Wide(from);
  const std::wstring target = Wide(to);
  if (UnlessBusy([&] { return ::MoveFileExW(source.c_str(), target.c_str(), 0) != 0; })) {
    return Moved::kDone;
  }
  const DWORD code = ::GetLastError();
  if (occupied_is_expected &&
      (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ||
       (code == ERROR_ACCESS_DENIED && AttributesOf(target) != INVALID_FILE_ATTRIBUTES))) {
    return Moved::kOccupied;
  }
  if (!occupied_is_expected && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
    return Moved::kGone;
  }
  return Fail(Errorf("rename {} {}: {}", from, to, WindowsErrorText(code)));
}

}  // namespace

Result<Moved> RenameNew(const std::string& from, const std::string& to) {
  return Move(from, to, true);
}

// Windows cannot swap two folders in one step.
Result<Moved> Exchange(const std::string&, const std::string&) { return Moved::kUnsupported; }

Result<Moved> RenameAside(const std::string& from, const std::string& to) {
  return Move(from, to, false);
}

}  // namespace qv::appdev::cache_files
