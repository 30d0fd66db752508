// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "common/ip_literal_parse.h"

namespace qv {

// Parsing only: no socket is made, so no WSAStartup either.
bool ParseIpLiteral(const std::string& text, std::span<unsigned char> address) {
  return inet_pton(address.size() == 4 ? AF_INET : AF_INET6, text.c_str(), address.data()) == 1;
}

}  // namespace qv
