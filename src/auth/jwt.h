#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qv::auth {

/// The registered claims the client reads; times are whole seconds since 1970.
struct TokenClaims {
  std::optional<std::int64_t> issued_at;   // "iat"
  std::optional<std::int64_t> expires_at;  // "exp"
  std::optional<std::int64_t> not_before;  // "nbf"
  std::optional<std::string> issuer;       // "iss"
};

/// Reads a JWT's claims without verifying its signature: three dot-separated base64url parts,
/// a JSON object header and payload, and numeric times / a text issuer where present.
Result<TokenClaims> ParseUnverified(std::string_view token);

/// Checks the claims against `now` with zero skew, comparing whole seconds, in the order
/// iat, exp, nbf, iss; an absent time claim (or one of 0) is not checked.
Status ValidateClaims(const TokenClaims& claims, std::string_view expected_issuer,
                      std::chrono::system_clock::time_point now);

}  // namespace qv::auth
