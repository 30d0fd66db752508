/*
 * Tries the text as IPv4 and then as IPv6; the length of the array passed to ParseIpLiteral picks
 * the family. Text that neither parse accepts, such as a host name, is kNone.
 */
#include "common/ip_literal.h"

#include <algorithm>
#include <array>

#include "common/ip_literal_parse.h"

namespace qv {

IpLiteral ClassifyIpLiteral(const std::string& text) {
  std::array<unsigned char, 4> v4{};
  // The whole 127/8 block is loopback, so the first byte decides.
  if (ParseIpLiteral(text, v4)) return v4[0] == 127 ? IpLiteral::kLoopback : IpLiteral::kOther;
  std::array<unsigned char, 16> v6{};
  if (ParseIpLiteral(text, v6)) {
    // ::1 is the only IPv6 loopback address.
    bool loopback = v6[15] == 1 &&
                    std::all_of(v6.begin(), v6.end() - 1, [](unsigned char b) { return b == 0; });
    return loopback ? IpLiteral::kLoopback : IpLiteral::kOther;
  }
  return IpLiteral::kNone;
}

}  // namespace qv
