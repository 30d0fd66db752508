#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <fmt/format.h>
#include <wincred.h>

#include <random>

#include "auth/system_secret_store.h"
#include "common/utf16.h"

namespace qv::auth {
namespace {

class CredentialManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    user_ = fmt::format("t{}.example.test", random());
  }
  void TearDown() override { (void)store_->Delete(kService, user_); }

  static constexpr const char* kService = "Quorvane CLI Refresh Token";
  std::unique_ptr<SecretStore> store_ = NewSystemSecretStore(nullptr);
  std::string user_;
};

// What other programs see: a generic credential named "service:user", the user as its user,
// kept on this machine, with the secret's bytes as they are.
TEST_F(CredentialManagerTest, EntriesAreGenericCredentialsNamedServiceColonUser) {
  const std::string secret =
      "r\xc3\xa9"
      "fresh\n";
  ASSERT_TRUE(store_->Set(kService, user_, secret));
  const std::wstring target = utf16::FromUtf8(std::string(kService) + ":" + user_);
  CREDENTIALW* credential = nullptr;
  ASSERT_TRUE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) << ::GetLastError();
  EXPECT_EQ(utf16::ToUtf8(credential->UserName), user_);
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                        credential->CredentialBlobSize),
            secret);
  ::CredFree(credential);
  EXPECT_EQ(*store_->Get(kService, user_), secret);
  // Another user of the same service is another entry.
  EXPECT_TRUE(store_->Get(kService, "other-" + user_).error().Is(ErrSecretNotFound));
}

TEST_F(CredentialManagerTest, MissingEntriesAreTheStoresNotFoundError) {
  auto got = store_->Get(kService, user_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrSecretNotFound));
  auto deleted = store_->Delete(kService, user_);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(ErrSecretNotFound));
}

// The system's limits, refused before the system sees them (Wine does not enforce the size).
TEST_F(CredentialManagerTest, SecretsOverAnEntrysSizeAndLongServiceNamesAreRefused) {
  EXPECT_TRUE(store_->Set(kService, user_, std::string(2560, 's')));
  EXPECT_EQ(store_->Get(kService, user_)->size(), 2560u);
  auto big = store_->Set(kService, user_, std::string(2561, 's'));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("2560"), std::string::npos) << big.error().Message();
  EXPECT_EQ(store_->Get(kService, user_)->size(), 2560u);

  const std::string long_service(512, 'x');
  EXPECT_FALSE(store_->Set(long_service, user_, "s"));
  EXPECT_FALSE(store_->Get(long_service, user_).error().Is(ErrSecretNotFound));
}

}  // namespace
}  // namespace qv::auth
