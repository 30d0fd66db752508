/*
 * Closes descriptors with close(2), treating negative values as nothing held.
 */
#include <unistd.h>

#include "common/unique_fd.h"

namespace qv {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  int fd = Release();
  return fd < 0 ? 0 : ::close(fd);
}

}  // namespace qv
