// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <memory>

#include "common/interface_addresses.h"

namespace qv {

namespace {
// The table is sized by the system; it asks for more when adapters appear between two calls.
constexpr int kMaxAttempts = 4;
// A table that fits in this needs only one call; a larger one costs a second call with the size
// the system reported.
constexpr ULONG kFirstGuessBytes = 16 * 1024;
}  // namespace

// Fetches the adapter table into a buffer that grows on demand, then copies out each adapter's
// unicast addresses. An empty list means the call failed, the attempts ran out or there was
// nothing to list.
std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> addresses;
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = kFirstGuessBytes;
  std::unique_ptr<unsigned char[]> table;
  // Starting from the overflow code lets the loop run its first attempt.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kMaxAttempts && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // On overflow the previous call has stored the needed size in `size`, so this buffer is larger
    // than the last one.
    table = std::make_unique<unsigned char[]>(size);
    result = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(table.get()), &size);
  }
  if (result != NO_ERROR) return addresses;
  // The adapters and their addresses are linked by pointers into `table`, which therefore has to
  // outlive both loops.
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(table.get());
       adapter != nullptr; adapter = adapter->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* socket_address = unicast->Address.lpSockaddr;
      if (socket_address == nullptr) continue;
      InterfaceAddress address;
      if (socket_address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(socket_address);
        // Already in network byte order; the other 12 bytes stay zero.
        std::memcpy(address.bytes.data(), &in->sin_addr, 4);
      } else if (socket_address->sa_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(socket_address);
        address.v6 = true;
        std::memcpy(address.bytes.data(), &in->sin6_addr, 16);
      } else {
        continue;
      }
      addresses.push_back(address);
    }
  }
  return addresses;
}

}  // namespace qv
