#include <sys/random.h>

#include "common/random_bytes.h"

namespace qv {

bool FillRandomBytes(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n <= 0) return false;  // EINTR included: the caller has a fallback
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qv
