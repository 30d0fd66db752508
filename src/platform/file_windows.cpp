// Files through the C runtime's descriptors, opened by their UTF-16 names.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "common/utf16.h"
#include "platform/graphql_client.h"

namespace qv::platform {

Result<File> File::Open(const std::string& name, int flags, unsigned mode) {
  int fd = ::_wopen(PathFromUtf8(name).c_str(), flags | _O_BINARY | _O_NOINHERIT,
                    static_cast<int>(mode));
  if (fd < 0) return Fail(Errorf("open {}: {}", name, std::strerror(errno)));
  return File(name, fd);
}

File::File(File&& other) noexcept
    : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { (void)Close(); }

Status File::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::_close(fd) != 0) return Fail(Errorf("close {}: {}", name_, std::strerror(errno)));
  return {};
}

}  // namespace qv::platform
