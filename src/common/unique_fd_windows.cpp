#include <io.h>

#include "common/unique_fd.h"

namespace qv {

// The C runtime's descriptors, as `_open` and `_fileno` give them.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  int fd = Release();
  return fd < 0 ? 0 : ::_close(fd);
}

}  // namespace qv
