// The shared client, the Authorization header, and an upload that cannot be read;
// graphql_transport_test.cpp has the transport and answer_rules_test.cpp the answer rules.
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clients.h"
#include "platform/http_recorder.h"
#include "platform/operations.h"
#include "common/utf16.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

using testing::CannedAnswer;
using testing::HttpRecorder;

// The source shares both values with the test through pointers, so a token assigned after Clients
// was built is seen by the next read, and the source may outlive this object. Only the counter is
// atomic: the token must not be assigned while another thread may be reading it.
struct CountingToken {
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::optional<std::string>> token = std::make_shared<std::optional<std::string>>();
  TokenSource Source() const {
    return [reads = reads, token = token] {
      ++*reads;
      return *token;
    };
  }
};

TEST(Clients, GetClientIsMadeOnceAndReadsTheStoreOnce) {
  CountingToken store;
  *store.token = "tok-1";
  Clients clients({"http://127.0.0.1:1/query", "ws://127.0.0.1:1/query", store.Source(), ""});
  std::vector<GraphQLClient*> seen(8);
  std::vector<std::thread> threads;
  // The vector already has its eight places and each thread writes its own, so the writes need no
  // lock.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &clients.GetClient(); });
  for (auto& t : threads) t.join();
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
  // Eight concurrent calls led to a single read of the token.
  EXPECT_EQ(store.reads->load(), 1);

  // A later login does not change the shared client, but every new subscription client sees it.
  *store.token = "tok-2";
  EXPECT_EQ(&clients.GetClient(), seen[0]);
  EXPECT_EQ(store.reads->load(), 1);
  EXPECT_EQ(clients.GetSubscriptionClient()->Settings().bearer_token, "tok-2");
  *store.token = std::nullopt;
  EXPECT_EQ(clients.GetSubscriptionClient()->Settings().bearer_token, std::nullopt);
}

TEST(Clients, AuthorizationHeaderOnlyWhenLoggedIn) {
  HttpRecorder server;
  for (std::optional<std::string> token : {std::optional<std::string>("tok-abc"), std::optional<std::string>()}) {
    SCOPED_TRACE(token.value_or("<none>"));
    CountingToken store;
    *store.token = token;
    // A new Clients for each round, since the shared client keeps the token it read first.
    Clients clients({server.URL(), "", store.Source(), ""});
    ASSERT_TRUE(Query("app-1", clients.GetClient()).has_value());
    ASSERT_TRUE(Query("app-2", clients.GetClient()).has_value());
  }
  auto requests = server.Requests();
  // Two queries in each of two rounds; it must hold before the indexing below. Requests 0 and 1
  // carry the token, 2 and 3 come from the round without one.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer tok-abc");
  EXPECT_EQ(requests[1].headers["authorization"], "Bearer tok-abc");
  EXPECT_FALSE(requests[2].headers.contains("authorization"));
  EXPECT_FALSE(requests[3].headers.contains("authorization"));
  for (auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers["accept"], "application/json");
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  }
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["variables"], (nlohmann::json{{"id", "app-1"}}));
  // The ID travels in the variables, so the query text is the same for "x" as for "app-1".
  EXPECT_EQ(body["query"], QueryAppOperation("x").query);
}

TEST(Upload, UnreadableFileNamesThePart) {
  HttpRecorder server;
  Operation op{"mutation($file: Upload!){buildPush(file: $file, id: \"1\"){buildId}}", nullptr, {}};
  qv::testing::TempDir dir;
  // The temporary stream is destroyed at the end of the statement, so the content is written and
  // the file closed before it is opened again.
  std::ofstream(dir.path() / "a.zip", std::ios::binary) << "zip bytes";
  // Opened for writing only: it cannot be read.
  auto file = File::Open(Utf8FromPath(dir.path() / "a.zip"), O_WRONLY);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  op.AddUpload("file", FileUpload{"a.zip", "application/zip", file->Descriptor()});
  auto status = GraphQLClient(server.URL(), HttpOptions{}).Execute(op, nullptr);
  ASSERT_FALSE(status.has_value());
  // The part is named after the variable given to AddUpload, not after a.zip. Only the start is
  // compared; the cause that follows is left open.
  EXPECT_TRUE(status.error().Message().starts_with("failed to write upload \"file\" part: ")) << status.error().Message();
}

}  // namespace
}  // namespace qv::platform
