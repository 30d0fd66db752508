/*
 * Picks the family from the span's size; inet_pton returns 1 only for a valid literal, so both 0
 * (malformed) and -1 (unsupported family) become false.
 */
#include <arpa/inet.h>

#include "common/ip_literal_parse.h"

namespace qv {

bool ParseIpLiteral(const std::string& text, std::span<unsigned char> address) {
  return inet_pton(address.size() == 4 ? AF_INET : AF_INET6, text.c_str(), address.data()) == 1;
}

}  // namespace qv
