/*
 * Turns a finished digest into lowercase hex, for an incremental hash or in one call.
 */
#include "common/sha256.h"

namespace qv {

std::string Sha256::HexDigest() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : Digest()) {
    // High nibble first: byte 0xA7 gives "a7".
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  Sha256 digest;
  digest.Update(text);
  return digest.HexDigest();
}

}  // namespace qv
