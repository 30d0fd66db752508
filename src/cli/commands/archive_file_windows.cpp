#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "cli/commands/archive_file.h"
#include "common/utf16.h"

namespace qv::cli::archive_file {
namespace {

// The C runtime's open shares no deletion, and follows links; the handle is opened here and
// handed to a descriptor.
Result<platform::File> OpenHandle(const std::string& name, DWORD disposition) {
  const std::wstring path = PathFromUtf8(name).wstring();
  // Reparse points (links, junctions) are opened themselves, never what they point to; with
  // CREATE_NEW any of them at the name makes the creation fail.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return Fail(Errorf("open {}: error {}", name, ::GetLastError()));
  if (disposition == OPEN_EXISTING) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(handle);
      return Fail(Errorf("open {}: not the archive written before", name));
    }
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return Fail(Errorf("open {}: no descriptor for it", name));
  }
  return platform::File::Adopt(name, fd);
}

}  // namespace

Result<platform::File> Create(const std::string& name) { return OpenHandle(name, CREATE_NEW); }

Result<platform::File> Reopen(const std::string& name) { return OpenHandle(name, OPEN_EXISTING); }

std::optional<std::uint64_t> Size(int fd) {
  const __int64 size = ::_filelengthi64(fd);
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::optional<std::uint64_t> Position(int fd) {
  const __int64 at = ::_telli64(fd);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

}  // namespace qv::cli::archive_file
