// The Host header check: a page on a name that resolves to 127.0.0.1 (DNS rebinding) is
// same-origin with that name, sends no Origin, and must still not reach anything.
#include <gtest/gtest.h>

#include <optional>

#include "http/client.h"
#include "http/fixture.h"
#include "http/host_check.h"

namespace qv::http::testing {
namespace {

// Checks which Host values the server answers, at three levels: whole requests over loopback
// sockets, the checking layer around a stub handler, and the function that splits the host from
// its port. The fixture starts a fresh server before each of its tests, and Statuses sends one
// Host value through six routes so that a route left outside the check shows up as a differing
// entry. Raw connections cover what the ordinary client is not used for here: a repeated Host and
// none at all.
class HostCheckTest : public ServerFixture {
 protected:
  /// The status of every route for one Host value: index, asset, API, explorer, websocket.
  std::vector<int> Statuses(const std::string& host) {
    HeaderList h = {{"Host", host}};
    std::vector<int> out;
    out.push_back(Fetch(port, "GET", "/", h).status);
    out.push_back(Fetch(port, "GET", "/assets/app.js", h).status);
    // A copy, so that the GET requests below still carry the Host header alone.
    HeaderList json = h;
    json.emplace_back("Content-Type", "application/json");
    out.push_back(Fetch(port, "POST", "/query", json, R"({"query":"{ x }"})").status);
    out.push_back(Fetch(port, "GET", "/query?query=%7Bx%7D", h).status);
    out.push_back(Fetch(port, "GET", "/playground", h).status);
    auto ws = WsClient::Connect(port, "/query", "graphql-transport-ws", "", host);
    // An open websocket has no refusal status to read, so 101 stands for a completed upgrade.
    out.push_back(ws->Open() ? 101 : ws->RefusedStatus());
    return out;
  }
};

// Entries follow the order in which Statuses pushes its results; a new route there needs an entry
// in both lists.
const std::vector<int> kServed = {200, 200, 200, 200, 200, 101};
const std::vector<int> kRefused = {403, 403, 403, 403, 403, 403};

TEST_F(HostCheckTest, LoopbackNamesAndAddressesAreServedOthersRefusedOnEveryRoute) {
  // The port is chosen when the server starts, so the Host values are put together at run time.
  const std::string p = ":" + std::to_string(port);
  struct Case {
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1" + p, true},
      {"localhost" + p, true},
      {"LocalHost" + p, true},
      {"localhost", true},
      {"[::1]" + p, true},
      {"127.0.0.2" + p, true},
      {"rebind.attacker.example" + p, false},
      {"127.0.0.1.attacker.example" + p, false},
      {"localhost.attacker.example" + p, false},
      {"127.attacker.example" + p, false},
      {"0.0.0.0" + p, false},  // not an address this loopback server listens on
      {"", true},              // names nothing; no browser sends it
      {"[::1" + p, false},
      {"localhost:port", false},
  };
  for (const auto& c : cases) {
    // The compared vectors hold only statuses, so the trace is what names the failing Host.
    SCOPED_TRACE("Host: " + c.host);
    EXPECT_EQ(Statuses(c.host), c.served ? kServed : kRefused);
  }
}

TEST_F(HostCheckTest, RefusalSaysWhyInPlainText) {
  HttpReply reply = Fetch(port, "GET", "/", {{"Host", "rebind.attacker.example"}});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body,
            "403 Forbidden: this server answers only requests addressed to localhost, a loopback address "
            "or an address it listens on\n");
  EXPECT_EQ(reply.body.find("<!doctype"), std::string::npos);
}

// Sends raw bytes and returns the status line of the answer.
std::string RawStatusLine(unsigned port, const std::string& request) {
  RawConnection connection(port);
  connection.Write(request);
  // The result is ignored on purpose: if no line end arrives in time, find gives npos, the whole
  // partial answer is returned and the caller's comparison fails showing it.
  connection.ReadUntil("\r\n", std::chrono::seconds(30));
  const std::string& answer = connection.Received();
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(HostCheckTest, RepeatedHostIsRefusedAndNoHostServed) {
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  EXPECT_EQ(RawStatusLine(port, "GET / HTTP/1.1\r\n" + own + "Connection: close\r\n\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(RawStatusLine(port, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK") << "an HTTP/1.0 tool";
  // A valid Host comes first, so a check that read only the first value would let this request
  // through. The first 12 characters, "HTTP/1.1 403", leave the reason phrase out of the
  // comparison.
  EXPECT_EQ(RawStatusLine(port, "GET / HTTP/1.1\r\n" + own + "Host: rebind.attacker.example\r\nConnection: close\r\n\r\n")
                .substr(0, 12),
            "HTTP/1.1 403");
}

TEST_F(HostCheckTest, AddressesListenedOnAreServed) {
  Restart([](ServerOptions& o) { o.host = "0.0.0.0"; });
  // Read after Restart, because the new server picks its own free port.
  const std::string p = ":" + std::to_string(port);
  EXPECT_EQ(Statuses("localhost" + p), kServed);
  EXPECT_EQ(Statuses("rebind.attacker.example" + p), kRefused);
  // A machine with loopback addresses only skips this part.
  if (auto address = NonLoopbackAddress()) {
    EXPECT_EQ(Statuses(*address + p), kServed) << *address;
  }
}

TEST(HostCheckLayer, NamesAndAddressesListenedOnAreServed) {
  auto address = std::make_shared<ListenAddress>();
  address->hosts = {"devbox.lan", "192.0.2.7", "[2001:db8::7]"};
  // The inner handler returns a default Response, so 200 means the layer passed the request on and
  // 403 that it answered itself.
  Handler layer = HostCheckLayer(address, [](Request&) { return Response{}; });
  struct Case {
    const char* host;
    int status;
  } cases[] = {
      {"devbox.lan:7001", 200}, {"DevBox.LAN", 200},         {"192.0.2.7:7001", 200},
      {"[2001:db8::7]:7001", 200}, {"localhost:7001", 200}, {"devbox.lan.attacker.example", 403},
      {"192.0.2.8", 403},       {"2001:db8::7", 403},
  };
  for (const auto& c : cases) {
    Request request;
    request.headers.Add("Host", c.host);
    EXPECT_EQ(layer(request).status, c.status) << c.host;
  }
}

// An IPv6 host keeps its brackets and is not accepted without them, while an empty port, as in
// "a.example:", is allowed. No result means no usable host, which covers both malformed values and
// the empty one.
TEST(HostOfHostHeader, SplitsOffThePort) {
  struct Case {
    const char* value;
    std::optional<std::string_view> host;
  } cases[] = {
      {"localhost:7001", "localhost"}, {"localhost", "localhost"}, {"[::1]:7001", "[::1]"},
      {"[::1]", "[::1]"},              {"a.example:", "a.example"}, {"", std::nullopt},
      {":7001", std::nullopt},         {"::1", std::nullopt},       {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},          {"a:b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostOfHostHeader(c.value), c.host) << c.value;
  }
}

}  // namespace
}  // namespace qv::http::testing
