// Both HTTP clients, on every system, against servers that accept and then hold the connection:
// each exchange ends with an error that names the bound, however the server stalls.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "auth/http_client.h"
#include "common/utf16.h"
#include "platform/graphql_client.h"
#include "platform/stalling_server.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

using testing::Pace;
using testing::StallingServer;

// Wide enough that a loaded machine (Wine's one server process above all) neither takes a
// loopback connection for an unreachable server nor a steady answer for a stalled one: a
// connection is made within a few milliseconds, and a steady answer moves five times the bound.
// What a loaded machine can break is the steady answer's cadence, not its rate: it reads as
// stalled once nothing arrives for a whole period, so the period is what leaves a late server
// round (or a late completion under Wine) its slack, 1.8 s past StallingServer's 200 ms.
constexpr auth::TransferTimeouts kShort{.connect = 2s, .stall = 2s};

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
  qv::testing::TempDir dir;
  std::ofstream(dir.path() / "app.zip").close();
  std::filesystem::resize_file(dir.path() / "app.zip", 64 << 20);
  auto file = File::Open(Utf8FromPath(dir.path() / "app.zip"), O_RDONLY);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  const int upload = file->Descriptor();

  const std::string stalled =
      "the connection stalled: less than 100 bytes a second went either way for 2 s";
  const std::string unconnected = "no connection to the server within 2 s";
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
    std::future<std::pair<std::string, bool>> error;  // and whether the server had given up
  };
  // One server per exchange, all at once: the whole table takes about one stall bound.
  std::vector<std::unique_ptr<StallingServer>> servers;
  std::vector<Run> runs;
  auto start = [&](std::string name, Pace mode, const std::string& scheme,
                   const std::string& expected, auto exchange) {
    const StallingServer& server = *servers.emplace_back(std::make_unique<StallingServer>(mode));
    runs.push_back({std::move(name), expected,
                    std::async(std::launch::async, [&server, url = server.URL(scheme), exchange] {
                      std::string error = exchange(url);
                      return std::pair(error, server.GaveUp());
                    })});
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
    auto [error, server_gave_up] = run.error.get();
    EXPECT_NE(error.find(run.expected), std::string::npos) << error;
    EXPECT_FALSE(server_gave_up) << "the exchange outlasted the server's patience";
  }
}

}  // namespace
}  // namespace qv::platform
