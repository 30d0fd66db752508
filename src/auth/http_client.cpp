/*
 * Decides where credentials may be posted and encodes the form that carries them, for the libcurl
 * and the WinHTTP transport alike. Each PostForm calls CheckTokenTarget before it sets up a
 * transfer; SplitAddress, which each transport implements with its own URL parser, supplies the
 * scheme and host that are judged.
 */
#include "auth/http_client.h"

#include <fmt/format.h>

#include "common/loopback.h"

namespace qv::auth {

const Error ErrRequestNotBuilt("the request cannot be built");

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Takes the bytes as unsigned, so one of 0x80 or more gives two hex digits and no sign: "a b/c"
// becomes "a+b%2Fc".
void AppendEscaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

Error NotBuilt(std::string message) { return Error::Wrap(std::move(message), ErrRequestNotBuilt); }

}  // namespace

Status CheckTokenTarget(const std::string& url) {
  auto target = SplitAddress(url);
  if (!target) return Fail(NotBuilt(fmt::format("parse \"{}\": invalid address", url)));
  const auto& [s, h] = *target;
  if (s == "https") return {};
  if (s == "http" && IsLoopbackHost(h)) return {};
  return Fail(NotBuilt(
      fmt::format("address \"{}\": only https, or http to this machine, is allowed", url)));
}

std::string FormEncode(const FormFields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    // Even an empty key and value leave a "=" behind, so only the first pair goes without a
    // separator.
    if (!out.empty()) out += '&';
    AppendEscaped(out, key);
    out += '=';
    AppendEscaped(out, value);
  }
  return out;
}

SystemHttpClient::SystemHttpClient(TransferTimeouts timeouts) : timeouts_(timeouts) {}

}  // namespace qv::auth
