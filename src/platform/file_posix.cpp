#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/graphql_client.h"

namespace qv::platform {

Result<File> File::Open(const std::string& name, int flags, unsigned mode) {
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errorf("open {}: {}", name, std::strerror(errno)));
  return File(name, fd);
}

}  // namespace qv::platform
