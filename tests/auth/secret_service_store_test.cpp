/*
 * With each environment lookup empty, Get must fail by naming the missing bus, not with
 * ErrSecretNotFound, which would pass for an absent secret.
 */
#include "auth/secret_service_store.h"

#include <gtest/gtest.h>

namespace qv::auth {
namespace {

TEST(SecretServiceStoreTest, NoBusIsAClearError) {
  SecretServiceStore store([](const std::string&) { return std::nullopt; });
  auto got = store.Get("s", "u");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("no D-Bus session bus"), std::string::npos);
  EXPECT_FALSE(got.error().Is(ErrSecretNotFound));
}

}  // namespace
}  // namespace qv::auth
