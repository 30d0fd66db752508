/*
 * Checks which commands demand a login and what the gate does with the authenticator's answer. The
 * authenticator is a fake with a fixed reply and a call counter, which the gate reaches through
 * the context's gate_auth pointer. One case walks the whole command tree; the others run the gate
 * on a small hand-built command.
 */
#include "cli/login_gate.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "auth/errors.h"
#include "cli/root.h"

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

struct Harness {
  std::istringstream in;
  std::ostringstream out, err;
  // Built from the streams above, so they must stay declared before it.
  Context ctx{in, out, err};
};

void CollectGated(const Command& command, std::set<std::string>& out) {
  if (command.requires_login) out.insert(command.Path());
  for (const auto& child : command.children) CollectGated(*child, out);
}

TEST(LoginGateTest, OnlyListPushAndLogAreGated) {
  Harness h;
  std::set<std::string> gated;
  VisitCommandTree(h.ctx, [&](const Command& root) { CollectGated(root, gated); });
  EXPECT_EQ(gated, (std::set<std::string>{"quorvane list", "quorvane push", "quorvane log"}));
}

// A command of the tree's shape, without flags: the gate reads only its path and its mark.
struct Node {
  explicit Node(std::string use, bool requires_login) {
    root.use = "quorvane";
    command.use = std::move(use);
    // Points into this same object, so a copied Node would still refer to the root of the one it
    // was copied from.
    command.parent = &root;
    command.requires_login = requires_login;
  }
  Command root, command;
};

TEST(LoginGateTest, NotLoggedInTellsHowToLogIn) {
  Harness h;
  // Wrapped on purpose: the gate has to recognise ErrNotLoggedIn beneath the added text.
  FakeGateAuth auth(Fail(Wrapf(auth::ErrNotLoggedIn, "reading store: {}")));
  h.ctx.gate_auth = &auth;
  auto status = RunLoginGate(Node("push", true).command, h.ctx);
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
  auto status = RunLoginGate(Node("list", true).command, h.ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(auth::ErrInvalidToken));
  EXPECT_EQ(h.out.str(), "");

  EXPECT_TRUE(RunLoginGate(Node("publish", false).command, h.ctx));
  // Still 1 from the "list" run: the ungated command succeeds without asking an authenticator that
  // would have failed it.
  EXPECT_EQ(auth.calls, 1);
}

}  // namespace
}  // namespace qv::cli
