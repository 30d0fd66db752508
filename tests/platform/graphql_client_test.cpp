// The HTTP client over real loopback HTTP: the shared client, the Authorization header, the
// multipart request, and the answer rules.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clients.h"
#include "platform/http_recorder.h"
#include "platform/operations.h"

namespace qv::platform {
namespace {

using testing::CannedAnswer;
using testing::HttpRecorder;

// Stands in for the stored login and counts how often it is read. Both members are shared
// pointers, so a TokenSource made earlier sees later changes to the token and adds to the same
// counter. An empty optional means not logged in.
struct CountingToken {
  // Atomic because the first test may reach the source from eight threads at once.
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
  // Nothing is sent in this test, so the endpoints need no listener.
  Clients clients({"http://127.0.0.1:1/query", "ws://127.0.0.1:1/query", store.Source(), ""});
  std::vector<GraphQLClient*> seen(8);
  std::vector<std::thread> threads;
  // The vector already has eight slots and each thread writes its own, so no lock is needed; the
  // join below makes the writes visible to the checks.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &clients.GetClient(); });
  for (auto& t : threads) t.join();
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
  // Eight concurrent first calls still lead to one read, so creation of the shared client must be
  // serialised.
  EXPECT_EQ(store.reads->load(), 1);

  // A later login does not change the shared client, but every new subscription client sees it.
  *store.token = "tok-2";
  EXPECT_EQ(&clients.GetClient(), seen[0]);
  EXPECT_EQ(store.reads->load(), 1);
  // Each call reads the token again, so the login change and the later logout both show up without
  // a new Clients object.
  EXPECT_EQ(clients.GetSubscriptionClient()->Settings().bearer_token, "tok-2");
  *store.token = std::nullopt;
  EXPECT_EQ(clients.GetSubscriptionClient()->Settings().bearer_token, std::nullopt);
}

TEST(Clients, AuthorizationHeaderOnlyWhenLoggedIn) {
  HttpRecorder server;
  // Each round builds its own Clients because the shared client keeps the token it first read. Two
  // queries per round put requests 0 and 1 with a token and 2 and 3 without.
  for (std::optional<std::string> token : {std::optional<std::string>("tok-abc"), std::optional<std::string>()}) {
    SCOPED_TRACE(token.value_or("<none>"));
    CountingToken store;
    *store.token = token;
    Clients clients({server.URL(), "", store.Source(), ""});
    ASSERT_TRUE(Query("app-1", clients.GetClient()).has_value());
    ASSERT_TRUE(Query("app-2", clients.GetClient()).has_value());
  }
  auto requests = server.Requests();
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
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(body["variables"], (nlohmann::json{{"id", "app-1"}}));
  // The id travels in the variables, so the query text is the same for "x" as for "app-1".
  EXPECT_EQ(body["query"], QueryAppOperation("x").query);
}

// With a login the client goes straight to the endpoint; without one the environment's proxy
// is honoured. (Each test runs in a process of its own, so the variable stays local to it.)
TEST(Clients, EnvironmentProxyOnlyWithoutLogin) {
  HttpRecorder endpoint, proxy;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  GraphQLClient with_token(endpoint.URL(), HttpOptions{.bearer_token = "t", .use_environment_proxy = false});
  GraphQLClient without(endpoint.URL(), HttpOptions{});
  ASSERT_TRUE(Query("a", with_token).has_value());
  ASSERT_TRUE(Query("b", without).has_value());
  ::unsetenv("http_proxy");
  // Exactly one request on each side: "a" went straight to the endpoint, and "b" reached the
  // proxy, which did not pass it on.
  ASSERT_EQ(endpoint.Requests().size(), 1u);
  EXPECT_EQ(endpoint.Requests()[0].headers["authorization"], "Bearer t");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_FALSE(proxy.Requests()[0].headers.contains("authorization"));
}

TEST(Clients, TokenIsNotSentInTheClearBeyondLoopback) {
  // Names that merely look local are names: any DNS server may point them anywhere.
  for (std::string endpoint : {"http://platform.invalid/query", "http://127.attacker.invalid/query",
                               "http://localhost.attacker.invalid/query", "http://[::2]/query"}) {
    // All four endpoints use plain http with a host that is not loopback; [::2] is an IPv6 literal
    // right next to the loopback address ::1.
    GraphQLClient client(endpoint, HttpOptions{.bearer_token = "secret-token"});
    auto result = Query("a", client);
    ASSERT_FALSE(result.has_value()) << endpoint;
    // The failure comes from creating the request, not from a failed lookup or connection, so the
    // token has not left the process. The message must not repeat it either.
    EXPECT_NE(result.error().Message().find("failed to create HTTP request"), std::string::npos)
        << endpoint << ": " << result.error().Message();
    EXPECT_EQ(result.error().Message().find("secret-token"), std::string::npos);
  }
  HttpRecorder server;
  // Host names are case-insensitive, so the upper-case spelling still counts as loopback and the
  // token is sent.
  const std::string upper = "http://LOCALHOST:" + std::to_string(server.Port()) + "/query";
  GraphQLClient loopback(upper, HttpOptions{.bearer_token = "t"});
  ASSERT_TRUE(Query("a", loopback).has_value()) << upper;
  EXPECT_EQ(server.Requests().at(0).headers["authorization"], "Bearer t");
}

TEST(Answers, OverRealHttp) {
  HttpRecorder server;
  GraphQLClient client(server.URL(), HttpOptions{});

  // Null data beside an error is a failure even though the HTTP status is 200.
  server.Answer({200, "OK", "application/json", R"({"data":null,"errors":[{"message":"m"}]})"});
  auto one_error = Query("a", client);
  ASSERT_FALSE(one_error.has_value());
  EXPECT_EQ(one_error.error().Message(), std::string(kServerFailurePrefix) + "m");

  server.Answer({502, "Bad Gateway", "text/html", "<html>bad gateway</html>"});
  auto gateway = Query("a", client);
  ASSERT_FALSE(gateway.has_value());
  // The message carries the status line but none of the HTML body, and there is no underlying
  // cause to unwrap.
  EXPECT_NE(gateway.error().Message().find("502 Bad Gateway"), std::string::npos) << gateway.error().Message();
  EXPECT_EQ(gateway.error().Message().find("html"), std::string::npos);
  EXPECT_EQ(gateway.error().Cause(), nullptr);
}

// Feeds statuses, content types and bodies straight to InterpretAnswer without a server. Each case
// checks both the resulting message and what the decoder got, since data can be decoded even when
// the call as a whole fails.
TEST(Answers, Rules) {
  struct Case {
    const char* name;
    long status;
    const char* reason;
    // An empty optional means the header was absent, which is reported as text/plain.
    std::optional<std::string> content_type;
    std::string body;
    // A text ending in ": " is compared as a prefix, because the JSON library's own wording
    // follows it; other texts must match in full.
    std::optional<std::string> error;  // nullopt: success
    std::string data_name;             // what the decoder saw
  };
  const std::string p(kServerFailurePrefix);
  const std::vector<Case> cases = {
      {"data", 200, "OK", "application/json", R"({"data":{"tool":{"name":"n"}}})", std::nullopt, "n"},
      {"charset parameter", 200, "OK", "Application/JSON; charset=utf-8", R"({"data":{"tool":{"name":"n"}}})", std::nullopt, "n"},
      {"data decoded beside errors", 200, "OK", "application/json",
       R"({"data":{"tool":{"name":"half"}},"errors":[{"message":"a"}]})", p + "a", "half"},
      {"errors joined by line breaks", 200, "OK", "application/json",
       R"({"errors":[{"message":"a"},{"message":"b"}]})", p + "a\n" + p + "b", ""},
      {"HTTP error wraps GraphQL errors", 400, "Bad Request", "application/json",
       R"({"errors":[{"message":"bad"}]})", "request failed with status 400 Bad Request: " + p + "bad", ""},
      {"HTTP error without errors", 500, "Internal Server Error", "application/json", R"({})",
       "request failed with status 500 Internal Server Error", ""},
      {"text on success", 200, "OK", "text/plain; charset=utf-8", "hello",
       "invalid Content-Type \"text/plain; charset=utf-8\": expected application/json", ""},
      {"absent content type", 200, "OK", std::nullopt, "hello",
       "invalid Content-Type \"text/plain\": expected application/json", ""},
      {"unparsable content type", 200, "OK", "json", "{}",
       "invalid Content-Type \"json\": expected slash after first token", ""},
      {"not JSON", 200, "OK", "application/json", "{", "failed to decode response payload: ", ""},
      {"wrong member type", 200, "OK", "application/json", R"({"data":{"tool":{"name":5}}})",
       "failed to decode response payload: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    // The name is recorded whether or not Finish succeeds, so "half" is seen in the case that also
    // returns an error. It stays empty when the decoder is not run or the name has the wrong type.
    auto status = InterpretAnswer(c.status, c.reason, c.content_type, c.body, [&](const json::Value& data) {
      App app;
      json::ObjectReader r(data, "response");
      r.Field("tool", app);
      auto s = r.Finish();
      seen = app.name;
      return s;
    });
    if (!c.error) {
      EXPECT_TRUE(status.has_value()) << status.error().Message();
    } else {
      ASSERT_FALSE(status.has_value());
      if (c.error->ends_with(": ")) {
        EXPECT_TRUE(status.error().Message().starts_with(*c.error)) << status.error().Message();
      } else {
        EXPECT_EQ(status.error().Message(), *c.error);
      }
    }
    EXPECT_EQ(seen, c.data_name);
  }
}

TEST(Upload, MultipartPartsInOrderStreamedFromTheFile) {
  HttpRecorder server;
  server.Answer({200, "OK", "application/json", R"({"data":{"buildPush":{"buildId":"b-1"}}})"});
  auto dir = std::filesystem::temp_directory_path() / ("qv-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content(300000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two buffers
  // and a lost or swapped block would show. Index 35 gives 245 and index 36 gives 252 % 251 = 1;
  // values reach 250, so zero and non-ASCII bytes are covered.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // file is opened below.
  std::ofstream(dir / "app.zip", std::ios::binary) << content;
  // Opening the bare name from this directory gives the file name that the last part is expected
  // to carry.
  ASSERT_EQ(::chdir(dir.c_str()), 0);

  auto zip = File::Open("app.zip", O_RDWR | O_CREAT);
  ASSERT_TRUE(zip.has_value());
  GraphQLClient client(server.URL(), HttpOptions{});
  auto build = Push(*zip, "app-7", client);
  ASSERT_TRUE(build.has_value()) << build.error().Message();
  EXPECT_EQ(*build, "b-1");
  std::filesystem::remove_all(dir);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto request = requests[0];
  EXPECT_TRUE(request.headers["content-type"].starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(request.headers["accept"], "application/json");
  auto parts = testing::SplitMultipart(request.headers["content-type"], request.body);
  // The order matters: operations and map come before the file, so a server can tell where the
  // file belongs while it is still streaming in.
  ASSERT_EQ(parts.size(), 3u);

  EXPECT_EQ(parts[0].headers["content-disposition"], "form-data; name=\"operations\"");
  EXPECT_EQ(parts[0].headers["content-type"], "application/json");
  auto operations = nlohmann::json::parse(parts[0].body);
  EXPECT_EQ(operations["query"], CreateBuildOperation(*zip, "x").query);
  // The file variable is null here; the map part says which upload fills it.
  EXPECT_EQ(operations["variables"], (nlohmann::json{{"appID", "app-7"}, {"file", nullptr}}));

  EXPECT_EQ(parts[1].headers["content-disposition"], "form-data; name=\"map\"");
  EXPECT_EQ(parts[1].headers["content-type"], "application/json");
  // The key is the name of the file part and the value lists the variable paths it replaces.
  EXPECT_EQ(nlohmann::json::parse(parts[1].body), (nlohmann::json{{"file", {"variables.file"}}}));

  EXPECT_EQ(parts[2].headers["content-disposition"], "form-data; name=\"file\"; filename=\"app.zip\"");
  EXPECT_EQ(parts[2].headers["content-type"], "application/zip");
  // Compared as a boolean so that a mismatch prints the size and not 300,000 bytes.
  EXPECT_TRUE(parts[2].body == content) << "file part differs (" << parts[2].body.size() << " bytes)";
}

TEST(Upload, UnreadableFileNamesThePart) {
  HttpRecorder server;
  Operation op{"mutation($file: Upload!){buildPush(file: $file, id: \"1\"){buildId}}", nullptr, {}};
  // A directory opens but cannot be read.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The test keeps ownership of the descriptor and closes it after Execute has returned.
  op.AddUpload("file", FileUpload{"a.zip", "application/zip", fd});
  auto status = GraphQLClient(server.URL(), HttpOptions{}).Execute(op, nullptr);
  ::close(fd);
  ASSERT_FALSE(status.has_value());
  // The read error surfaces as a failure that names the upload, so a request with several files
  // would show which one could not be read.
  EXPECT_TRUE(status.error().Message().starts_with("failed to write upload \"file\" part: ")) << status.error().Message();
}

}  // namespace
}  // namespace qv::platform
