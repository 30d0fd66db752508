/*
 * Checks which commands need a login and what the user sees when there is none. A fake
 * authenticator with a fixed answer is placed in the context, and RunLoginGate then asks it or
 * leaves it alone, depending on the command path. The tests read the returned status, the captured
 * output and the call count.
 */
#include "cli/login_gate.h"

#include <sstream>

#include <gtest/gtest.h>

#include "auth/errors.h"

namespace qv::cli {
namespace {

class FakeGateAuth : public GateAuthenticator {
 public:
  explicit FakeGateAuth(Status answer) : answer_(std::move(answer)) {}
  Status EnsureFreshLogin() override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  Status answer_;
};

// The streams are declared before ctx because members are initialised in declaration order and ctx
// is built from them.
struct Harness {
  std::istringstream in;
  std::ostringstream out, err;
  Context ctx{in, out, err};
};

TEST(LoginGateTest, OnlyListPushAndLogAreGated) {
  for (const char* path : {"quorvane list", "quorvane push", "quorvane log"}) {
    EXPECT_TRUE(CommandRequiresAuthentication(path)) << path;
  }
  for (const char* path : {"quorvane organization list", "quorvane organization create",
                           "quorvane publish", "quorvane dev", "quorvane", "list",
                           "quorvane list ", "quorvane lists"}) {
    EXPECT_FALSE(CommandRequiresAuthentication(path)) << path;
  }
}

TEST(LoginGateTest, NotLoggedInTellsHowToLogIn) {
  Harness h;
  // The error is wrapped, so the gate has to recognise ErrNotLoggedIn beneath the added text.
  FakeGateAuth auth(Fail(Wrapf(auth::ErrNotLoggedIn, "reading store: {}")));
  h.ctx.gate_auth = &auth;
  auto status = RunLoginGate("quorvane push", h.ctx);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "not authorized");
  EXPECT_EQ(h.out.str(),
            "\"quorvane push\" can only be used when logged in.\n\n"
            "Use \"quorvane login\" to enable this command.\n");
}

TEST(LoginGateTest, OtherFailuresPassThroughAndUngatedCommandsSkipTheCheck) {
  Harness h;
  FakeGateAuth auth(Fail(auth::ErrInvalidToken));
  h.ctx.gate_auth = &auth;
  auto status = RunLoginGate("quorvane list", h.ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(auth::ErrInvalidToken));
  EXPECT_EQ(h.out.str(), "");

  EXPECT_TRUE(RunLoginGate("quorvane organization list", h.ctx));
  // Still one call, from the gated command before it.
  EXPECT_EQ(auth.calls, 1);
}

}  // namespace
}  // namespace qv::cli
