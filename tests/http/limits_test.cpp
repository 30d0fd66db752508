// What a client cannot do to the server: hold a thread while it waits for an answer, hold a
// connection by stalling, or stall the others with one heavy request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/fixture.h"
#include "http/process_probe.h"
#include "http/graphql_handler.h"

namespace qv::http::testing {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

std::string Post(const std::string& body, const std::string& more_headers = "") {
  return "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + more_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string HeldSubscription() { return Json{{"query", "subscription { tick }"}, {"variables", {{"hold", true}}}}.dump(); }

// One I/O thread: anything that waited for a client on it would stall the whole server.
class SingleThreadServer : public ServerFixture {
 protected:
  void SetUp() override { Start([](ServerOptions& options) { options.threads = 1; }); }
};

TEST_F(SingleThreadServer, SubscriptionsOverHttpWaitWithoutHoldingTheThread) {
  const int threads = ThreadCount();
  // Two POST subscriptions waiting for their first event; a GET one is refused.
  RawConnection first(port), second(port), third(port);
  first.Write(Post(HeldSubscription()));
  second.Write(Post(HeldSubscription()));
  third.Write("GET /query?query=" + std::string("subscription%20%7B%20tick%20%7D") +
              "&variables=%7B%22hold%22%3Atrue%7D HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(service->WaitStarted(2));
  // GET subscriptions are refused; the two POSTs wait.
  EXPECT_TRUE(third.ReadUntil("406 ")) << third.Received();
  // Meanwhile the page and the API are served.
  EXPECT_EQ(Fetch(port, "GET", "/").status, 200);
  EXPECT_EQ(Fetch(port, "POST", "/query", {{"Content-Type", "application/json"}}, R"({"query":"{ x }"})").status, 200);

  EXPECT_EQ(ThreadCount(), threads);
  service->Publish(R"({"data":{"tick":"published"}})");
  for (RawConnection* c : {&first, &second}) {
    ASSERT_TRUE(c->ReadUntil("published")) << c->Received();
    EXPECT_TRUE(c->Received().starts_with("HTTP/1.1 200 ")) << c->Received();
  }
  // Answered with its first event, a subscription ends there.
  EXPECT_TRUE(service->WaitRunning(0));
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(SingleThreadServer, AClientThatLeavesEndsItsWaitingSubscription) {
  struct Case {
    std::string name;
    bool abort;  // a reset rather than an orderly close
  } cases[] = {{"closed", false}, {"reset", true}};
  int stopped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_unique<RawConnection>(port);
    client->Write(Post(HeldSubscription()));
    ASSERT_TRUE(service->WaitRunning(1));
    if (c.abort) {
      client->Abort();
    } else {
      client.reset();
    }
    EXPECT_TRUE(service->WaitStopped(++stopped));
    EXPECT_TRUE(service->WaitRunning(0));
  }
  EXPECT_EQ(Fetch(port, "GET", "/").status, 200);
}

TEST_F(SingleThreadServer, AHeavyRequestRunsOffTheConnectionThreads) {
  std::mutex mutex;
  std::condition_variable changed;
  bool heavy_running = false, release = false, gave_up = false;
  service->on_execute = [&](const GraphQLRequest& request) {
    if (request.variables.ToJson().value("pad", "").empty()) return;
    std::unique_lock lock(mutex);
    heavy_running = true;
    changed.notify_all();
    gave_up = !changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
  };
  std::string heavy_body = Json{{"query", "{ x }"}, {"variables", {{"pad", std::string(kMaxInlineRequestBytes, 'p')}}}}.dump();
  std::thread heavy([&] {
    HttpReply reply = Fetch(port, "POST", "/query", {{"Content-Type", "application/json"}}, heavy_body);
    EXPECT_EQ(reply.status, 200);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return heavy_running; }));
  }
  // The heavy request is still running, and the only I/O thread serves the others.
  HttpReply light = Fetch(port, "POST", "/query", {{"Content-Type", "application/json"}}, R"({"query":"{ light }"})");
  EXPECT_EQ(light.status, 200);
  EXPECT_EQ(Json::parse(light.body)["data"]["echo"]["query"], "{ light }");
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(gave_up) << "the light request had to wait for the heavy one";
    release = true;
  }
  changed.notify_all();
  heavy.join();
}

class TimeLimitTest : public ServerFixture {
 protected:
  void SetUp() override {
    Start([](ServerOptions& options) {
      options.timeouts.idle = milliseconds(300);
      options.timeouts.head = milliseconds(300);
      options.timeouts.stall = milliseconds(1000);
    });
  }
};

TEST_F(TimeLimitTest, StalledClientsAreCutOff) {
  struct Case {
    std::string name;
    std::string sent;
    std::string answer;  // what arrives before the close, "" for nothing
    std::string header = "";  // a header line the answer carries
  } cases[] = {
      {"silent from the start", "", ""},
      {"half a request head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc", ""},
      {"a body that stops", "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"qu", ""},
      // The answer tells the client how long the connection stays idle (whole seconds, rounded
      // down), so that it does not send a request into the close.
      {"idle after an answer", "GET /vite.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 ",
       "Keep-Alive: timeout=0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(port);
    client.Write(c.sent);
    EXPECT_TRUE(client.ReadUntilClosed()) << "still open";
    if (c.answer.empty()) {
      EXPECT_EQ(client.Received(), "");
    } else {
      EXPECT_TRUE(client.Received().starts_with(c.answer)) << client.Received();
      EXPECT_NE(client.Received().find(c.header), std::string::npos) << client.Received();
    }
  }
  EXPECT_EQ(Fetch(port, "GET", "/").status, 200);
}

TEST_F(TimeLimitTest, ABodyThatKeepsComingAndAWaitingAnswerAreNotCut) {
  // Twenty pieces a tenth of a second apart: longer than every limit, never stalled for long.
  const std::string body = R"({"query":"{ slow }"})";
  RawConnection upload(port);
  upload.Write("POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n");
  for (char c : body) {
    upload.Write(std::string(1, c));
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(upload.ReadUntil("{ slow }")) << upload.Received();

  RawConnection waiting(port);
  waiting.Write(Post(HeldSubscription()));
  ASSERT_TRUE(service->WaitRunning(1));
  std::this_thread::sleep_for(milliseconds(1500));
  service->Publish(R"({"data":{"tick":"late"}})");
  EXPECT_TRUE(waiting.ReadUntil("late")) << waiting.Received();
}

}  // namespace
}  // namespace qv::http::testing
