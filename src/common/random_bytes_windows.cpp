// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <limits>

#include "common/random_bytes.h"

namespace qv {

bool FillRandomBytes(std::span<unsigned char> out) {
  // BCryptGenRandom takes a 32-bit length.
  constexpr std::size_t kMaxChunk = std::numeric_limits<ULONG>::max();
  // An empty span skips the loop and succeeds without a system call.
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kMaxChunk);
    // The null algorithm handle is accepted only because BCRYPT_USE_SYSTEM_PREFERRED_RNG names the
    // generator.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    // Dropping the filled front is what ends the loop.
    out = out.subspan(n);
  }
  return true;
}

}  // namespace qv
