// Both HTTP clients against servers that accept and then hold the connection: each exchange
// ends with an error that names the bound, however the server stalls.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "auth/http_client.h"
#include "platform/graphql_client.h"
#include "platform/subscription_client.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

enum class Pace {
  kSilent,   // reads nothing, sends nothing
  kTrickle,  // reads what comes, answers one byte every 200 ms
  kSteady,   // reads what comes, answers 40 bytes every 200 ms: slow, but above the bound
};

/// Holds every connection it accepts. The connections are dropped after kGiveUp, so that a
/// client without bounds fails the test instead of hanging it.
class StallingServer {
 public:
  static constexpr auto kGiveUp = 15s;

  explicit StallingServer(Pace mode) : mode_(mode), thread_([this] { Loop(); }) {}
  ~StallingServer() {
    stop_ = true;
    thread_.join();
    for (int fd : clients_) ::close(fd);
  }

  std::string URL(std::string_view scheme) const {
    return fmt::format("{}://127.0.0.1:{}/query", scheme, listener_.port());
  }

 private:
  void Loop() {
    const std::string body = fmt::format(R"({{"data":{{"padding":"{}"}}}})", std::string(400, 'p'));
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
    const std::size_t per_round = mode_ == Pace::kSteady ? 40 : 1;
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (!stop_ && std::chrono::steady_clock::now() - start < kGiveUp) {
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      if (mode_ != Pace::kSilent)
        for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 200) < 0) continue;
      if (fds[0].revents & POLLIN)
        clients_.push_back(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (mode_ == Pace::kSilent) continue;
      char buffer[4096];
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) (void)::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (sent < answer.size() && !clients_.empty()) {
        std::size_t n = std::min(per_round, answer.size() - sent);
        for (int fd : clients_) (void)::send(fd, answer.data() + sent, n, MSG_NOSIGNAL);
        sent += n;
      }
    }
    for (int fd : clients_) ::close(fd);
    clients_.clear();
  }

  Pace mode_;
  testing::LoopbackListener listener_;
  std::vector<int> clients_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

constexpr auth::TransferTimeouts kShort{.connect = 300ms, .stall = 500ms};

std::string PostFormError(const std::string& url) {
  auth::SystemHttpClient http(kShort);
  auto response = http.PostForm(url, {{"client_id", "c"}});
  if (!response) return response.error().Message();
  return response->body_error ? response->body_error->Message() : "answered " + response->body;
}

std::string ExecuteError(const std::string& url, int upload_fd) {
  GraphQLClient client(url, {.use_environment_proxy = false, .timeouts = kShort});
  Operation operation{.query = "mutation($f: Upload!) { push(file: $f) }"};
  if (upload_fd >= 0) operation.AddUpload("f", {"app.zip", "application/zip", upload_fd});
  auto done = client.Execute(operation, nullptr);
  return done ? "answered" : done.error().Message();
}

TEST(StalledServer, EachStallEndsWithTheBoundThatEndedIt) {
  // An upload larger than what the socket buffers take in: the server must read for it to move.
  testing::TempDir dir;
  int upload = ::open((dir.path() / "app.zip").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(upload, 0);
  ASSERT_EQ(::ftruncate(upload, 64 << 20), 0);

  const std::string stalled =
      "the connection stalled: less than 100 bytes a second went either way for 500 ms";
  const std::string unconnected = "no connection to the server within 300 ms";
  struct Case {
    std::string name;
    Pace mode;
    std::string scheme;
    std::string expected;  // the error, or "answered"
  };
  const Case cases[] = {
      {"accepts and never answers", Pace::kSilent, "http", stalled},
      {"trickles its answer", Pace::kTrickle, "http", stalled},
      {"never finishes the TLS handshake", Pace::kSilent, "https", unconnected},
      // Several stall periods long, but never below the bound: no overall time-out cuts it.
      {"answers slowly", Pace::kSteady, "http", "answered"},
  };
  struct Run {
    std::string name;
    std::string expected;
    std::future<std::string> error;
  };
  // One server per exchange, all at once: the whole table takes about one stall bound.
  std::vector<std::unique_ptr<StallingServer>> servers;
  std::vector<Run> runs;
  auto start = [&](std::string name, Pace mode, const std::string& scheme,
                   const std::string& expected, auto exchange) {
    const std::string url =
        servers.emplace_back(std::make_unique<StallingServer>(mode))->URL(scheme);
    runs.push_back({std::move(name), expected,
                    std::async(std::launch::async, [url, exchange] { return exchange(url); })});
  };
  for (const Case& c : cases) {
    start(c.name + ", identity provider", c.mode, c.scheme, c.expected, PostFormError);
    start(c.name + ", platform", c.mode, c.scheme, c.expected,
          [](const std::string& url) { return ExecuteError(url, -1); });
  }
  start("reads nothing of an upload", Pace::kSilent, "http", stalled,
        [upload](const std::string& url) { return ExecuteError(url, upload); });

  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    std::string error = run.error.get();
    EXPECT_NE(error.find(run.expected), std::string::npos) << error;
  }
  ::close(upload);
}

// Subscriptions keep their own bounds: each websocket step has the message time-out, and
// connecting is retried within the retry window, then the run ends with the last error.
TEST(StalledServer, SubscriptionsGiveUpWithinTheirRetryWindow) {
  for (Pace mode : {Pace::kSilent, Pace::kTrickle}) {
    SCOPED_TRACE(mode == Pace::kSilent ? "silent" : "trickle");
    StallingServer server(mode);
    SubscriptionClient client({.url = server.URL("ws"),
                               .message_timeout = 200ms,
                               .retry_delay = 50ms,
                               .retry_timeout = 300ms});
    ASSERT_TRUE(client.Subscribe("subscription { logs(appId: \"a\") { message } }", nullptr,
                                 [](const Result<std::string>&) { return Status{}; }));
    auto run = client.Run();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Message(), "websocket handshake: no answer within 200 ms");
    EXPECT_GE(client.ConnectionAttempts(), 2);
  }
}

}  // namespace
}  // namespace qv::platform
