#include "common/loopback.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "common/ip_literal.h"

namespace qv {

namespace {
/// Longer than any IP literal or "localhost"; longer hosts are none of them.
constexpr std::size_t kMaxLiteralLength = 64;
}  // namespace

bool IsLocalhostName(std::string_view host) {
  return std::ranges::equal(host, std::string_view("localhost"), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > kMaxLiteralLength) return false;
  if (IsLocalhostName(host)) return true;
  std::string text(host);
  return ClassifyIpLiteral(text) == IpLiteral::kLoopback;
}

}  // namespace qv
