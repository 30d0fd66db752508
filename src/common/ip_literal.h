#pragma once

#include <string>

namespace qv {

/// What `text` is as an IP address literal, read by the system's own parser (so that it agrees
/// with what the socket calls would connect to).
enum class IpLiteral { kNone, kLoopback, kOther };
IpLiteral ClassifyIpLiteral(const std::string& text);

}  // namespace qv
