/*
 * Checks how a response delivered in several steps reaches the client: as multipart parts over
 * HTTP, as a single JSON answer, or as separate websocket messages. The echo service supplies the
 * fixed `deferred` payloads, so each test can compare the bytes or JSON it receives with them. One
 * test also blocks the service between payloads to show that the first is sent without waiting for
 * the rest.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/fixture.h"

namespace qv::http::testing {
namespace {

using Json = nlohmann::ordered_json;

// The service only looks for the text "@defer" to choose its deferred payloads; the fields asked
// for do not shape the answer.
constexpr const char* kDeferred = "{ hero { id ... @defer(label: \"N\") { name } } }";
constexpr const char* kMixed = "multipart/mixed; deferSpec=20220824, application/json";

// The boundary is "-", so a delimiter is "--" plus "-", giving "---", and the closing one adds two
// more dashes, giving "-----".
std::string Part(const std::string& json) {
  return "\r\n---\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + json;
}

std::string Body(const std::string& query) { return Json{{"query", query}}.dump(); }

using DeferTransportTest = ServerFixture;

TEST_F(DeferTransportTest, MultipartMixedCarriesEachResponseAsAPart) {
  const std::string expected = Part(service->deferred[0]) + Part(service->deferred[1]) +
                               Part(service->deferred[2]) + "\r\n-----\r\n";
  struct {
    const char* name;
    std::string method, target, body;
    HeaderList headers;
  } cases[] = {
      {"POST", "POST", "/query", Body(kDeferred), {{"Content-Type", "application/json"}, {"Accept", kMixed}}},
      {"GET", "GET", std::string("/query?query=") + "%7B%20hero%20%7B%20id%20...%20%40defer%20%7B%20name%20%7D%20%7D%20%7D", "",
       {{"Accept", "multipart/mixed"}}},
  };
  for (auto& c : cases) {
    HttpReply reply = Fetch(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.Header("Content-Type"), "multipart/mixed; boundary=\"-\"") << c.name;
    EXPECT_EQ(reply.Header("Transfer-Encoding"), "chunked") << c.name;
    // The client has already removed the chunk framing, so the body is the bare multipart text and
    // can be compared byte for byte.
    EXPECT_EQ(reply.body, expected) << c.name;
  }
}

TEST_F(DeferTransportTest, PlainJsonWhenNotAcceptedOrNothingIsDeferred) {
  // Without multipart/mixed the engine answers at once, deferred fragments merged.
  HttpReply merged = Fetch(port, "POST", "/query", {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                           Body(kDeferred));
  EXPECT_EQ(merged.Header("Content-Type"), "application/json");
  // An echo shows that the service was started without `incremental`; otherwise this query would
  // have produced the `deferred` payloads.
  EXPECT_EQ(Json::parse(merged.body)["data"]["echo"]["query"], kDeferred);

  // Accepted, but a response that announces nothing further stays a plain JSON answer.
  HttpReply single = Fetch(port, "POST", "/query", {{"Content-Type", "application/json"}, {"Accept", kMixed}},
                           Body("{ hero { id } }"));
  EXPECT_EQ(single.Header("Content-Type"), "application/json");
  EXPECT_FALSE(single.HasHeader("Transfer-Encoding"));
  EXPECT_EQ(Json::parse(single.body)["data"]["echo"]["query"], "{ hero { id } }");
}

// The first part leaves before the later ones are produced: the service will not produce the
// second response until the client has read the first.
TEST_F(DeferTransportTest, FirstPartIsSentBeforeTheRestIsProduced) {
  std::mutex mutex;
  std::condition_variable cv;
  bool first_seen = false, waited_in_vain = false;
  // Runs on the producing side before the second and third payloads. The second waits for the
  // flag; the third passes at once because the flag stays set. The time limit turns a server that
  // holds back the first part into a failed check instead of a deadlock.
  service->before_later = [&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return first_seen; })) waited_in_vain = true;
  };

  namespace net = boost::asio;
  net::io_context ioc;
  // Fetch returns only after the whole reply, which could not finish while the service waits for
  // this test, so the socket is read step by step.
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::string body = Body(kDeferred);
  // "Connection: close" makes the server end the connection, which is what stops the last read
  // loop.
  std::string request = "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: multipart/mixed\r\n"
                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  net::write(socket, net::buffer(request));
  std::string received;
  char buf[4096];
  boost::system::error_code ec;
  // A payload can be split over several reads, so the search runs on all text gathered so far.
  while (received.find(service->deferred[0]) == std::string::npos) {
    std::size_t n = socket.read_some(net::buffer(buf), ec);
    if (ec) break;
    received.append(buf, n);
  }
  ASSERT_NE(received.find(service->deferred[0]), std::string::npos) << received;
  // "Luke" occurs only in the second payload, which must not exist yet.
  EXPECT_EQ(received.find("Luke"), std::string::npos);
  {
    // Setting the flag under the mutex keeps the waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard lock(mutex);
    first_seen = true;
  }
  cv.notify_all();
  for (;;) {
    std::size_t n = socket.read_some(net::buffer(buf), ec);
    if (ec) break;
    received.append(buf, n);
  }
  EXPECT_NE(received.find("\"label\":\"N\""), std::string::npos);
  EXPECT_NE(received.find("\r\n-----\r\n"), std::string::npos);
  EXPECT_FALSE(waited_in_vain);
}

// The two subprotocols differ in the message type that starts an operation and in the one that
// carries data; the rest of the exchange is the same.
TEST_F(DeferTransportTest, WebsocketSendsOneMessagePerResponseThenComplete) {
  struct {
    const char* subprotocol;
    const char* start;
    const char* data;
  } cases[] = {{"graphql-transport-ws", "subscribe", "next"}, {"graphql-ws", "start", "data"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subprotocol);
    auto client = WsClient::Connect(port, "/query", c.subprotocol);
    ASSERT_TRUE(client->Open());
    client->Send(R"({"type":"connection_init"})");
    // Skips "ka" keep-alives, which may come between the expected messages. A close becomes an
    // object with its code, so a failed comparison shows why the connection ended.
    auto next = [&] {
      Json message;
      do {
        WsMessage m = client->Receive();
        if (m.closed) return Json{{"closed", m.close_code}};
        message = Json::parse(m.text);
      } while (message["type"] == "ka");
      return message;
    };
    EXPECT_EQ(next()["type"], "connection_ack");
    client->Send(Json{{"id", "d"}, {"type", c.start}, {"payload", {{"query", kDeferred}}}}.dump());
    for (const auto& payload : service->deferred) {
      // ordered_json compares objects in sequence, so the keys must also arrive as id, type,
      // payload.
      EXPECT_EQ(next(), (Json{{"id", "d"}, {"type", c.data}, {"payload", Json::parse(payload)}}));
    }
    EXPECT_EQ(next(), (Json{{"id", "d"}, {"type", "complete"}}));
  }
}

}  // namespace
}  // namespace qv::http::testing
