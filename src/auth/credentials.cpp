/*
 * Keeps a tenant's login tokens in a SecretStore, splitting the access token across numbered
 * entries because one entry holds a limited number of bytes. Reading walks the entries upward
 * until the first missing one, so storing must also clear the leftovers of a longer token. The
 * refresh token takes a single entry.
 */
#include "auth/credentials.h"

#include <fmt/format.h>

#include "auth/errors.h"

namespace qv::auth {

// `size` must be above zero, or the loop would not advance. 5000 bytes with size 2048 give pieces
// of 2048, 2048 and 904; empty text gives none.
std::vector<std::string> Chunk(std::string_view text, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += size) {
    pieces.emplace_back(text.substr(at, size));
  }
  return pieces;
}

std::string Credentials::PieceService(int index) {
  return fmt::format("{} {}", kAccessTokenService, index);
}

Status Credentials::StoreAccessToken(const std::string& tenant, std::string_view token) {
  std::vector<std::string> pieces = Chunk(token, kAccessTokenPieceSize);
  // Checked before the first write, so an oversized token (above 50 * 2048 = 102400 bytes) leaves
  // the stored one untouched.
  if (pieces.size() > static_cast<std::size_t>(kMaxAccessTokenPieces)) {
    return Fail(ErrInvalidToken);
  }
  int count = static_cast<int>(pieces.size());
  for (int i = 0; i < count; ++i) {
    if (auto set = store_.Set(PieceService(i), tenant, pieces[i]); !set) return set;
  }
  // Remove what a longer earlier token left behind, so that reading stops at piece `count`.
  for (int i = count; i < kMaxAccessTokenPieces; ++i) {
    auto deleted = store_.Delete(PieceService(i), tenant);
    if (!deleted) {
      if (deleted.error().Is(ErrSecretNotFound)) break;
      return deleted;
    }
  }
  return {};
}

Result<std::string> Credentials::GetAccessToken(const std::string& tenant) {
  std::string token;
  for (int i = 0; i < kMaxAccessTokenPieces; ++i) {
    auto piece = store_.Get(PieceService(i), tenant);
    if (!piece) {
      // A missing piece 0 means no token and is an error; a later gap just marks the end.
      if (i > 0 && piece.error().Is(ErrSecretNotFound)) break;
      return Fail(piece.error());
    }
    token += *piece;
  }
  return token;
}

Status Credentials::StoreRefreshToken(const std::string& tenant, const std::string& token) {
  return store_.Set(std::string(kRefreshTokenService), tenant, token);
}

Result<std::string> Credentials::GetRefreshToken(const std::string& tenant) {
  return store_.Get(std::string(kRefreshTokenService), tenant);
}

Status Credentials::DeleteAccessToken(const std::string& tenant) {
  for (int i = 0; i < kMaxAccessTokenPieces; ++i) {
    auto deleted = store_.Delete(PieceService(i), tenant);
    if (!deleted) {
      if (i > 0 && deleted.error().Is(ErrSecretNotFound)) return {};
      return deleted;
    }
  }
  return {};
}

Status Credentials::DeleteTokens(const std::string& tenant) {
  Status access = DeleteAccessToken(tenant);
  Status refresh = store_.Delete(std::string(kRefreshTokenService), tenant);
  // When both deletions fail, the access token's error is the one reported.
  if (!access) return access;
  return refresh;
}

}  // namespace qv::auth
