/*
 * Computes a SHA-256 digest through OpenSSL's EVP interface: the constructor opens a context,
 * Update feeds it and HexDigest finalizes it, which ends its use.
 */
#include "appdev/sha256.h"

#include <openssl/evp.h>

#include "common/panic.h"

namespace qv::appdev {

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    throw Panic("SHA-256 is not available");
}

// Defined here because unique_ptr can delete State only where that type is complete.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(state_->context, data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so byte 0x0f gives "0f" and keeps its zero.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace qv::appdev
