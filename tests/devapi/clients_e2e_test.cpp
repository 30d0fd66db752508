// Real clients on loopback: the scripts in node/ drive the API with plain HTTP and the npm
// graphql-ws client, against the test server and against `quorvane dev` with the Python package.
// Each script prints "ok NAME" or "FAIL NAME: why" per scenario.
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace qv::devapi {
namespace {

namespace fs = std::filesystem;
using qv::testing::ProcessOptions;
using qv::testing::RunProcess;
using ::testing::HasSubstr;
using ::testing::Not;

std::string NodeDir() { return std::string(QV_SOURCE_DIR) + "/tests/devapi/node"; }

void RequireNodeModules() {
  ASSERT_TRUE(fs::exists(NodeDir() + "/node_modules/graphql-ws"))
      << "tests/devapi/node is not set up: run npm ci there";
}

void ExpectScenarios(const qv::testing::ProcessResult& r, const std::vector<std::string>& names) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& name : names) EXPECT_THAT(r.out, HasSubstr("ok " + name + "\n")) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("FAIL ")));
}

TEST(DevApiClients, HttpAndGraphqlWsAgainstTheTestServer) {
  RequireNodeModules();
  ProcessOptions options;
  options.working_directory = NodeDir();
  options.timeout = std::chrono::seconds(180);
  auto r = RunProcess(QV_NODE, {"clients.mjs", QV_DEVSERVER, std::string(QV_SOURCE_DIR) + "/tests/devapi/testdata/session.json"},
                      options);
  ExpectScenarios(r, {"query over HTTP", "query over graphql-ws",
                      "a subscriber receives other clients' updates but not its own",
                      "two subscribers receive a third client's changes",
                      "a trigger reaches subscribers as ToolSessionActionTriggered",
                      "a subscription that fails ends with its error",
                      "requests refused before they run reach the error callback with their errors",
                      "an abrupt disconnect removes the subscription"});
}

// 1,000 websocket subscribers (half vanishing without a close), oversized and malformed
// requests, protocol breaches, stalled connections and SIGTERM, against the test server.
TEST(DevApiClients, SurvivesLoadAndBadInputWithoutLeaks) {
  RequireNodeModules();
  ProcessOptions options;
  options.working_directory = NodeDir();
  options.timeout = std::chrono::seconds(300);
#if defined(__SANITIZE_ADDRESS__)
  // The test bounds the server's peak memory; the sanitizer's default 256 MiB of quarantined
  // frees would count against that bound.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  options.extra_env["ASAN_OPTIONS"] = std::string(asan_options ? asan_options : "") + ":quarantine_size_mb=16";
#endif
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow memory, four to five times what the server touches, is
  // resident too.
  options.extra_env["QV_MEMORY_FACTOR"] = "5";
#endif
  auto r = RunProcess(QV_NODE, {"load.mjs", QV_DEVSERVER, std::string(QV_SOURCE_DIR) + "/tests/devapi/testdata/session.json"},
                      options);
  ExpectScenarios(r, {"1000 subscribers get every update; half vanish and each of their subscriptions is removed",
                      "malformed HTTP requests get clear errors",
                      "oversized requests are refused without being held in memory",
                      "websocket protocol breaches close with their codes",
                      "idle and half-sent connections hold up neither queries nor shutdown"});
}

// Misbehaving clients, one case each (subscriptions over HTTP whose clients leave, 1,000
// operations on one websocket, 20,000 file parts, stalled heads and bodies, a websocket reader
// that stops reading, a 40,000-field document), against the test server with short limits.
TEST(DevApiClients, AnswersBadInputClearlyWhileServingTheOthers) {
  RequireNodeModules();
  ProcessOptions options;
  options.working_directory = NodeDir();
  options.timeout = std::chrono::seconds(300);
  auto r = RunProcess(QV_NODE, {"bad_input.mjs", QV_DEVSERVER, std::string(QV_SOURCE_DIR) + "/tests/devapi/testdata/session.json"},
                      options);
  ExpectScenarios(r, {"subscriptions over HTTP wait without a thread and end when their clients leave",
                      "1,000 operations on one websocket: a hundred run, each other one gets an error, the connection stays",
                      "20,000 file parts are refused with the reason",
                      "stalled clients are cut off without an answer",
                      "a websocket reader that stops reading is closed as too slow; the others keep receiving",
                      "a 40,000-field document gets a clear answer, and the others are served meanwhile",
                      "JSON nested 100,000 deep in the query, variables or extensions is refused with 400, and the others are served",
                      "descriptors and threads are back at their baseline"});
}

// Many clients wanting much at once: concurrent answers of a 20,000-element session, and 40
// subscribers that stop reading while updates of 1 MiB reach them. The server's peak memory stays
// within its output bounds, the others are served, and the slow readers get their close frames.
TEST(DevApiClients, OutputForManyClientsStaysWithinItsBounds) {
  RequireNodeModules();
  ProcessOptions options;
  options.working_directory = NodeDir();
  options.timeout = std::chrono::seconds(300);
#if defined(__SANITIZE_ADDRESS__)
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  options.extra_env["ASAN_OPTIONS"] = std::string(asan_options ? asan_options : "") + ":quarantine_size_mb=16";
  // Its allocator keeps freed memory (the quarantine, per-size caches) that malloc_trim cannot
  // give back.
  options.extra_env["QV_ALLOCATOR_KEEPS_MIB"] = "64";
#endif
#if defined(__SANITIZE_THREAD__)
  options.extra_env["QV_MEMORY_FACTOR"] = "5";
  options.extra_env["QV_ALLOCATOR_KEEPS_MIB"] = "64";
#endif
  auto r = RunProcess(QV_NODE, {"bounded_output.mjs", QV_DEVSERVER}, options);
  ExpectScenarios(r, {"40 subscribers that stop reading are bounded together, and each gets its close frame",
                      "64 concurrent answers of a 20,000-element session stay within the budget, others are served, the memory comes back"});
}

TEST(DevApiClients, PassesEveryMustAndShouldAuditOfGraphQLOverHttp) {
  RequireNodeModules();
  ProcessOptions options;
  options.working_directory = NodeDir();
  options.timeout = std::chrono::seconds(180);
  auto r = RunProcess(QV_NODE, {"audit.mjs", QV_DEVSERVER, std::string(QV_SOURCE_DIR) + "/tests/devapi/testdata/session.json"},
                      options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("MUST failures: 0, SHOULD failures: 0\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("ok ")) << r.out;  // the audits ran
}

/// A virtual environment with the app-engine package, made once per test run.
std::string VenvPython() {
  static const std::string python = [] {
    fs::path dir = fs::temp_directory_path() / ("qv-devapi-venv-" + std::to_string(getpid()));
    ProcessOptions options;
    options.timeout = std::chrono::seconds(300);
    auto made = RunProcess("python3", {"-m", "venv", dir.string()}, options);
    if (made.status != 0) return std::string();
    auto installed = RunProcess((dir / "bin/pip").string(),
                                {"install", "--quiet", std::string(QV_SOURCE_DIR) + "/python"}, options);
    if (installed.status != 0) return std::string();
    return (dir / "bin/python").string();
  }();
  return python;
}

TEST(DevCommand, ServesThePythonAppAndFollowsEditsOfItsFile) {
  RequireNodeModules();
  std::string python = VenvPython();
  ASSERT_FALSE(python.empty()) << "could not make a virtual environment with the python package";
  ProcessOptions options;
  options.working_directory = NodeDir();
  options.timeout = std::chrono::seconds(300);
  auto r = RunProcess(QV_NODE, {"dev_session.mjs", QV_BINARY, python,
                                std::string(QV_SOURCE_DIR) + "/examples/counter/app.py"},
                      options);
  ExpectScenarios(r, {"the session is served over HTTP",
                      "an action triggered by one client changes the count from the app process",
                      "editing the app file adds, relabels and removes elements as the server",
                      "the restarted app works from the surviving values", "an interrupt stops the session"});
  fs::remove_all(fs::path(python).parent_path().parent_path());
}

}  // namespace
}  // namespace qv::devapi
