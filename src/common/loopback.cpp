/*
 * Decides from the spelling of a host alone, without a DNS lookup, whether it is loopback:
 * brackets come off first, then the name, IPv4 and IPv6 forms are tried in turn.
 */
#include "common/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace qv {

namespace {
/// Longer than any IP literal or "localhost"; longer hosts are none of them.
constexpr std::size_t kMaxLiteralLength = 64;
}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > kMaxLiteralLength) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  if (std::ranges::equal(text, std::string_view("localhost"), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

}  // namespace qv
