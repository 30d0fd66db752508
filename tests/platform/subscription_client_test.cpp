// The graphql-ws subscription client against scripted websocket servers on loopback ports.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/graphql_client.h"
#include "platform/secure_ws_server.h"
#include "platform/stalling_server.h"
#include "platform/subscription_client.h"
#include "platform/ws_test_server.h"

namespace qv::platform {
namespace {

using Json = nlohmann::json;
using testing::Peer;
using testing::WsTestServer;

// Retries follow 10 ms apart, while the retry window and the message time-out stay at 10 s, so a
// passing run is quick and a slow machine does not trip a bound. A test that waits for a bound to
// strike shortens that field on the returned settings.
SubscriptionSettings Fast(const std::string& url) {
  SubscriptionSettings s;
  s.url = url;
  s.retry_delay = std::chrono::milliseconds(10);
  s.retry_timeout = std::chrono::seconds(10);
  s.message_timeout = std::chrono::seconds(10);
  return s;
}

// The server gets its port from the system when it is built, so the address has to be asked of it
// each time.
std::string Url(const WsTestServer& server, const char* host = "127.0.0.1", const char* scheme = "ws") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(server.Port()) + "/query";
}

/// Reads until the client goes away.
void Drain(Peer& peer) {
  // A script has to stay in here rather than return: Beast answers the client's close frame only
  // from within a read, and the server keeps the socket open after the script ends, so the client
  // would otherwise wait for its close handshake.
  while (peer.Read()) {
  }
}

/// The error callback that push and log install: one slot for the first error.
struct FirstErrorSlot {
  // Held for the whole callback, so that finding out whether an error is the first and recording
  // it are one step.
  std::mutex mutex;
  std::optional<Error> first;
  std::vector<std::string> printed;

  // An empty result tells the client to carry on, an error ends the run with that error. The slot
  // is not emptied by data that arrives in between, so a later failure still counts as the second.
  // The callback keeps a pointer to the slot, which must outlive the client's run.
  ErrorCallback Callback() {
    return [this](SubscriptionClient&, const Error& error) -> std::optional<Error> {
      std::lock_guard lock(mutex);
      if (!first) {
        printed.push_back("Error occurred listening for deploy logs.\nError: " + error.Message() + "\nRetrying...\n");
        first = error;
        return std::nullopt;
      }
      // The text is compared letter for letter in ErrorCallbackCarriesOnOnceThenGivesUp, so a
      // change of wording has to be made in both places.
      printed.push_back("Error occurred listening for deploy logs. This does not mean that you app will be "
                        "unavailable.\nFirst error: " +
                        first->Message() + "\nSecond error: " + error.Message() + "\n");
      return error;
    };
  }
};

// Keeps what a subscription's handler was given, data apart from errors, in order of arrival. The
// handler refers back to this object, which therefore has to outlive the run. The verdict runs
// with the mutex held: it must not call a handler of the same object, or it would lock the mutex
// twice.
struct Collected {
  std::mutex mutex;
  std::vector<std::string> data;
  std::vector<std::string> errors;
  SubscriptionHandler Handler(std::function<Status(const std::string&)> verdict = nullptr) {
    return [this, verdict](const Result<std::string>& payload) -> Status {
      std::lock_guard lock(mutex);
      if (!payload) {
        // An error is noted and answered with success, so by itself it does not make the run fail.
        errors.push_back(payload.error().Message());
        return {};
      }
      data.push_back(*payload);
      // Without a verdict each payload is accepted. A verdict that fails becomes the handler's own
      // failure, which the client passes to its error callback.
      return verdict ? verdict(*payload) : Status{};
    };
  }
};

TEST(Subscriptions, DeliversDataInOrderEndsOnCompleteAndSendsTheTokenOnlyWhenLoggedIn) {
  // One round with a token and one without, each with a server of its own, so the single handshake
  // checked below belongs to that round.
  for (std::optional<std::string> token : {std::optional<std::string>("tok-9"), std::optional<std::string>()}) {
    SCOPED_TRACE(token.value_or("<none>"));
    Json start;
    WsTestServer server([&](Peer& peer, int) {
      auto s = peer.AcceptSubscription();
      if (!s) return;
      start = *s;
      std::string id = (*s)["id"];
      for (int i = 1; i <= 3; ++i) peer.SendData(id, {{"logs", {{"message", "line " + std::to_string(i)}}}});
      peer.Send(Json{{"id", id}, {"type", "complete"}}.dump());
      Drain(peer);
    });
    auto settings = Fast(Url(server));
    settings.bearer_token = token;
    SubscriptionClient client(settings);
    Collected got;
    auto id = client.Subscribe("subscription ($appId:ID!){logs(appId: $appId){time,message}}", Json{{"appId", "a1"}},
                               got.Handler());
    ASSERT_TRUE(id.has_value());
    auto run = client.Run();
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    ASSERT_EQ(got.data.size(), 3u);
    // The third payload stands for the order. It holds only what was under "data" in the message:
    // the envelope that SendData puts around it is gone by the time the handler sees it.
    EXPECT_EQ(Json::parse(got.data[2]), (Json{{"logs", {{"message", "line 3"}}}}));
    EXPECT_EQ(start["payload"]["variables"], (Json{{"appId", "a1"}}));
    EXPECT_EQ(start["payload"]["query"], "subscription ($appId:ID!){logs(appId: $appId){time,message}}");

    auto handshakes = server.Handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0]["sec-websocket-protocol"], "graphql-ws");
    if (token) {
      // Header names are looked up in lower case because the server stores them that way, however
      // the client spelled them.
      EXPECT_EQ(handshakes[0]["authorization"], "Bearer " + *token);
    } else {
      // Without a login the header has to be absent, not merely empty.
      EXPECT_FALSE(handshakes[0].contains("authorization"));
    }
  }
}

TEST(Subscriptions, RetriesAFailedConnectionUntilTheServerAnswers) {
  WsTestServer server(
      [](Peer& peer, int) {
        auto s = peer.AcceptSubscription();
        if (!s) return;
        peer.SendData((*s)["id"], {{"n", 1}});
        peer.Send(Json{{"id", (*s)["id"]}, {"type", "complete"}}.dump());
        Drain(peer);
      },
      std::nullopt, /*refuse_first=*/3);
  SubscriptionClient client(Fast(Url(server)));
  Collected got;
  ASSERT_TRUE(client.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
  auto run = client.Run();
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  // The server closes connections 0, 1 and 2 right after accepting them and serves the next: 3 + 1
  // = 4, counted alike by the client and the server.
  EXPECT_EQ(client.ConnectionAttempts(), 4);
  EXPECT_EQ(server.Connections(), 4);
  EXPECT_EQ(got.data.size(), 1u);
}

TEST(Subscriptions, GivesUpWithTheLastErrorWhenTheRetryWindowEnds) {
  // Nothing listens on this port, so each attempt fails at the connect step.
  auto settings = Fast("ws://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/query");
  // With 10 ms between attempts, a window of 200 ms has room for several of them; the test asks
  // for two at least, so that a slow machine passes as well.
  settings.retry_timeout = std::chrono::milliseconds(200);
  SubscriptionClient client(settings);
  bool callback_called = false;
  client.OnError([&](SubscriptionClient&, const Error& e) -> std::optional<Error> {
    callback_called = true;
    return e;
  });
  Collected got;
  ASSERT_TRUE(client.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
  auto run = client.Run();
  ASSERT_FALSE(run.has_value());
  // Only the prefix is compared, since the rest is the system's own wording for the refused
  // connection.
  EXPECT_TRUE(run.error().Message().starts_with("websocket connect: ")) << run.error().Message();
  EXPECT_GE(client.ConnectionAttempts(), 2);
  // Failures to connect are retried silently and come back as the result of Run; the callback is
  // kept for errors after a connection was made.
  EXPECT_FALSE(callback_called);
}

// The first handler failure is reported and the subscription is made again on a new
// connection; the second gives up and becomes the run's result.
TEST(Subscriptions, ErrorCallbackCarriesOnOnceThenGivesUp) {
  // Each connection's script runs on a worker thread of its own, so the list they share needs a
  // lock.
  std::mutex starts_mutex;
  std::vector<Json> starts;
  WsTestServer server([&](Peer& peer, int connection) {
    auto s = peer.AcceptSubscription();
    if (!s) return;
    {
      std::lock_guard lock(starts_mutex);
      starts.push_back(*s);
    }
    // The connection's index makes the failures distinguishable: the first connection yields "boom
    // 0", the one made after the retry "boom 1".
    peer.SendData((*s)["id"], {{"buildEvents", {{"__typename", "BuildEventFailure"}, {"result", "boom " + std::to_string(connection)}}}});
    Drain(peer);
  });
  SubscriptionClient client(Fast(Url(server)));
  FirstErrorSlot slot;
  client.OnError(slot.Callback());
  Collected got;
  ASSERT_TRUE(client.Subscribe("subscription{buildEvents}", Json{{"buildId", "b"}}, got.Handler([](const std::string& d) {
    // The handler turns the payload into a failed status. That is what reaches the error callback
    // here, as the connection itself stays healthy.
    return Status(Fail(Json::parse(d)["buildEvents"]["result"].get<std::string>()));
  })).has_value());
  auto run = client.Run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Message(), "boom 1");
  ASSERT_EQ(slot.printed.size(), 2u);
  EXPECT_EQ(slot.printed[0], "Error occurred listening for deploy logs.\nError: boom 0\nRetrying...\n");
  EXPECT_EQ(slot.printed[1],
            "Error occurred listening for deploy logs. This does not mean that you app will be unavailable.\n"
            "First error: boom 0\nSecond error: boom 1\n");
  std::lock_guard lock(starts_mutex);
  ASSERT_EQ(starts.size(), 2u);
  // The payloads have to match, as the same query and variables are sent again; the whole messages
  // are not compared, so the ids are free to differ.
  EXPECT_EQ(starts[0]["payload"], starts[1]["payload"]);
}

TEST(Subscriptions, LostConnectionIsReportedThenResumed) {
  WsTestServer server([](Peer& peer, int connection) {
    auto s = peer.AcceptSubscription();
    if (!s) return;
    // Dropped only after the start message was read, and without a close frame: the client sees a
    // failed read rather than an orderly end, and has a subscription to make again.
    if (connection == 0) return peer.Drop();
    peer.SendData((*s)["id"], {{"n", connection}});
    peer.Send(Json{{"id", (*s)["id"]}, {"type", "complete"}}.dump());
    Drain(peer);
  });
  SubscriptionClient client(Fast(Url(server)));
  FirstErrorSlot slot;
  client.OnError(slot.Callback());
  Collected got;
  ASSERT_TRUE(client.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
  auto run = client.Run();
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_EQ(slot.printed.size(), 1u);
  EXPECT_TRUE(slot.printed[0].starts_with("Error occurred listening for deploy logs.\nError: websocket read: "));
  ASSERT_EQ(got.data.size(), 1u);
  // The value is the connection's index, so 1 proves that the data came over the second
  // connection.
  EXPECT_EQ(Json::parse(got.data[0]), (Json{{"n", 1}}));
}

TEST(Subscriptions, EndingsOfTheServer) {
  struct Case {
    const char* name;
    // Runs once the subscription has been accepted, with the id the client gave it.
    std::function<void(Peer&, const std::string& id)> script;
    std::optional<std::string> error_contains;  // nullopt: the run succeeds
  };
  // With 20,000,000 bytes the message is well over the limit of 10,485,760. It is built once and
  // captured by reference, so it must outlive the cases.
  std::string big(20 * 1000 * 1000, 'x');
  const std::vector<Case> cases = {
      {"normal close", [](Peer& p, const std::string&) { p.Close(1000); }, std::nullopt},
      {"close with an error status", [](Peer& p, const std::string&) { p.Close(1011); },
       "websocket closed by the server with status 1011"},
      {"message over 10 MiB", [&big](Peer& p, const std::string& id) {
         p.SendData(id, {{"blob", big}});
         Drain(p);
       }, "message larger than 10485760 bytes"},
      {"connection_error", [](Peer& p, const std::string&) {
         // The message carries no id: it concerns the connection as a whole, so it ends the run
         // instead of going to a handler.
         p.Send(R"({"type":"connection_error","payload":{"message":"nope"}})");
         Drain(p);
       }, "websocket connection error: " + std::string(kServerFailurePrefix) + "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServer server([&](Peer& peer, int) {
      auto s = peer.AcceptSubscription();
      if (s) c.script(peer, (*s)["id"]);
    });
    SubscriptionClient client(Fast(Url(server)));  // no callback: the first error gives up
    Collected got;
    ASSERT_TRUE(client.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
    auto run = client.Run();
    if (!c.error_contains) {
      EXPECT_TRUE(run.has_value()) << run.error().Message();
    } else {
      ASSERT_FALSE(run.has_value());
      EXPECT_NE(run.error().Message().find(*c.error_contains), std::string::npos) << run.error().Message();
    }
    // No case may deliver data, not even part of the message that was too large.
    EXPECT_TRUE(got.data.empty());
  }
}

TEST(Subscriptions, GraphQLErrorGoesToTheHandlerAndEndsThatSubscription) {
  WsTestServer server([](Peer& peer, int) {
    auto s = peer.AcceptSubscription();
    if (!s) return;
    // This error names a subscription by its id, unlike connection_error, and so belongs to that
    // subscription's handler.
    peer.Send(Json{{"id", (*s)["id"]}, {"type", "error"}, {"payload", {{{"message", "unknown field"}}}}}.dump());
    Drain(peer);
  });
  SubscriptionClient client(Fast(Url(server)));
  Collected got;
  ASSERT_TRUE(client.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
  auto run = client.Run();
  // The error ended the only subscription, and with none left the run finishes normally. No error
  // callback is installed, so an error treated as the connection's would have failed the run.
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(got.errors, (std::vector<std::string>{std::string(kServerFailurePrefix) + "unknown field"}));
}

TEST(Subscriptions, SilentServerTimesOut) {
  WsTestServer server([](Peer& peer, int) {
    // The server sends the ack and then nothing, so it is the wait for data that runs out, not the
    // handshake or the wait for the ack.
    if (peer.AcceptSubscription()) Drain(peer);
  });
  auto settings = Fast(Url(server));
  // Only this bound is shortened. The run ends although the retry window is still 10 s, because
  // without a callback the first error after connecting gives up.
  settings.message_timeout = std::chrono::milliseconds(200);
  SubscriptionClient client(settings);
  Collected got;
  ASSERT_TRUE(client.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
  auto run = client.Run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Message(), "websocket read: no answer within 200 ms");
}

// The first payload's handler adds a second subscription while Run is active; the server answers
// that one too, and its handler has another thread close the client. Run must then return success.
TEST(Subscriptions, CloseFromAnotherThreadAndSubscribeWhileRunning) {
  std::mutex mutex;
  std::vector<Json> starts;
  WsTestServer server([&](Peer& peer, int) {
    auto s = peer.AcceptSubscription();
    if (!s) return;
    peer.SendData((*s)["id"], {{"first", true}});
    while (auto m = peer.Read()) {
      auto json = Json::parse(*m);
      std::lock_guard lock(mutex);
      // Takes in whatever the client sends after its first start message, so the list begins with
      // the start of the second subscription and may go on with other messages.
      starts.push_back(json);
      if (json["type"] == "start") peer.SendData(json["id"], {{"second", true}});
    }
  });
  SubscriptionClient client(Fast(Url(server)));
  Collected second;
  // Declared after the client, so it is destroyed, and thereby joined, before the client that its
  // thread calls Close on.
  std::jthread closer;
  Collected first;
  ASSERT_TRUE(client.Subscribe("subscription{a}", nullptr, first.Handler([&](const std::string&) -> Status {
    // The two handlers belong to different Collected objects: this one runs with the mutex of the
    // first held, and the second has its own.
    auto added = client.Subscribe("subscription{b}", nullptr, second.Handler([&](const std::string&) {
      closer = std::jthread([&] { (void)client.Close(); });
      return Status{};
    }));
    if (!added) return Fail(added.error());
    return {};
  })).has_value());
  auto run = client.Run();
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(first.data.size(), 1u);
  EXPECT_EQ(second.data.size(), 1u);
  std::lock_guard lock(mutex);
  // A lower bound only, as further messages may follow the start before the connection ends.
  ASSERT_GE(starts.size(), 1u);
  EXPECT_EQ(starts[0]["payload"]["query"], "subscription{b}");
}

/// Sends keep-alives every 50 ms for `duration`; false as soon as the client has gone.
bool KeepAlivesFor(Peer& peer, std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    // A send may still succeed just after the client has closed its end, because the bytes only go
    // to the socket's buffer. The loop then notices at a later send, 50 ms or so on.
    if (!peer.Send(R"({"type":"ka"})")) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Keep-alives are no answer: the wait for the ack, and the wait for the server's close frame
// once the last subscription went, each last one message time-out however many the server
// sends. The server streams them for many time-outs and notes whether the client left first.
constexpr auto kKeepAliveStream = std::chrono::seconds(6);

TEST(Subscriptions, KeepAlivesDoNotExtendTheWaitForTheAck) {
  // Declared before the server, whose destructor joins the worker that sets it.
  std::promise<bool> left;
  WsTestServer server([&](Peer& peer, int) {
    if (!peer.Read()) return;  // connection_init
    // The ack is held back for 6 s, which is 20 time-outs of 300 ms, with about six keep-alives in
    // each. A client that restarted its wait at every message would still be there at the end.
    const bool stayed = KeepAlivesFor(peer, kKeepAliveStream);
    left.set_value(!stayed);
    if (!stayed) return;
    // A client that waited this long gets its ack and subscription after all.
    peer.Send(R"({"type":"connection_ack"})");
    while (auto m = peer.Read()) {
      auto json = Json::parse(*m);
      if (json["type"] == "start") peer.Send(Json{{"id", json["id"]}, {"type", "complete"}}.dump());
    }
  });
  auto settings = Fast(Url(server));
  settings.message_timeout = std::chrono::milliseconds(300);
  // No second connection may be tried: the promise can be set only once, and the time-out itself
  // has to become the run's result.
  settings.retry_timeout = std::chrono::milliseconds(0);
  SubscriptionClient client(settings);
  Collected got;
  ASSERT_TRUE(client.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
  auto run = client.Run();
  ASSERT_FALSE(run.has_value()) << "waited through the keep-alives";
  EXPECT_EQ(run.error().Message(), "websocket waiting for connection_ack: no answer within 300 ms");
  auto client_left = left.get_future();
  // The script needs about 6 s at the longest to set the promise, so 12 s leave a wide margin and
  // a script that never got there fails the test instead of hanging it.
  ASSERT_EQ(client_left.wait_for(2 * kKeepAliveStream), std::future_status::ready);
  EXPECT_TRUE(client_left.get());
}

TEST(Subscriptions, KeepAlivesDoNotExtendTheCloseHandshake) {
  std::promise<bool> left;
  WsTestServer server([&](Peer& peer, int) {
    auto s = peer.AcceptSubscription();
    if (!s) return;
    peer.SendData((*s)["id"], {{"n", 1}});
    // Reads nothing more, so neither the stop nor the close frame is answered.
    const bool stayed = KeepAlivesFor(peer, kKeepAliveStream);
    left.set_value(!stayed);
    // Lets a client that sat through the keep-alives finish, so that the test fails on its
    // expectation and does not hang in Run.
    if (stayed) peer.Close(1000);
  });
  auto settings = Fast(Url(server));
  settings.message_timeout = std::chrono::milliseconds(300);
  SubscriptionClient client(settings);
  // The handler needs the id that Subscribe returns only after taking the handler, so it captures
  // this variable, which is filled in before Run starts delivering.
  std::string id;
  auto subscribed = client.Subscribe("subscription{x}", nullptr, [&](const Result<std::string>&) {
    // Ends the only subscription from inside its own handler, which makes the client start the
    // close handshake that the server leaves unanswered.
    return client.Unsubscribe(id);
  });
  ASSERT_TRUE(subscribed.has_value());
  id = *subscribed;
  auto run = client.Run();
  // The data was delivered and the subscription ended as asked, so a close frame that never comes
  // does not count as a failure.
  EXPECT_TRUE(run.has_value()) << run.error().Message();
  auto client_left = left.get_future();
  ASSERT_EQ(client_left.wait_for(2 * kKeepAliveStream), std::future_status::ready);
  EXPECT_TRUE(client_left.get()) << "the client waited for the close frame through the keep-alives";
}

// The client verifies the server's certificate as it always does: the test's own is trusted
// only where it has been made so.
TEST(SecureSubscriptions, TrustedOnlyWithTheTestCertificate) {
  const auto script = [](Peer& peer, int) {
    auto s = peer.AcceptSubscription();
    if (!s) return;
    peer.SendData((*s)["id"], {{"secure", true}});
    peer.Send(Json{{"id", (*s)["id"]}, {"type", "complete"}}.dump());
    Drain(peer);
  };
  testing::SecureWsServer server(script);
  testing::SecureWsServer stranger(script);  // a certificate of its own, never trusted

  auto trusted = Fast(server.Url());
  server.Trust(trusted);
  trusted.bearer_token = "tls-token";
  SubscriptionClient client(trusted);
  Collected got;
  ASSERT_TRUE(client.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
  auto run = client.Run();
  ASSERT_TRUE(run.has_value()) << run.error().Message() << " (" << client.ConnectionAttempts() << " attempts)";
  ASSERT_EQ(got.data.size(), 1u);
  EXPECT_EQ(Json::parse(got.data[0]), (Json{{"secure", true}}));
  EXPECT_EQ(server.Handshakes().at(0).at("authorization"), "Bearer tls-token");

  auto untrusted = Fast(stranger.Url());
  untrusted.bearer_token = "tls-token";
  // The first failed TLS handshake ends the run at once instead of being repeated for 10 s.
  untrusted.retry_timeout = std::chrono::milliseconds(0);
  SubscriptionClient refused(untrusted);
  ASSERT_TRUE(refused.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
  auto failed = refused.Run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("websocket TLS handshake: ")) << failed.error().Message();
  // Both clients write to the same Collected, so a count still at 1 shows that the refused one
  // delivered nothing.
  EXPECT_EQ(got.data.size(), 1u);
  EXPECT_TRUE(stranger.Handshakes().empty()) << "the upgrade request, token and all, went to an untrusted server";
}

TEST(Subscriptions, TokenIsNotSentInTheClearBeyondLoopback) {
  // The second host is a name that merely begins like a loopback address, so a check of the prefix
  // "127." alone would let it pass.
  for (std::string url : {"ws://platform.invalid/query", "ws://127.attacker.invalid/query"}) {
    auto settings = Fast(url);
    settings.bearer_token = "secret";
    SubscriptionClient client(settings);
    Collected got;
    ASSERT_TRUE(client.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
    auto run = client.Run();
    ASSERT_FALSE(run.has_value()) << url;
    // The error may end up in a log or on a terminal, so it must not quote the token.
    EXPECT_EQ(run.error().Message().find("secret"), std::string::npos);
    // Refused before the first attempt, and not retried either.
    EXPECT_EQ(client.ConnectionAttempts(), 0) << url;
  }
}

TEST(Subscriptions, TokenGoesInTheClearToAnyLoopbackName) {
  WsTestServer server([](Peer& peer, int) {
    auto s = peer.AcceptSubscription();
    if (!s) return;
    peer.Send(Json{{"id", (*s)["id"]}, {"type", "complete"}}.dump());
    Drain(peer);
  });
  // Host names do not depend on case, so this spelling has to count as loopback just as
  // "localhost" does.
  auto settings = Fast(Url(server, "LocalHost"));
  settings.bearer_token = "t";
  SubscriptionClient client(settings);
  Collected got;
  ASSERT_TRUE(client.Subscribe("subscription{x}", nullptr, got.Handler()).has_value());
  auto run = client.Run();
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_EQ(server.Handshakes().size(), 1u);
  EXPECT_EQ(server.Handshakes()[0]["authorization"], "Bearer t");
}

// Subscriptions keep their own bounds: each websocket step has the message time-out, and
// connecting is retried within the retry window, then the run ends with the last error.
TEST(StalledServer, SubscriptionsGiveUpWithinTheirRetryWindow) {
  using namespace std::chrono_literals;
  // Neither pace completes the handshake. The trickle sends a byte now and then, which must not
  // extend the step: the bound is on the whole handshake, not on the gap between bytes.
  for (testing::Pace mode : {testing::Pace::kSilent, testing::Pace::kTrickle}) {
    SCOPED_TRACE(mode == testing::Pace::kSilent ? "silent" : "trickle");
    testing::StallingServer server(mode);
    SubscriptionClient client({.url = server.URL("ws"),
                               .message_timeout = 200ms,
                               .retry_delay = 50ms,
                               .retry_timeout = 300ms});
    ASSERT_TRUE(client.Subscribe("subscription { logs(appId: \"a\") { message } }", nullptr,
                                 [](const Result<std::string>&) { return Status{}; }));
    auto run = client.Run();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Message(), "websocket handshake: no answer within 200 ms");
    // The first attempt ends after 200 ms and the delay brings it to 250 ms, still inside the
    // window of 300 ms, so a second one starts; that one ends past the window.
    EXPECT_GE(client.ConnectionAttempts(), 2);
  }
}

}  // namespace
}  // namespace qv::platform
