#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv::appdev {

/// A SHA-256 digest computed piece by piece. The one place the hash library is named, so that a
/// port can put another behind it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  /// The digest of everything given, as 64 lowercase hexadecimal digits; once only.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::appdev
