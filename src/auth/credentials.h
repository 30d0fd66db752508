#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "auth/secret_store.h"
#include "common/error.h"

namespace qv::auth {

inline constexpr std::string_view kAccessTokenService = "Quorvane CLI Access Token";
inline constexpr std::string_view kRefreshTokenService = "Quorvane CLI Refresh Token";
/// One store entry holds at most this many bytes of the access token.
inline constexpr std::size_t kAccessTokenPieceSize = 2048;
inline constexpr int kMaxAccessTokenPieces = 50;

/// Cuts `text` into consecutive pieces of `size` bytes; the last holds the remainder.
std::vector<std::string> Chunk(std::string_view text, std::size_t size);

/// The login's tokens in the credential store, addressed by the identity tenant as user name.
/// The access token is spread over numbered entries: pieces 0..m-1 exist and piece m does not.
class Credentials {
 public:
  explicit Credentials(SecretStore& store) : store_(store) {}

  Status StoreAccessToken(const std::string& tenant, std::string_view token);
  Result<std::string> GetAccessToken(const std::string& tenant);
  Status StoreRefreshToken(const std::string& tenant, const std::string& token);
  Result<std::string> GetRefreshToken(const std::string& tenant);
  /// Deletes the access token and the refresh token; both are always attempted.
  Status DeleteTokens(const std::string& tenant);

 private:
  Status DeleteAccessToken(const std::string& tenant);
  static std::string PieceService(int index);
  SecretStore& store_;
};

}  // namespace qv::auth
