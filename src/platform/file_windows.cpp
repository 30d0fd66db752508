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

}  // namespace qv::platform
