// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <limits>

#include "common/panic.h"
#include "common/sha256.h"

namespace qv {

// Both handles start null, so the destructor releases just what was opened. If the Sha256
// constructor throws between the two calls, state_ is already built and still closes the provider.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    // The hash goes before the provider it was created from.
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The hash object's memory is left to the system (a null buffer), as Windows 7 and later allow.
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(
          BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw Panic("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  // BCryptHashData takes a 32-bit length.
  constexpr std::size_t kMaxChunk = std::numeric_limits<ULONG>::max();
  // Empty input makes no call. 5,368,709,120 bytes go as 4,294,967,295 and then 1,073,741,825.
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kMaxChunk);
    // The API takes a non-const pointer even for input it just reads.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, static_cast<ULONG>(n), 0)))
      throw Panic("SHA-256 failed");
    data.remove_prefix(n);
  }
}

std::array<unsigned char, Sha256::kDigestBytes> Sha256::Digest() {
  std::array<unsigned char, kDigestBytes> out{};
  // The output size must match the algorithm's digest length, here 32.
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(), out.size(), 0)))
    throw Panic("SHA-256 failed");
  return out;
}

}  // namespace qv
