#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

/// A SHA-256 digest computed piece by piece, by the system's own cryptography library.
class Sha256 {
 public:
  static constexpr std::size_t kDigestBytes = 32;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  /// The digest of everything given; once only.
  std::array<unsigned char, kDigestBytes> Digest();
  /// The same as 64 lowercase hexadecimal digits.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The digest of `text` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view text);

}  // namespace qv
