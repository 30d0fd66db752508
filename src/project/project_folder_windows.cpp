#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/utf16.h"
#include "common/windows_error.h"
#include "project/project_folder.h"

namespace qv::project::internal {

namespace {

// POSIX numbering of modes; Windows has only the read-only attribute, which takes the write
// bits away, as the C runtime's stat reports it.
constexpr std::uint32_t kFolderMode = 0040777;
constexpr std::uint32_t kFileMode = 0100666;
constexpr std::uint32_t kLinkMode = 0120777;
constexpr std::uint32_t kWriteBits = 0222;
// Seconds from 1601 (FILETIME's epoch) to 1970, and FILETIME's ticks a second.
constexpr std::int64_t kEpochDifference = 11644473600;
constexpr std::int64_t kTicksPerSecond = 10000000;
// One read is at most this much: ReadFile takes a 32-bit length.
constexpr std::size_t kMaxRead = 1 << 30;

struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h) {}
  Handle(Handle&& other) noexcept : value(std::exchange(other.value, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(value, other.value);
    return *this;
  }
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
  }
  explicit operator bool() const { return value != INVALID_HANDLE_VALUE; }
};

Error LastError(std::string_view op, std::string_view rel) {
  return Errorf("{} {}: {}", op, rel, WindowsErrorText(::GetLastError()));
}

std::int64_t UnixTime(FILETIME ft) {
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return ticks / kTicksPerSecond - kEpochDifference;
}

// Only symbolic links and junctions are links; other reparse points (cloud placeholders,
// deduplicated files) are ordinary files and folders whose system handles them.
bool IsLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

NodeInfo InfoOf(DWORD attributes, DWORD tag, std::uint64_t size, FILETIME written) {
  NodeInfo info;
  info.mtime = UnixTime(written);
  const std::uint32_t write = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0 : kWriteBits;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag)) {
    info.kind = IsLinkTag(tag) ? NodeKind::kLink : NodeKind::kOther;
    info.mode = kLinkMode;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = NodeKind::kFolder;
    info.mode = (kFolderMode & ~kWriteBits) | write;
  } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    info.kind = NodeKind::kOther;
  } else {
    info.kind = NodeKind::kFile;
    info.mode = (kFileMode & ~kWriteBits) | write;
    info.size = size;
  }
  return info;
}

// What an open handle is; `tag` is the reparse tag, 0 for none.
struct HandleFacts {
  NodeInfo info;
  DWORD tag = 0;
  // Which file on which volume the handle is open on.
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
};
std::optional<HandleFacts> FactsOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION by{};
  if (!::GetFileInformationByHandle(h, &by)) return std::nullopt;
  DWORD tag = 0;
  if ((by.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag_info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag_info, sizeof tag_info)) {
      return std::nullopt;
    }
    tag = tag_info.ReparseTag;
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(by.nFileSizeHigh) << 32) | by.nFileSizeLow;
  return HandleFacts{InfoOf(by.dwFileAttributes, tag, size, by.ftLastWriteTime), tag,
                     by.dwVolumeSerialNumber, by.nFileIndexHigh, by.nFileIndexLow};
}

// Whether `h` is open on the file that `first` describes: a name opened twice may have been
// renamed away and replaced (by a link, say) in between.
bool SameFile(HANDLE h, const HandleFacts& first) {
  BY_HANDLE_FILE_INFORMATION by{};
  return ::GetFileInformationByHandle(h, &by) && by.dwVolumeSerialNumber == first.volume &&
         by.nFileIndexHigh == first.index_high && by.nFileIndexLow == first.index_low;
}

// The reparse data of a link: the layout of the system's REPARSE_DATA_BUFFER, of which only the
// link kinds are read.
std::optional<std::wstring> LinkTarget(HANDLE h) {
  alignas(8) unsigned char buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  DWORD got = 0;
  if (!::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &got,
                         nullptr)) {
    return std::nullopt;
  }
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, buffer + at, sizeof v);
    return v;
  };
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, buffer + at, sizeof v);
    return v;
  };
  if (got < 16) return std::nullopt;
  const std::uint32_t tag = u32(0);
  // After the 8-byte header: substitute name offset and length, print name offset and length
  // (bytes into the path buffer), then, for a symbolic link only, 4 bytes of flags.
  const std::size_t path_buffer = tag == IO_REPARSE_TAG_SYMLINK ? 20 : 16;
  if (!IsLinkTag(tag) || got < path_buffer) return std::nullopt;
  auto name_at = [&](std::size_t offset, std::size_t length) -> std::optional<std::wstring> {
    if (path_buffer + offset + length > got || length % 2 != 0) return std::nullopt;
    std::wstring name(length / 2, L'\0');
    std::memcpy(name.data(), buffer + path_buffer + offset, length);
    return name;
  };
  auto print = name_at(u16(12), u16(14));
  if (print && !print->empty()) return print;
  auto substitute = name_at(u16(8), u16(10));
  if (substitute && substitute->starts_with(L"\\??\\")) substitute->erase(0, 4);
  return substitute;
}

}  // namespace

struct OpenedFile::State {
  Handle handle;
};

struct OpenedFolder::State {
  // Held open without delete sharing: while the walk is below it, the folder can be neither
  // renamed nor replaced, so the paths below it (made from `path`) stay inside it.
  Handle handle;
  std::wstring path;
  std::wstring Child(const std::string& name) const { return path + L'\\' + utf16::FromUtf8(name); }
};

OpenedFile::OpenedFile() = default;
OpenedFile::OpenedFile(OpenedFile&&) noexcept = default;
OpenedFile& OpenedFile::operator=(OpenedFile&&) noexcept = default;
OpenedFile::~OpenedFile() = default;

Result<std::size_t> OpenedFile::Read(std::span<char> buffer) {
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min(buffer.size(), kMaxRead));
  if (!::ReadFile(state_->handle.value, buffer.data(), want, &got, nullptr)) {
    return Fail(LastError("read", rel_));
  }
  return static_cast<std::size_t>(got);
}

OpenedFolder::OpenedFolder() = default;
OpenedFolder::OpenedFolder(OpenedFolder&&) noexcept = default;
OpenedFolder& OpenedFolder::operator=(OpenedFolder&&) noexcept = default;
OpenedFolder::~OpenedFolder() = default;

namespace {

constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace

Result<OpenedFolder> OpenedFolder::OpenRoot(const std::filesystem::path& root) {
  const std::string shown = Utf8FromPath(root);
  std::error_code ec;
  const std::wstring absolute = std::filesystem::absolute(root, ec).wstring();
  // The project folder itself may be reached through a link: it is followed here.
  Handle h(::CreateFileW(absolute.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return Fail(LastError("open", shown));
  auto facts = FactsOf(h.value);
  if (!facts) return Fail(LastError("stat", shown));
  if (facts->info.kind != NodeKind::kFolder) return Fail(Errorf("open {}: not a folder", shown));
  OpenedFolder folder;
  folder.state_ = std::make_unique<State>();
  // The folder's own name rather than the one given, so that a link on the way, retargeted
  // meanwhile, cannot move what lies below.
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.value, final_path.data(),
                                                static_cast<DWORD>(final_path.size()), 0);
    if (n == 0) {
      final_path = absolute;
      break;
    }
    if (n < final_path.size()) {
      final_path.resize(n);
      break;
    }
    final_path.resize(n + 1);
  }
  while (final_path.size() > 1 && (final_path.back() == L'\\' || final_path.back() == L'/')) {
    final_path.pop_back();
  }
  folder.state_->handle = std::move(h);
  folder.state_->path = std::move(final_path);
  folder.info_ = facts->info;
  return folder;
}

Result<std::vector<std::string>> OpenedFolder::List(const std::string& rel) {
  const std::wstring pattern = state_->path + L"\\*";
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return Fail(LastError("readdir", rel));
  }
  std::vector<std::string> names;
  do {
    std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(utf16::ToUtf8(name));
  } while (::FindNextFileW(find, &data));
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    ::SetLastError(error);
    return Fail(LastError("readdir", rel));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<NodeInfo> OpenedFolder::Look(const std::string& name, const std::string& rel) const {
  const std::wstring path = state_->Child(name);
  WIN32_FIND_DATAW data;
  // The entry itself: a link's own attributes, with its reparse tag in dwReserved0.
  HANDLE find =
      ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return Fail(LastError("lstat", rel));
  ::FindClose(find);
  const std::uint64_t size =
      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  NodeInfo info = InfoOf(data.dwFileAttributes, data.dwReserved0, size, data.ftLastWriteTime);
  if (info.kind == NodeKind::kLink) {
    // A link's size is that of its target text, as stored.
    auto target = ReadLink(name, info, rel);
    if (!target) return Fail(target.error());
    info.size = target->size();
  }
  return info;
}

Result<OpenedFolder> OpenedFolder::OpenFolder(const std::string& name,
                                              const std::string& rel) const {
  std::wstring path = state_->Child(name);
  // The name itself, not what it may point at: a folder replaced by a link or junction since it
  // was looked at is refused.
  Handle h(::CreateFileW(path.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return Fail(LastError("open", rel));
  auto facts = FactsOf(h.value);
  if (!facts) return Fail(LastError("stat", rel));
  if (facts->info.kind != NodeKind::kFolder)
    return Fail(Errorf("open {}: no longer a folder", rel));
  if (facts->tag != 0) {
    // An ordinary reparse point (a cloud folder, say): opened again the usual way.
    Handle again(::CreateFileW(path.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!again) return Fail(LastError("open", rel));
    if (!SameFile(again.value, *facts)) return Fail(Errorf("open {}: replaced while opened", rel));
    h = std::move(again);
  }
  OpenedFolder folder;
  folder.state_ = std::make_unique<State>();
  folder.state_->handle = std::move(h);
  folder.state_->path = std::move(path);
  folder.info_ = facts->info;
  return folder;
}

Result<OpenedFile> OpenedFolder::OpenFile(const std::string& name, const std::string& rel) const {
  const std::wstring path = state_->Child(name);
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return Fail(LastError("open", rel));
  auto facts = FactsOf(h.value);
  if (!facts) return Fail(LastError("stat", rel));
  if (facts->info.kind != NodeKind::kFile || ::GetFileType(h.value) != FILE_TYPE_DISK) {
    return Fail(Errorf("open {}: no longer a regular file", rel));
  }
  if (facts->tag != 0) {
    // An ordinary reparse point: its content is read through the system's handling of it.
    Handle again(::CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!again) return Fail(LastError("open", rel));
    if (!SameFile(again.value, *facts)) return Fail(Errorf("open {}: replaced while opened", rel));
    h = std::move(again);
  }
  OpenedFile file;
  file.state_ = std::make_unique<OpenedFile::State>();
  file.state_->handle = std::move(h);
  file.info_ = facts->info;
  file.rel_ = rel;
  return file;
}

Result<std::string> OpenedFolder::ReadLink(const std::string& name, const NodeInfo&,
                                           const std::string& rel) const {
  const std::wstring path = state_->Child(name);
  Handle h(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return Fail(LastError("readlink", rel));
  auto target = LinkTarget(h.value);
  if (!target) return Fail(LastError("readlink", rel));
  return utf16::ToUtf8(*target);
}

}  // namespace qv::project::internal
