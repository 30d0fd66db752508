/*
 * Creates, opens, reads, appends to and rewrites single files through Win32 handles. A caller gets
 * a ProjectFile from CreateNew or OpenInPlace, and the access asked for there decides which of
 * ReadAll, Write and Truncate can succeed later. State owns the handle, while path_ serves the
 * error messages. NameTaken and CreateIfMissing work on a name and hand out no open file.
 */
#include <windows.h>

#include <algorithm>
#include <utility>

#include "common/utf16.h"
#include "common/windows_error.h"
#include "project/project_file.h"

namespace qv::project {

namespace {

// Sharing as the C runtime opens files, so that an editor holding the file open does not stop
// init.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile take 32-bit lengths.
constexpr std::size_t kMaxChunk = 1 << 30;

// Reads the thread's last error, so it must be called right after the failing call, before a
// CloseHandle or another API call can replace the code.
Error LastError(std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, WindowsErrorText(::GetLastError()));
}

bool IsLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

}  // namespace

// Sole owner of the handle: dropping a ProjectFile on an early return closes the file.
struct ProjectFile::State {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~State() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

ProjectFile::ProjectFile() = default;
ProjectFile::ProjectFile(ProjectFile&&) noexcept = default;
ProjectFile& ProjectFile::operator=(ProjectFile&&) noexcept = default;
ProjectFile::~ProjectFile() = default;

Result<bool> ProjectFile::NameTaken(const std::string& path) {
  // The attributes of the name itself: a link or junction is not followed.
  if (::GetFileAttributesW(utf16::FromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = ::GetLastError();
  // A missing parent folder also means the name is free; creating the file then fails with its own
  // error.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  return Fail(LastError("stat", path));
}

// Succeeds with an empty new file or with whatever already had the name; the caller is not told
// which.
Status ProjectFile::CreateIfMissing(const std::string& path) {
  auto taken = NameTaken(path);
  if (!taken) return Fail(taken.error());
  if (*taken) return {};
  HANDLE h = ::CreateFileW(utf16::FromUtf8(path).c_str(), GENERIC_WRITE, kShare, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Appeared meanwhile: left alone, as when it was there before.
    if (::GetLastError() == ERROR_FILE_EXISTS) return {};
    return Fail(LastError("open", path));
  }
  ::CloseHandle(h);
  return {};
}

// Unlike CreateIfMissing, a name that is already taken is an error here. The handle is write-only,
// so ReadAll fails on it.
Result<ProjectFile> ProjectFile::CreateNew(const std::string& path) {
  // CREATE_NEW: a file (or dangling link) that appeared meanwhile is never written through.
  HANDLE h = ::CreateFileW(utf16::FromUtf8(path).c_str(), GENERIC_WRITE, kShare, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError("open", path));
  ProjectFile file;
  file.state_ = std::make_unique<State>();
  file.state_->handle = h;
  file.path_ = path;
  return file;
}

Result<std::optional<ProjectFile>> ProjectFile::OpenInPlace(const std::string& path, Mode mode) {
  // Append access without write access: every write goes to the end, as with O_APPEND.
  constexpr DWORD kAppendAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  // FILE_READ_ATTRIBUTES is asked for by name because neither append nor GENERIC_WRITE access
  // includes it, and the attribute query below needs it.
  const DWORD access = mode == Mode::kAppend       ? kAppendAccess
                       : mode == Mode::kReadAppend ? kAppendAccess | GENERIC_READ
                                                   : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  // Only kWrite creates a missing file. OPEN_ALWAYS keeps the content of an existing one, so
  // replacing it takes a Truncate before the Write.
  const DWORD disposition = mode == Mode::kWrite ? OPEN_ALWAYS : OPEN_EXISTING;
  // The name itself, never what a link there points at.
  HANDLE h = ::CreateFileW(utf16::FromUtf8(path).c_str(), access, kShare, nullptr, disposition,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError("open", path));
  // The handle gets its owner before the checks, so that each return below closes it.
  ProjectFile file;
  file.state_ = std::make_unique<State>();
  file.state_->handle = h;
  file.path_ = path;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Fail(LastError("stat", path));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
      return Fail(LastError("stat", path));
    }
    // An empty optional is success without a file: the name is a link, which the caller can tell
    // from a failed open.
    if (IsLinkTag(tag.ReparseTag)) return std::optional<ProjectFile>();
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileType(h) != FILE_TYPE_DISK) {
    return Fail(Errorf("open {}: not a regular file", path));
  }
  return std::optional<ProjectFile>(std::move(file));
}

// Asks the handle at each call, so bytes appended since the open are counted; the read position
// does not move.
Result<std::uint64_t> ProjectFile::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(state_->handle, &size)) return Fail(LastError("stat", path_));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::string> ProjectFile::ReadAll(std::size_t limit) {
  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(state_->handle, buffer, sizeof buffer, &n, nullptr)) {
      return Fail(LastError("read", path_));
    }
    if (n == 0) return content;
    // Tested before appending, so content never grows past the limit. With a limit of 10000, a
    // read of 8192 and one of 1808 pass; one more byte fails.
    if (content.size() + n > limit) {
      return Fail(Errorf("read {}: larger than {} bytes", path_, limit));
    }
    content.append(buffer, n);
  }
}

Status ProjectFile::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // Clamped before the cast, which would otherwise cut a 64-bit length down to its low 32 bits.
    // 2.5 GiB goes out as 1, 1 and 0.5 GiB if each write is complete.
    const auto want = static_cast<DWORD>(std::min(data.size(), kMaxChunk));
    if (!::WriteFile(state_->handle, data.data(), want, &n, nullptr)) {
      return Fail(LastError("write", path_));
    }
    // Advances by what was written, not by what was asked for, so a short write continues where it
    // stopped.
    data.remove_prefix(n);
  }
  return {};
}

// SetEndOfFile cuts at the file pointer, hence the move to 0 first; the next Write then starts at
// the beginning. It needs GENERIC_WRITE, so it fails on a handle opened in an append mode.
Status ProjectFile::Truncate() {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(state_->handle, start, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(state_->handle)) {
    return Fail(LastError("write", path_));
  }
  return {};
}

}  // namespace qv::project
