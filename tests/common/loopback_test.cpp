#include <gtest/gtest.h>

#include "common/loopback.h"

namespace qv {
namespace {

TEST(IsLoopbackHost, OnlyLiteralsAndTheReservedName) {
  struct Case {
    const char* host;
    bool loopback;
    bool name = false;  // IsLocalhostName: connected to without the resolver
  } cases[] = {
      {"localhost", true, true},
      {"LocalHost", true, true},
      {"[localhost]", true, false},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"127.attacker.invalid", false},  // a name, whatever it starts with
      {"127.0.0.1.attacker.invalid", false},
      {"localhost.attacker.invalid", false},
      {"localhost.", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:127.0.0.1", false},
      {"[::1", false},
      {"", false},
      {"127.1", false},  // not a dotted quad: resolvers differ on what it means
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
    EXPECT_EQ(IsLocalhostName(c.host), c.name) << c.host;
  }
}

}  // namespace
}  // namespace qv
