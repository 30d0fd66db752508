#include "project/file_util.h"

#include <cstring>

#include "common/utf16.h"

namespace qv::project::internal {

Error SystemError(std::string_view op, const std::filesystem::path& path, int errnum) {
  return Errorf("{} {}: {}", op, Utf8FromPath(path), std::strerror(errnum));
}

Error TooLargeError(const std::filesystem::path& path, std::size_t limit) {
  return Errorf("read {}: larger than {} bytes", Utf8FromPath(path), limit);
}

}  // namespace qv::project::internal
