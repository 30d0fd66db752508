// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstring>

#include "common/ip_literal.h"

namespace qv {

// Parsing only: no socket is made, so no WSAStartup either.
IpLiteral ClassifyIpLiteral(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127 ? IpLiteral::kLoopback : IpLiteral::kOther;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0 ? IpLiteral::kLoopback
                                                               : IpLiteral::kOther;
  return IpLiteral::kNone;
}

}  // namespace qv
