/*
 * Checks how settings are loaded through a lookup function passed in by the caller, so the test
 * never touches the real environment.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace qv {
namespace {

TEST(Settings, EnvironmentOverridesAndThePlatformAddressesThatHaveNoBuiltInValue) {
  // A lookup that finds nothing yields the built-in values, the baseline for the comparison below.
  const Settings built_in = Settings::Load([](const std::string&) { return std::nullopt; });
  EXPECT_FALSE(built_in.api_url.empty());
  EXPECT_EQ(built_in.frontend_public_url, "");
  EXPECT_EQ(built_in.proxy_public_url, "");

  const std::map<std::string, std::string> environment = {
      {"QUORVANE_API_URL", "http://127.0.0.1:9/query"},
      {"QUORVANE_WS_URL", ""},  // empty: the built-in value stays
      {"FRONTEND_PUBLIC_URL", "https://apps.example.com//"},
      {"PROXY_PUBLIC_URL", "https://proxy.example.com/"},
  };
  // The return type is spelled out because the two returns, nullopt and a string, would otherwise
  // deduce different types.
  const Settings loaded =
      Settings::Load([&](const std::string& name) -> std::optional<std::string> {
        auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
      });
  EXPECT_EQ(loaded.api_url, "http://127.0.0.1:9/query");
  // Compared with the baseline, not a literal, so the test survives a change of the built-in
  // address.
  EXPECT_EQ(loaded.ws_url, built_in.ws_url);
  // Kept as given: trailing slashes are the address builders' business.
  EXPECT_EQ(loaded.frontend_public_url, "https://apps.example.com//");
  EXPECT_EQ(loaded.proxy_public_url, "https://proxy.example.com/");
}

}  // namespace
}  // namespace qv
