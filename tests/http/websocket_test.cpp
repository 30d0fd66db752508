/*
 * Starts a server for each test and talks to it over WebSocket connections in two GraphQL
 * subprotocols, graphql-transport-ws and the legacy one. Operations are built by Subscribe and
 * sent as text, and the answers are read back in order, mostly through Next, so a test must
 * consume whatever precedes the message it checks. What became of an operation on the server's
 * side is read from the fixture's service, whose Wait calls also keep client and server in step.
 * Json keeps its members in order and compares them in order, so a comparison with a parsed text
 * pins the order of keys too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/fixture.h"
#include "http/process_probe.h"

namespace qv::http::testing {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// A close becomes an object without a "type" member, such as {"closed":4400,"reason":"..."}. A
// test that compares whole messages then fails with the code and reason printed, and a loop that
// skips keep-alives ends instead of reading on.
Json Next(WsClient& client) {
  WsMessage message = client.Receive();
  if (message.closed) return Json{{"closed", message.close_code}, {"reason", message.text}};
  return Json::parse(message.text);
}

// The type is a parameter because the protocols start an operation with different words:
// "subscribe" in graphql-transport-ws, "start" in the legacy one. Without variables the payload
// carries an empty object, not null.
std::string Subscribe(const std::string& id, const std::string& type, const std::string& query, Json variables = Json::object()) {
  return Json{{"id", id}, {"type", type}, {"payload", {{"query", query}, {"variables", variables}}}}.dump();
}

class WebsocketTest : public ServerFixture {
 protected:
  void SetUp() override {
    Start([](ServerOptions& options) {
      // Short enough that a test sees several keep-alives without long waits. The 400 ms of
      // silence expected from graphql-transport-ws spans four of these intervals, so a keep-alive
      // sent there by mistake would show.
      options.websocket.legacy_keep_alive = milliseconds(100);
      // Bounds how long the "no init at all" case waits for its 4408. It also means that a test
      // opening a connection by hand has to send its connection_init within 300 ms.
      options.websocket.init_timeout = milliseconds(300);
    });
  }
  // Returns a client even when the upgrade is refused; the caller asks Open(). Several
  // subprotocols are offered as one comma-separated string.
  std::unique_ptr<WsClient> Connect(const std::string& subprotocols, const std::string& origin = "") {
    return WsClient::Connect(port, "/query", subprotocols, origin);
  }
  /// A graphql-transport-ws client past its handshake.
  std::unique_ptr<WsClient> Initialised() {
    // The acknowledgement is consumed here, so the first message a caller reads answers its own
    // request. The checks are EXPECT because gtest's ASSERT macros need a function that returns
    // void.
    auto client = Connect("graphql-transport-ws");
    EXPECT_TRUE(client->Open());
    client->Send(R"({"type":"connection_init","payload":{"token":"t"}})");
    EXPECT_EQ(Next(*client), Json::parse(R"({"type":"connection_ack"})"));
    return client;
  }
};

TEST_F(WebsocketTest, TransportWsRunsOperationsToCompletion) {
  auto client = Connect("graphql-transport-ws");
  ASSERT_TRUE(client->Open());
  EXPECT_EQ(client->Subprotocol(), "graphql-transport-ws");
  client->Send(R"({"type":"connection_init","payload":{"token":"t"}})");
  EXPECT_EQ(Next(*client)["type"], "connection_ack");

  client->Send(R"({"type":"ping","payload":{"n":1}})");
  EXPECT_EQ(Next(*client), Json::parse(R"({"type":"pong","payload":{"n":1}})"));

  // A count of 2 gives the ticks 0 and 1, then the stream ends by itself and the server sends
  // complete.
  client->Send(Subscribe("s1", "subscribe", "subscription { tick }", {{"count", 2}}));
  EXPECT_EQ(Next(*client), Json::parse(R"({"id":"s1","type":"next","payload":{"data":{"tick":0}}})"));
  EXPECT_EQ(Next(*client), Json::parse(R"({"id":"s1","type":"next","payload":{"data":{"tick":1}}})"));
  EXPECT_EQ(Next(*client), Json::parse(R"({"id":"s1","type":"complete"})"));

  // A query runs once; it sees the connection_init payload as its context.
  client->Send(Subscribe("q1", "subscribe", "{ x }"));
  Json result = Next(*client);
  EXPECT_EQ(result["type"], "next");
  EXPECT_EQ(result["payload"]["data"]["echo"]["initPayload"]["token"], "t");
  EXPECT_EQ(Next(*client), Json::parse(R"({"id":"q1","type":"complete"})"));

  client->Send(Subscribe("bad", "subscribe", "subscription { invalid }"));
  EXPECT_EQ(Next(*client), Json::parse(R"({"id":"bad","type":"error","payload":[{"message":"subscription rejected"}]})"));

  // The protocol has no keep-alive of its own.
  EXPECT_EQ(client->Receive(milliseconds(400)).close_code, -1);
}

TEST_F(WebsocketTest, TransportWsCompleteFromTheClientStopsTheStream) {
  auto client = Initialised();
  // With hold the operation stays open after its single tick, so the client's complete is what
  // ends it, not the end of the data.
  client->Send(Subscribe("h", "subscribe", "subscription { tick }", {{"count", 1}, {"hold", true}}));
  EXPECT_EQ(Next(*client)["type"], "next");
  ASSERT_TRUE(service->WaitStarted(1));
  client->Send(R"({"id":"h","type":"complete"})");
  EXPECT_TRUE(service->WaitStopped(1));
  // The same ID may be used again once it completed.
  client->Send(Subscribe("h", "subscribe", "subscription { tick }", {{"count", 1}}));
  // Had the ID still been taken, the server would have closed with 4409 and there would be no
  // "type" to match.
  EXPECT_EQ(Next(*client)["type"], "next");
}

// Each case gets a connection of its own, since the breach ends it. The close has to be the first
// message received, so no message in the table may draw an ordinary answer: the held subscription
// of the duplicate case has no count and therefore sends no tick, while keeping its ID taken. The
// nested case is balanced JSON, which leaves its depth as the ground for refusal.
TEST_F(WebsocketTest, TransportWsClosesOnProtocolBreaches) {
  struct Case {
    std::string name;
    // False leaves the connection without a connection_init, as the 4401 and 4408 cases need.
    bool initialise;
    std::vector<std::string> messages;
    int code;
    std::string reason;
  } cases[] = {
      {"subscribe before init", false, {Subscribe("1", "subscribe", "{ x }")}, 4401, "Unauthorized"},
      {"second init", true, {R"({"type":"connection_init"})"}, 4429, "Too many initialisation requests"},
      {"not JSON", true, {"hello"}, 4400, "Invalid message received"},
      {"unknown type", true, {R"({"type":"start","id":"1"})"}, 4400, "Invalid message received"},
      {"subscribe without payload", true, {R"({"type":"subscribe","id":"1"})"}, 4400, "Invalid message received"},
      {"variables nested too deep",
       true,
       {R"({"type":"subscribe","id":"1","payload":{"query":"{ x }","variables":{"a":)" + std::string(100'000, '[') +
        std::string(100'000, ']') + "}}}"},
       4400,
       "Invalid message received"},
      {"duplicate id",
       true,
       {Subscribe("d", "subscribe", "subscription { t }", {{"hold", true}}),
        Subscribe("d", "subscribe", "subscription { t }")},
       4409,
       "Subscriber for d already exists"},
      {"no init at all", false, {}, 4408, "Connection initialisation timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = c.initialise ? Initialised() : Connect("graphql-transport-ws");
    for (const auto& message : c.messages) client->Send(message);
    WsMessage closed = client->Receive();
    // For a message that is not a close, the text printed here is its content, which tells what
    // the server answered instead.
    EXPECT_TRUE(closed.closed) << closed.text;
    EXPECT_EQ(closed.close_code, c.code);
    EXPECT_EQ(closed.text, c.reason);
  }
}

// A client that offers no subprotocol is served the legacy protocol too, and the negotiated name
// stays empty.
TEST_F(WebsocketTest, LegacyProtocolWithKeepAlive) {
  for (std::string offered : {"", "graphql-ws"}) {
    SCOPED_TRACE("offered: " + offered);
    auto client = Connect(offered);
    ASSERT_TRUE(client->Open());
    EXPECT_EQ(client->Subprotocol(), offered);
    client->Send(R"({"type":"connection_init"})");
    EXPECT_EQ(Next(*client), Json::parse(R"({"type":"connection_ack"})"));
    EXPECT_EQ(Next(*client), Json::parse(R"({"type":"ka"})"));

    client->Send(Subscribe("1", "start", "subscription { tick }", {{"count", 1}}));
    Json message;
    // The keep-alive timer runs independently of the operation, so a "ka" may arrive before any of
    // its messages.
    do message = Next(*client);
    while (message["type"] == "ka");
    EXPECT_EQ(message, Json::parse(R"({"id":"1","type":"data","payload":{"data":{"tick":0}}})"));
    do message = Next(*client);
    while (message["type"] == "ka");
    EXPECT_EQ(message, Json::parse(R"({"id":"1","type":"complete"})"));

    // Keep-alives keep coming while the connection is idle.
    EXPECT_EQ(Next(*client), Json::parse(R"({"type":"ka"})"));
    EXPECT_EQ(Next(*client), Json::parse(R"({"type":"ka"})"));

    client->Send(R"({"type":"connection_terminate"})");
    WsMessage closed;
    // Keep-alives sent before the server handled the terminate may still be waiting ahead of the
    // close.
    do closed = client->Receive();
    while (!closed.closed);
    EXPECT_EQ(closed.close_code, 1000);
  }
}

// The legacy protocol reports breaches as connection_error and keeps the connection, where
// graphql-transport-ws closes it. One client can therefore go through all the errors in turn.
TEST_F(WebsocketTest, LegacyStopEndsTheSubscriptionAndErrorsAreReported) {
  auto client = Connect("graphql-ws");
  client->Send(Subscribe("1", "start", "{ x }"));
  EXPECT_EQ(Next(*client), Json::parse(R"({"type":"connection_error","payload":{"message":"connection not initialised"}})"));
  client->Send(R"({"type":"connection_init"})");
  // Also drops the connection_ack, which is not read after the init above. A test that expects
  // either of these messages must not use it.
  auto skip_ka = [&] {
    Json m;
    do m = Next(*client);
    while (m["type"] == "ka" || m["type"] == "connection_ack");
    return m;
  };
  client->Send(Subscribe("h", "start", "subscription { tick }", {{"hold", true}}));
  ASSERT_TRUE(service->WaitStarted(1));
  client->Send(R"({"id":"h","type":"stop"})");
  EXPECT_TRUE(service->WaitStopped(1));

  client->Send(Subscribe("e", "start", "subscription { invalid }"));
  EXPECT_EQ(skip_ka(), Json::parse(R"({"id":"e","type":"error","payload":[{"message":"subscription rejected"}]})"));
  client->Send("{]");
  EXPECT_EQ(skip_ka(), Json::parse(R"({"type":"connection_error","payload":{"message":"invalid message received"}})"));
  client->Send(R"({"id":"d","type":"start","payload":{"query":"{ x }","variables":{"a":)" + std::string(100'000, '[') +
               std::string(100'000, ']') + "}}}");
  EXPECT_EQ(skip_ka()["payload"]["message"], "invalid message received: json: nested deeper than 128 levels");
}

// The upgrade itself succeeds with the unknown name; the refusal follows as a close whose reason
// repeats that name.
TEST_F(WebsocketTest, UnknownSubprotocolIsClosedWithItsName) {
  auto client = Connect("chat.v2");
  ASSERT_TRUE(client->Open());
  EXPECT_EQ(client->Subprotocol(), "chat.v2");
  WsMessage closed = client->Receive();
  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(closed.text, "unsupported negotiated subprotocol chat.v2");

  // Offered beside a known one, the known one wins.
  auto mixed = Connect("chat.v2, graphql-transport-ws");
  EXPECT_EQ(mixed->Subprotocol(), "graphql-transport-ws");
}

TEST_F(WebsocketTest, OnlyTheServersOwnOriginsMayUpgrade) {
  const std::string p = std::to_string(port);
  // Three spellings of the loopback host, each with the port the server listens on.
  for (std::string origin : {"http://localhost:" + p, "http://127.0.0.1:" + p, "http://[::1]:" + p}) {
    EXPECT_TRUE(Connect("graphql-transport-ws", origin)->Open()) << origin;
  }
  // A foreign host, the right host with a port one too high, and "null", which browsers send for
  // opaque origins. The port counts as part of the origin, so the second is as foreign as the
  // first.
  for (std::string origin : {std::string("https://evil.example"), "http://localhost:" + std::to_string(port + 1), std::string("null")}) {
    auto client = Connect("graphql-transport-ws", origin);
    EXPECT_FALSE(client->Open()) << origin;
    // The refusal is a plain HTTP answer to the upgrade request, so there is a status to read and
    // no close code.
    EXPECT_EQ(client->RefusedStatus(), 403) << origin;
  }
}

TEST_F(WebsocketTest, AbruptDisconnectStopsRunningSubscriptions) {
  auto transport = Initialised();
  transport->Send(Subscribe("a", "subscribe", "subscription { t }", {{"hold", true}}));
  auto legacy = Connect("graphql-ws");
  legacy->Send(R"({"type":"connection_init"})");
  legacy->Send(Subscribe("b", "start", "subscription { t }", {{"hold", true}}));
  // Both operations must be running before the connections drop; otherwise one might never start
  // and the count of two stops would not be reached.
  ASSERT_TRUE(service->WaitStarted(2));
  EXPECT_EQ(service->Stopped(), 0);
  transport->Abort();
  legacy->Abort();
  EXPECT_TRUE(service->WaitStopped(2));
}

TEST_F(WebsocketTest, ManyOperationsHoldNoThreadAndTheCapRefusesTheRest) {
  auto client = Initialised();
  // Taken once the connection is up, so whatever threads the connection itself needs are part of
  // the baseline.
  const int threads = ThreadCount();
  constexpr int kSent = 1000;
  for (int i = 0; i < kSent; ++i) {
    client->Send(Subscribe("s" + std::to_string(i), "subscribe", "subscription { t }", {{"hold", true}}));
  }
  std::set<std::string> refused;
  // Held operations without a count send nothing, so the refusals are the first messages on the
  // wire. There must be exactly 1000 minus the cap of them.
  for (int i = 0; i < kSent - static_cast<int>(WsSettings::kMaxOperations); ++i) {
    Json m = Next(*client);
    ASSERT_EQ(m["type"], "error") << m.dump();
    EXPECT_EQ(m["payload"], Json::parse(R"([{"message":"too many operations on this connection"}])"));
    refused.insert(m["id"].get<std::string>());
  }
  // The set drops repeated IDs, so the matching size shows that no operation was refused twice.
  EXPECT_EQ(refused.size(), kSent - WsSettings::kMaxOperations);
  EXPECT_FALSE(refused.contains("s0"));
  // Waits until the cap is reached, so that the threads are counted while all admitted operations
  // are running.
  EXPECT_TRUE(service->WaitRunning(static_cast<int>(WsSettings::kMaxOperations)));
  EXPECT_EQ(ThreadCount(), threads);

  // The connection stays, and room that frees up is used again.
  client->Send(R"({"type":"ping"})");
  EXPECT_EQ(Next(*client)["type"], "pong");
  // s0 was admitted first and is still held; completing it frees the one place that "again" needs.
  client->Send(R"({"id":"s0","type":"complete"})");
  client->Send(Subscribe("again", "subscribe", "subscription { t }", {{"count", 1}}));
  EXPECT_EQ(Next(*client), Json::parse(R"({"id":"again","type":"next","payload":{"data":{"tick":0}}})"));
  EXPECT_EQ(Next(*client), Json::parse(R"({"id":"again","type":"complete"})"));

  // Leaving ends them all at once.
  client->Abort();
  // The remaining operations are held, so the loss of the connection is what brings the count to
  // zero.
  EXPECT_TRUE(service->WaitRunning(0));
}

TEST_F(WebsocketTest, RequestsRefusedBeforeTheyRunAreOneErrorMessage) {
  auto client = Initialised();
  for (std::string query : {"{ refused }", "subscription { invalid }"}) {
    SCOPED_TRACE(query);
    // Both rounds use the ID "r", which also shows that the error released it.
    client->Send(Subscribe("r", "subscribe", query));
    Json m = Next(*client);
    EXPECT_EQ(m["type"], "error") << m.dump();
    EXPECT_TRUE(m["payload"].is_array());
    // No complete follows: the next message is the answer to a ping.
    client->Send(R"({"type":"ping"})");
    EXPECT_EQ(Next(*client)["type"], "pong");
  }

  // The older protocol keeps its forms: a refused query is data, then complete.
  auto legacy = Connect("graphql-ws");
  legacy->Send(R"({"type":"connection_init"})");
  legacy->Send(Subscribe("q", "start", "{ refused }"));
  Json m;
  do m = Next(*legacy);
  while (m["type"] == "ka" || m["type"] == "connection_ack");
  EXPECT_EQ(m, Json::parse(R"({"id":"q","type":"data","payload":{"errors":[{"message":"refused"}]}})"));
  do m = Next(*legacy);
  while (m["type"] == "ka");
  EXPECT_EQ(m, Json::parse(R"({"id":"q","type":"complete"})"));
}

TEST_F(WebsocketTest, AReaderTooSlowForItsMessagesIsClosedAndOthersGoOn) {
  // Comes before any client connects, because the restart replaces the server. The bound equals
  // four of the 64 KiB texts published below.
  Restart([](ServerOptions& options) { options.websocket.max_unsent_bytes = 256 * 1024; });
  auto slow = Initialised();
  slow->Send(Subscribe("s", "subscribe", "subscription { t }", {{"hold", true}}));
  ASSERT_TRUE(service->WaitRunning(1));
  auto other = Initialised();
  // The slow client reads nothing while far more than the bound and the sockets' buffers is
  // published to it.
  const std::string response = Json{{"data", {{"tick", std::string(64 * 1024, 'x')}}}}.dump();
  // Stops as soon as the operation has ended. The limit of 1000 rounds, about 62 MiB, keeps the
  // test finite if the server never gives up on the client.
  for (int i = 0; i < 1000 && service->Stopped() == 0; ++i) service->Publish(response);
  EXPECT_TRUE(service->WaitStopped(1)) << "the slow client's operation must end";
  other->Send(Subscribe("q", "subscribe", "{ x }"));
  EXPECT_EQ(Next(*other)["type"], "next");

  WsMessage m;
  // What was sent before the server gave up is still delivered and has to be read before the close
  // appears.
  do m = slow->Receive();
  while (!m.closed);
  EXPECT_EQ(m.close_code, WsSettings::kTooSlowCode) << m.text;
}

TEST_F(WebsocketTest, ClosingTheServerEndsConnectionsAndTheirOperations) {
  auto client = Initialised();
  client->Send(Subscribe("a", "subscribe", "subscription { t }", {{"hold", true}}));
  ASSERT_TRUE(service->WaitStarted(1));
  server->Close();
  // Read without waiting: Close must not return before the operations have ended.
  EXPECT_EQ(service->Stopped(), 1);
  EXPECT_TRUE(client->Receive().closed);
}

}  // namespace
}  // namespace qv::http::testing
