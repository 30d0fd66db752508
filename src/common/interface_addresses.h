#pragma once

#include <array>
#include <vector>

namespace qv {

/// One address of a network interface of this machine, in network byte order.
struct InterfaceAddress {
  bool v6 = false;
  /// The first 4 bytes for IPv4; all 16 for IPv6.
  std::array<unsigned char, 16> bytes{};
};

/// The IPv4 and IPv6 addresses of this machine's interfaces, loopback included; empty when the
/// system does not say.
std::vector<InterfaceAddress> InterfaceAddresses();

}  // namespace qv
