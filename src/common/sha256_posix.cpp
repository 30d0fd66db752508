/*
 * Hashes through one OpenSSL digest context, set up in the constructor, fed by updates and
 * finished once by the digest call.
 */
#include <openssl/evp.h>

#include "common/panic.h"
#include "common/sha256.h"

namespace qv {

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    throw Panic("SHA-256 is not available");
}

// Defaulted here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(state_->context, data.data(), data.size());
}

std::array<unsigned char, Sha256::kDigestBytes> Sha256::Digest() {
  std::array<unsigned char, kDigestBytes> out{};
  unsigned int length = 0;
  // The reported length must equal the 32 bytes of the array.
  if (EVP_DigestFinal_ex(state_->context, out.data(), &length) != 1 || length != out.size())
    throw Panic("SHA-256 failed");
  return out;
}

}  // namespace qv
