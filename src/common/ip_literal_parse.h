#pragma once

#include <span>
#include <string>

namespace qv {

// The system's own address parser, the only part of ClassifyIpLiteral that differs per system:
// `address` is 4 bytes for IPv4 or 16 for IPv6, in network order.
bool ParseIpLiteral(const std::string& text, std::span<unsigned char> address);

}  // namespace qv
