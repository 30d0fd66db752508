// Our legacy-protocol subscription client against a server made of the npm
// subscriptions-transport-ws package (legacy_server.mjs), run as a child process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/graphql_client.h"
#include "platform/subscription_client.h"

extern char** environ;

namespace qv::platform {
namespace {

using Json = nlohmann::json;

/// The node server in the background: its standard output is read line by line as JSON on a
/// thread of its own, so that the test can wait for what the server saw.
class NodeServer {
 public:
  NodeServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string script = std::string(QV_INTEROP_DIR) + "/legacy_server.mjs";
    std::vector<char*> argv = {const_cast<char*>(QV_NODE), script.data(), nullptr};
    if (posix_spawn(&pid_, QV_NODE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
  }

  ~NodeServer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  /// The listening port; nullopt when the server ended first (`ExitStatus` tells why).
  std::optional<int> Port() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !lines_.empty() || eof_; });
    if (lines_.empty() || !lines_[0].is_number_integer()) return std::nullopt;
    return lines_[0].get<int>();
  }

  /// Waits until the server's records satisfy `done` (or the stream ends, or 20 s pass) and
  /// gives the records after the port line.
  std::vector<Json> Records(const std::function<bool(const std::vector<Json>&)>& done = nullptr) {
    std::unique_lock lock(mutex_);
    auto records = [&] { return std::vector<Json>(lines_.begin() + (lines_.empty() ? 0 : 1), lines_.end()); };
    if (done) changed_.wait_for(lock, std::chrono::seconds(20), [&] { return eof_ || done(records()); });
    return records();
  }

  int ExitStatus() {
    if (pid_ <= 0) return -1;
    if (reader_.joinable()) reader_.join();
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void Read(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::lock_guard lock(mutex_);
        lines_.push_back(Json::parse(pending.substr(0, end), nullptr, false));
        changed_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    eof_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
  bool eof_ = false;
};

/// Records of one kind ("headers", "received", "closed") in the order the server printed them.
std::vector<Json> Having(const std::vector<Json>& records, const char* key) {
  std::vector<Json> out;
  for (const auto& r : records) {
    if (r.is_object() && r.contains(key)) out.push_back(r);
  }
  return out;
}

/// Client messages of one type, over all connections.
std::vector<Json> Received(const std::vector<Json>& records, const std::string& type) {
  std::vector<Json> out;
  for (const auto& r : Having(records, "received")) {
    if (r["received"].is_object() && r["received"].value("type", "") == type) out.push_back(r);
  }
  return out;
}

class LegacyServerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = server_.Port();
    if (!port) {
      int status = server_.ExitStatus();
      if (status == 77) GTEST_SKIP() << "npm packages missing; run npm ci in tests/platform/interop";
      FAIL() << "node server did not start, status " << status;
    }
    url_ = "ws://127.0.0.1:" + std::to_string(*port) + "/query";
  }

  SubscriptionSettings Settings() const {
    SubscriptionSettings s;
    s.url = url_;
    s.retry_delay = std::chrono::milliseconds(10);
    s.retry_timeout = std::chrono::seconds(10);
    s.message_timeout = std::chrono::seconds(10);
    return s;
  }

  /// Waits until the server has seen `n` connections close, so that it has logged everything.
  std::vector<Json> RecordsAfterClosing(std::size_t n) {
    return server_.Records([n](const std::vector<Json>& r) { return Having(r, "closed").size() >= n; });
  }

  NodeServer server_;
  std::string url_;
};

/// One subscription's payloads and errors, in arrival order.
struct Stream {
  std::mutex mutex;
  std::vector<Json> data;
  std::vector<std::string> errors;
  /// `returns_errors`: hand every error back to the client, as the push and log handlers do.
  SubscriptionHandler Handler(bool returns_errors, std::function<void()> after_data = nullptr) {
    return [this, returns_errors, after_data](const Result<std::string>& payload) -> Status {
      {
        std::lock_guard lock(mutex);
        if (!payload) {
          errors.push_back(payload.error().Message());
          return returns_errors ? Status(Fail(payload.error())) : Status{};
        }
        data.push_back(Json::parse(*payload));
      }
      if (after_data) after_data();
      return {};
    };
  }
};

constexpr const char* kCountdown = "subscription ($from: Int!) { countdown(from: $from) }";

std::vector<Json> Countdown(int from) {
  std::vector<Json> out;
  for (int n = from; n >= 1; --n) out.push_back(Json{{"countdown", n}});
  return out;
}

TEST_F(LegacyServerInterop, DeliversEventsInOrderEndsOnCompletionAndSendsTheTokenOnlyWhenGiven) {
  std::size_t connections = 0;
  for (std::optional<std::string> token : {std::optional<std::string>("tok-interop"), std::optional<std::string>()}) {
    SCOPED_TRACE(token.value_or("<no token>"));
    auto settings = Settings();
    settings.bearer_token = token;
    SubscriptionClient client(settings);
    bool callback_called = false;
    client.OnError([&](SubscriptionClient&, const Error& e) -> std::optional<Error> {
      callback_called = true;
      return e;
    });
    // Two at once on one connection: each must see only its own events, in order.
    Stream three, five;
    ASSERT_TRUE(client.Subscribe(kCountdown, Json{{"from", 3}}, three.Handler(true)).has_value());
    ASSERT_TRUE(client.Subscribe(kCountdown, Json{{"from", 5}}, five.Handler(true)).has_value());
    auto run = client.Run();
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    EXPECT_FALSE(callback_called);
    EXPECT_EQ(three.data, Countdown(3));
    EXPECT_EQ(five.data, Countdown(5));
    EXPECT_TRUE(three.errors.empty() && five.errors.empty());
    EXPECT_EQ(client.ConnectionAttempts(), 1);

    ++connections;
    auto records = RecordsAfterClosing(connections);
    auto upgrades = Having(records, "headers");
    ASSERT_EQ(upgrades.size(), connections);
    const Json& upgrade = upgrades.back();
    EXPECT_EQ(upgrade["protocol"], "graphql-ws");
    EXPECT_EQ(upgrade["headers"]["sec-websocket-protocol"], "graphql-ws");
    if (token) {
      EXPECT_EQ(upgrade["headers"]["authorization"], "Bearer " + *token);
    } else {
      EXPECT_FALSE(upgrade["headers"].contains("authorization")) << upgrade.dump();
    }

    // This connection's messages: an init without parameters first, then the two starts.
    std::vector<Json> sent;
    for (const auto& r : Having(records, "received")) {
      if (r["connection"] == connections) sent.push_back(r["received"]);
    }
    ASSERT_EQ(sent.size(), 3u) << Json(sent).dump();
    EXPECT_EQ(sent[0], (Json{{"type", "connection_init"}}));
    for (int i : {1, 2}) {
      EXPECT_EQ(sent[i]["type"], "start");
      EXPECT_EQ(sent[i]["payload"]["query"], kCountdown);
    }
    EXPECT_EQ(sent[1]["payload"]["variables"], (Json{{"from", 3}}));
    EXPECT_EQ(sent[2]["payload"]["variables"], (Json{{"from", 5}}));
    EXPECT_NE(sent[1]["id"], sent[2]["id"]);
    // Once both completed the client closed the connection normally.
    EXPECT_EQ(Having(records, "closed").back()["closed"], 1000);
  }
}

// The server reports a failed stream with an "error" message and a subscription refused at start
// with a "data" message carrying errors; either reaches the handler as the server's message behind
// the fixed prefix. Handed back, it goes to the error callback: the first is retried on a new
// connection, the second gives up and ends the run.
TEST_F(LegacyServerInterop, ServerErrorsReachTheHandlerThenTheErrorCallback) {
  struct Case {
    const char* query;
    const char* message;
    std::vector<Json> data_per_attempt;
  };
  const Case cases[] = {
      {"subscription { failing(after: 2) }", "boom after 2", {Json{{"failing", 1}}, Json{{"failing", 2}}}},
      {"subscription { refused }", "not allowed", {}},
  };
  std::size_t connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SubscriptionClient client(Settings());
    std::vector<std::string> callback_errors;
    std::optional<Error> first;
    client.OnError([&](SubscriptionClient&, const Error& e) -> std::optional<Error> {
      callback_errors.push_back(e.Message());
      if (!first) {
        first = e;
        return std::nullopt;
      }
      return e;
    });
    Stream stream;
    ASSERT_TRUE(client.Subscribe(c.query, nullptr, stream.Handler(true)).has_value());
    auto run = client.Run();

    const std::string expected = std::string(kServerFailurePrefix) + c.message;
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().Message(), expected);
    EXPECT_EQ(callback_errors, (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(stream.errors, (std::vector<std::string>{expected, expected}));
    std::vector<Json> twice = c.data_per_attempt;
    twice.insert(twice.end(), c.data_per_attempt.begin(), c.data_per_attempt.end());
    EXPECT_EQ(stream.data, twice);
    EXPECT_EQ(client.ConnectionAttempts(), 2);

    connections += 2;
    auto records = RecordsAfterClosing(connections);
    EXPECT_EQ(Having(records, "headers").size(), connections);
    EXPECT_EQ(Received(records, "start").size(), connections);
  }
}

// A handler that keeps an error to itself: the error ends that subscription alone, the other
// one runs to its completion on the same connection, and the callback is never asked.
TEST_F(LegacyServerInterop, AnErrorThatTheHandlerAcceptsEndsOnlyItsSubscription) {
  SubscriptionClient client(Settings());
  bool callback_called = false;
  client.OnError([&](SubscriptionClient&, const Error& e) -> std::optional<Error> {
    callback_called = true;
    return e;
  });
  Stream failing, counting;
  ASSERT_TRUE(client.Subscribe("subscription { failing(after: 1) }", nullptr, failing.Handler(false)).has_value());
  ASSERT_TRUE(client.Subscribe(kCountdown, Json{{"from", 6}}, counting.Handler(false)).has_value());
  auto run = client.Run();
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_FALSE(callback_called);
  EXPECT_EQ(failing.data, (std::vector<Json>{Json{{"failing", 1}}}));
  EXPECT_EQ(failing.errors, (std::vector<std::string>{std::string(kServerFailurePrefix) + "boom after 1"}));
  EXPECT_EQ(counting.data, Countdown(6));
  EXPECT_EQ(client.ConnectionAttempts(), 1);
}

// Endless streams end only when the client stops them: the server must receive a "stop" for
// each, the last one included, and no event of a stopped subscription reaches its handler.
TEST_F(LegacyServerInterop, UnsubscribeSendsStopForEverySubscription) {
  SubscriptionClient client(Settings());
  Stream a, b;
  std::string id_a, id_b;
  auto stop_after = [&client](Stream& s, std::string& id, std::size_t n) {
    return [&client, &s, &id, n] {
      bool stop;
      {
        std::lock_guard lock(s.mutex);
        stop = s.data.size() == n;
      }
      if (stop) {
        EXPECT_TRUE(client.Unsubscribe(id).has_value());
      }
    };
  };
  auto subscribed_a = client.Subscribe("subscription { ticks }", nullptr, a.Handler(true, stop_after(a, id_a, 2)));
  auto subscribed_b = client.Subscribe("subscription { ticks }", nullptr, b.Handler(true, stop_after(b, id_b, 4)));
  ASSERT_TRUE(subscribed_a.has_value() && subscribed_b.has_value());
  id_a = *subscribed_a;
  id_b = *subscribed_b;
  auto run = client.Run();
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(a.data, (std::vector<Json>{Json{{"ticks", 1}}, Json{{"ticks", 2}}}));
  EXPECT_EQ(b.data.size(), 4u);

  auto records = RecordsAfterClosing(1);
  std::vector<Json> stopped;
  for (const auto& r : Received(records, "stop")) stopped.push_back(r["received"]["id"]);
  EXPECT_EQ(stopped, (std::vector<Json>{id_a, id_b}));
}

}  // namespace
}  // namespace qv::platform
