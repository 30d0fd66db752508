/*
 * Decodes a JWT's claims and checks them against a given time and an expected issuer.
 * ParseUnverified splits the token, decodes header and payload through DecodeObject, and lifts the
 * claims into TokenClaims; ValidateClaims then judges those values alone. The signature part is
 * neither decoded nor verified, so success says nothing about who made the token.
 */
#include "auth/jwt.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "auth/errors.h"

namespace qv::auth {
namespace {

Error Malformed(std::string_view why) { return Errorf("token is malformed: {}", why); }

// base64url without padding (a trailing '=' padding is tolerated).
std::optional<std::string> DecodeSegment(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character carries only 6 bits, too few for a byte, so no valid encoding has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    // At most 12 bits are pending here; bits already emitted sit above them and are masked off.
    // "TQ" gives 19 and 16, so buffer is 19 * 64 + 16 = 1232, and 1232 >> 4 = 77 is 'M'; the last
    // 4 bits are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

Result<nlohmann::json> DecodeObject(std::string_view segment, std::string_view part) {
  auto raw = DecodeSegment(segment);
  if (!raw) return Fail(Malformed(fmt::format("could not base64 decode {}", part)));
  // With exceptions off, bad JSON comes back as a discarded value; an empty segment ends up there
  // too.
  auto value = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    return Fail(Malformed(fmt::format("could not JSON decode {}", part)));
  }
  return value;
}

Status ReadTime(const nlohmann::json& claims, const char* name, std::optional<std::int64_t>& out) {
  auto it = claims.find(name);
  // An absent or null claim leaves `out` empty and is no error.
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_number())
    return Fail(Errorf("token has invalid claims: invalid type for claim {}", name));
  double seconds = it->get<double>();
  // The bound lies just under the int64 maximum of about 9.223e18, so the conversions below cannot
  // overflow.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e18) {
    return Fail(Errorf("token has invalid claims: invalid type for claim {}", name));
  }
  // Integers skip the double, which is exact only up to 2^53; fractions are cut, 1700000000.9
  // becoming 1700000000.
  out = it->is_number_integer() ? it->get<std::int64_t>()
                                : static_cast<std::int64_t>(std::trunc(seconds));
  return {};
}

}  // namespace

Result<TokenClaims> ParseUnverified(std::string_view token) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Fail(Malformed("token contains an invalid number of segments"));
  auto header = DecodeObject(parts[0], "header");
  if (!header) return Fail(header.error());
  auto payload = DecodeObject(parts[1], "claims");
  if (!payload) return Fail(payload.error());

  TokenClaims claims;
  if (auto s = ReadTime(*payload, "iat", claims.issued_at); !s) return Fail(s.error());
  if (auto s = ReadTime(*payload, "exp", claims.expires_at); !s) return Fail(s.error());
  if (auto s = ReadTime(*payload, "nbf", claims.not_before); !s) return Fail(s.error());
  if (auto it = payload->find("iss"); it != payload->end() && !it->is_null()) {
    if (!it->is_string())
      return Fail(Error("token has invalid claims: invalid type for claim iss"));
    claims.issuer = it->get<std::string>();
  }
  return claims;
}

Status ValidateClaims(const TokenClaims& claims, std::string_view expected_issuer,
                      std::chrono::system_clock::time_point now) {
  // With exp 1000, a clock at 999.9 floors to 999 and passes, while 1000 is expired; iat 1000
  // already passes at 1000.
  std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  auto present = [](const std::optional<std::int64_t>& t) { return t && *t != 0; };
  if (present(claims.issued_at) && seconds < *claims.issued_at) return Fail(ErrInvalidToken);
  if (present(claims.expires_at) && seconds >= *claims.expires_at) return Fail(ErrExpiredToken);
  if (present(claims.not_before) && seconds < *claims.not_before) {
    return Fail(Error("token has invalid claims: token is not valid yet"));
  }
  // Unlike the times, the issuer is compulsory.
  if (!claims.issuer || *claims.issuer != expected_issuer) {
    return Fail(Error("token has invalid claims: token has invalid issuer"));
  }
  return {};
}

}  // namespace qv::auth
