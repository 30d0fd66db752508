#pragma once

#include <string_view>

namespace qv {

/// True when `host` names this machine whatever the network says: an IPv4 literal in
/// 127.0.0.0/8, the IPv6 literal ::1 (with or without brackets), or the name "localhost" in any
/// case. Names that merely look local ("127.example", "localhost.example") are not loopback:
/// any DNS server may point them anywhere.
bool IsLoopbackHost(std::string_view host);

/// True for the name "localhost" in any case: this machine even where the system's resolver does
/// not know it (no /etc/hosts), so clients connect to its loopback addresses without asking.
bool IsLocalhostName(std::string_view host);

}  // namespace qv
