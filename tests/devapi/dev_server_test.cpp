// The development session's web server: where it listens, what it routes, how it ends.
#include <boost/asio.hpp>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devapi/dev_server.h"
#include "fixture.h"

namespace qv::devapi::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace net = boost::asio;
using tcp = net::ip::tcp;

/// A loopback port the system chose, listened on (without address reuse) while the object lives;
/// once it is gone, a port that was free a moment ago.
class TakenPort {
 public:
  TakenPort() {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }
  unsigned port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
};

/// One HTTP/1.0 exchange; the whole answer as text, "" when nobody answers.
std::string Exchange(unsigned port, const std::string& request) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  std::string answer;
  socket.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                       [&](boost::system::error_code ec) {
                         if (ec) return;
                         net::async_write(socket, net::buffer(request), [&](boost::system::error_code ec, std::size_t) {
                           if (ec) return;
                           // To the end of the stream: HTTP/1.0 closes after the answer.
                           net::async_read(socket, net::dynamic_buffer(answer), [](boost::system::error_code, std::size_t) {});
                         });
                       });
  ioc.run_for(std::chrono::seconds(10));  // a silent server fails the test, not hangs it
  return answer;
}

struct Stores {
  session::InMemoryAppSessionRepository sessions;
  session::AppSessionService service{sessions};
  RealClock<std::chrono::steady_clock> clock;
  appdev::DevStatus status{clock};
  appdev::DevServerOptions Options(std::string port) {
    return {.port = std::move(port), .app_sessions = sessions, .app_session_service = service,
            .status = status};
  }
};

TEST(DevServer, APortInUseIsAnErrorFromStarting) {
  TakenPort taken;
  Stores stores;
  auto server = StartDevServer(stores.Options(std::to_string(taken.port())), {});
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error().Message(), HasSubstr(std::to_string(taken.port())));
}

TEST(DevServer, ServesTheApiPlaygroundAndWebUiUntilClosed) {
  unsigned port = TakenPort().port();
  Stores stores;
  ASSERT_TRUE(stores.sessions.Create(Definition(kTree)));
  auto server = StartDevServer(stores.Options(std::to_string(port)), {});
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_EQ(server->port, port);

  std::string body = R"({"query":"{ toolSession(id: \"0\") { id title } }"})";
  std::string api;
  for (int i = 0; i < 500 && api.empty(); ++i) {
    api = Exchange(port, "POST /query HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
    if (api.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(api, StartsWith("HTTP/1.1 200 OK")) << api;
  EXPECT_THAT(api, HasSubstr(R"({"data":{"toolSession":{"id":"0","title":"Demo"}}})"));
  // A document that cannot run: 200 for the platform's own clients, 400 for one that asks for the
  // GraphQL response media type.
  std::string broken = R"({"query":"{ toolSession("})";
  auto post_broken = [&](std::string accept) {
    return Exchange(port, "POST /query HTTP/1.0\r\nContent-Type: application/json\r\n" + accept +
                              "Content-Length: " + std::to_string(broken.size()) + "\r\n\r\n" + broken);
  };
  std::string plain = post_broken("");
  EXPECT_THAT(plain, StartsWith("HTTP/1.1 200 OK")) << plain;
  EXPECT_THAT(plain, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(plain, HasSubstr("Syntax Error"));
  std::string typed = post_broken("Accept: application/graphql-response+json\r\n");
  EXPECT_THAT(typed, StartsWith("HTTP/1.1 400 Bad Request")) << typed;
  EXPECT_THAT(typed, HasSubstr("Content-Type: application/graphql-response+json; charset=utf-8\r\n"));
  EXPECT_THAT(Exchange(port, "GET /playground HTTP/1.0\r\n\r\n"), HasSubstr("GraphQL playground"));
  // The development endpoint beside the API, behind the same origin check.
  stores.status.NotRunning(std::nullopt);
  std::string status = R"({"query":"{ devStatus { state actionErrors { elementId } } }"})";
  auto post_status = [&](std::string origin) {
    return Exchange(port, "POST /__dev/query HTTP/1.0\r\nContent-Type: application/json\r\n" + origin +
                              "Content-Length: " + std::to_string(status.size()) + "\r\n\r\n" + status);
  };
  EXPECT_THAT(post_status(""), HasSubstr(R"({"data":{"devStatus":{"state":"NOT_RUNNING","actionErrors":[]}}})"));
  EXPECT_THAT(post_status("Origin: https://elsewhere.example\r\n"), StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(Exchange(port, "GET /development HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));

  server->close();
  // Nothing of ours answers any more (the port itself may be taken by anyone meanwhile).
  EXPECT_THAT(Exchange(port, "GET / HTTP/1.0\r\n\r\n"), ::testing::Not(HasSubstr("<title>")));
}

}  // namespace
}  // namespace qv::devapi::testing
