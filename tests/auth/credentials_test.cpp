/*
 * Runs one set of checks on splitting tokens into pieces, reading them back and deleting them,
 * against both an in-memory store and the system's. The fixture picks the store from the test
 * parameter and makes up fresh tenant names. The tests then write through Credentials and look at
 * single pieces through the store itself, so the stored layout is checked as well as the result.
 * Deletion at the end goes through Credentials too, because entries in the system's store outlive
 * the process.
 */
#include "auth/credentials.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "auth/errors.h"
#include "auth/system_secret_store.h"

namespace qv::auth {
namespace {

std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The letters repeat every 26 bytes, so a lost or swapped piece of 2048 bytes shows up in a
// comparison. From a seed of 'x' the values run past 127, which also puts bytes outside ASCII into
// the token.
std::string Token(std::size_t bytes, char seed = 'a') {
  std::string t(bytes, ' ');
  for (std::size_t i = 0; i < bytes; ++i) t[i] = static_cast<char>(seed + i % 26);
  return t;
}

#if defined(_WIN32)
constexpr bool kStoreNeedsBus = false;  // Credential Manager is always there
#else
constexpr bool kStoreNeedsBus = true;  // the Secret Service: run under scripts/with-secret-service
#endif

// The same rules hold for the in-memory store and the system's (Secret Service, Credential
// Manager).
class CredentialsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      store_ = std::make_unique<MemorySecretStore>();
    } else {
      // With QV_REQUIRE_SECRET_SERVICE set, a missing bus no longer skips the test, so a run meant
      // to cover the Secret Service cannot pass by skipping.
      if (kStoreNeedsBus && !Env("DBUS_SESSION_BUS_ADDRESS") && !Env("QV_REQUIRE_SECRET_SERVICE")) {
        GTEST_SKIP() << "no session bus; run under scripts/with-secret-service";
      }
      store_ = NewSystemSecretStore(Env);
    }
    // Parallel test processes share one keyring; each test works on tenants of its own.
    std::random_device random;
    tenant_ = fmt::format("t{}.example.test", random());
    other_ = "other-" + tenant_;
  }
  void TearDown() override {
    // Still null when SetUp skipped, since TearDown runs even then.
    if (store_) {
      Credentials c(*store_);
      (void)c.DeleteTokens(tenant_);
      (void)c.DeleteTokens(other_);
    }
  }
  std::string Piece(int i) { return fmt::format("Quorvane CLI Access Token {}", i); }
  // Any error counts as absent, not just ErrSecretNotFound.
  bool Exists(int i) { return store_->Get(Piece(i), tenant_).has_value(); }

  std::unique_ptr<SecretStore> store_;
  std::string tenant_, other_;
};

TEST_P(CredentialsTest, AccessTokenRoundTripsAcrossPieceBoundaries) {
  Credentials c(*store_);
  struct Case {
    std::size_t bytes;
    int pieces;
  };
  // Sizes sit on the edges of a 2048-byte piece: 2049 bytes need a second piece for one byte, and
  // 50 * 2048 fills the largest token allowed. They grow, so no case depends on an earlier one's
  // pieces being removed.
  for (Case k : {Case{1, 1}, Case{2048, 1}, Case{2049, 2}, Case{50 * 2048, 50}}) {
    std::string token = Token(k.bytes);
    ASSERT_TRUE(c.StoreAccessToken(tenant_, token)) << k.bytes;
    auto read = c.GetAccessToken(tenant_);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, token) << k.bytes;
    EXPECT_TRUE(Exists(k.pieces - 1));
    EXPECT_FALSE(Exists(k.pieces)) << k.bytes;
  }
}

TEST_P(CredentialsTest, TooLongTokenIsRefusedAndChangesNothing) {
  Credentials c(*store_);
  ASSERT_TRUE(c.StoreAccessToken(tenant_, "short"));
  auto stored = c.StoreAccessToken(tenant_, Token(50 * 2048 + 1));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().Is(ErrInvalidToken));
  EXPECT_EQ(stored.error().Message(), "token is invalid");
  EXPECT_EQ(*c.GetAccessToken(tenant_), "short");
}

TEST_P(CredentialsTest, ShorterTokenRemovesLeftoverPieces) {
  Credentials c(*store_);
  // 5000 bytes make pieces 0 to 2 (2048, 2048, 904); the 3000 stored next need only 0 and 1. A
  // piece 2 left behind would be read as the new token's tail.
  ASSERT_TRUE(c.StoreAccessToken(tenant_, Token(5000, 'x')));
  ASSERT_TRUE(Exists(2));
  std::string shorter = Token(3000, 'b');
  ASSERT_TRUE(c.StoreAccessToken(tenant_, shorter));
  EXPECT_TRUE(Exists(1));
  EXPECT_FALSE(Exists(2));
  EXPECT_EQ(*c.GetAccessToken(tenant_), shorter);
}

TEST_P(CredentialsTest, ReadingStopsAtTheFirstGapAndNeedsPieceZero) {
  Credentials c(*store_);
  auto missing = c.GetAccessToken(tenant_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrSecretNotFound));

  ASSERT_TRUE(store_->Set(Piece(0), tenant_, "aa"));
  ASSERT_TRUE(store_->Set(Piece(1), tenant_, "bb"));
  // Piece 2 is missing, so piece 3 must not be joined on.
  ASSERT_TRUE(store_->Set(Piece(3), tenant_, "stray"));
  EXPECT_EQ(*c.GetAccessToken(tenant_), "aabb");
  ASSERT_TRUE(store_->Delete(Piece(3), tenant_));
}

TEST_P(CredentialsTest, DeleteTokensTriesBothAndKeepsOtherTenants) {
  Credentials c(*store_);
  ASSERT_TRUE(c.StoreAccessToken(other_, "theirs"));
  ASSERT_TRUE(c.StoreRefreshToken(other_, "their-refresh"));

  // Only a refresh token: it is deleted, but the missing access token is the answer.
  ASSERT_TRUE(c.StoreRefreshToken(tenant_, "refresh"));
  auto deleted = c.DeleteTokens(tenant_);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(ErrSecretNotFound));
  EXPECT_TRUE(c.GetRefreshToken(tenant_).error().Is(ErrSecretNotFound));

  // Three pieces this time, and both tokens present, so deletion succeeds.
  ASSERT_TRUE(c.StoreAccessToken(tenant_, Token(4100)));
  ASSERT_TRUE(c.StoreRefreshToken(tenant_, "refresh"));
  EXPECT_TRUE(c.DeleteTokens(tenant_));
  EXPECT_FALSE(Exists(0));

  EXPECT_EQ(*c.GetAccessToken(other_), "theirs");
  EXPECT_EQ(*c.GetRefreshToken(other_), "their-refresh");
}

INSTANTIATE_TEST_SUITE_P(Stores, CredentialsTest, ::testing::Values("memory", "system"));

TEST(ChunkTest, CutsByBytes) {
  EXPECT_TRUE(Chunk("", 4).empty());
  EXPECT_EQ(Chunk("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  // The cut falls inside the second two-byte character; pieces need not be valid UTF-8 by
  // themselves.
  EXPECT_EQ(Chunk("\xc3\xa9\xc3\xa9", 3), (std::vector<std::string>{"\xc3\xa9\xc3", "\xa9"}));
}

}  // namespace
}  // namespace qv::auth
