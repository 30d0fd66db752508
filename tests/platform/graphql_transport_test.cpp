// The GraphQL client's transport over real loopback HTTP, the same on every system: where the
// token may travel, the environment's proxy, HTTP errors, and the multipart upload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/utf16.h"
#include "platform/graphql_client.h"
#include "platform/http_recorder.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

using testing::HttpRecorder;

// An empty value means "absent" on every system, and the tests below rely on that to clear a
// variable.
void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);  // an empty value removes it
#else
  if (*value == '\0') {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}

// Sends one small fixed query without a data handler, so only the status counts. The query text is
// compared with the recorded body in AnswersOverRealHttp.
Status Ask(const GraphQLClient& client) {
  return client.Execute({.query = "query { tool(id: \"a\") { name } }"}, nullptr);
}

// With a login the client goes straight to the endpoint; without one the environment's proxy
// is honoured. (Each test runs in a process of its own, so the variable stays local to it.)
TEST(Transport, EnvironmentProxyOnlyWithoutLogin) {
  // Both recorders give the same default answer, so each call succeeds whichever one it reaches.
  // The request counts at the end tell which way it went.
  HttpRecorder endpoint, proxy;
  SetEnvironment("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  SetEnvironment("no_proxy", "");
  SetEnvironment("NO_PROXY", "");
  GraphQLClient with_token(endpoint.URL(),
                           HttpOptions{.bearer_token = "t", .use_environment_proxy = false});
  GraphQLClient without(endpoint.URL(), HttpOptions{});
  ASSERT_TRUE(Ask(with_token).has_value());
  ASSERT_TRUE(Ask(without).has_value());
  // The loopback address is now exempt. The client is the one built before this change, so the
  // counts below hold only if the variable is consulted anew for the request.
  SetEnvironment("no_proxy", "example.test, 127.0.0.1");
  ASSERT_TRUE(Ask(without).has_value());
  SetEnvironment("http_proxy", "");
  // The endpoint saw the call with the token and the last one, the proxy only the call in between.
  ASSERT_EQ(endpoint.Requests().size(), 2u);
  EXPECT_EQ(endpoint.Requests()[0].headers["authorization"], "Bearer t");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // libcurl sends a proxy the absolute address; Wine's WinHTTP sends the path alone.
  EXPECT_TRUE(proxy.Requests()[0].target.ends_with("/query")) << proxy.Requests()[0].target;
  EXPECT_FALSE(proxy.Requests()[0].headers.contains("authorization"));
}

TEST(Transport, TokenIsNotSentInTheClearBeyondLoopback) {
  // Names that merely look local are names: any DNS server may point them anywhere.
  for (std::string endpoint : {"http://platform.invalid/query", "http://127.attacker.invalid/query",
                               "http://localhost.attacker.invalid/query", "http://[::2]/query"}) {
    GraphQLClient client(endpoint, HttpOptions{.bearer_token = "secret-token"});
    auto result = Ask(client);
    ASSERT_FALSE(result.has_value()) << endpoint;
    // This text marks a refusal while the request is being built. A failed lookup or connection
    // reads "HTTP request failed: " instead, so an unresolvable name cannot pass for a refusal.
    EXPECT_NE(result.error().Message().find("failed to create HTTP request"), std::string::npos)
        << endpoint << ": " << result.error().Message();
    // The message may end up in a terminal or a log, so the token must not be quoted in it.
    EXPECT_EQ(result.error().Message().find("secret-token"), std::string::npos);
  }
  HttpRecorder server;
  // Host names ignore case, so the loopback exception has to hold for this spelling too.
  const std::string upper = "http://LOCALHOST:" + std::to_string(server.Port()) + "/query";
  GraphQLClient loopback(upper, HttpOptions{.bearer_token = "t"});
  ASSERT_TRUE(Ask(loopback).has_value()) << upper;
  EXPECT_EQ(server.Requests().at(0).headers["authorization"], "Bearer t");
}

TEST(Transport, AnswersOverRealHttp) {
  HttpRecorder server;
  GraphQLClient client(server.URL(), HttpOptions{.headers = {"Organization: org-1"}});

  // GraphQL reports a failed query with status 200, so the errors list alone must turn the answer
  // into a failure.
  server.Answer({200, "OK", "application/json", R"({"data":null,"errors":[{"message":"m"}]})"});
  auto one_error = Ask(client);
  ASSERT_FALSE(one_error.has_value());
  EXPECT_EQ(one_error.error().Message(), std::string(kServerFailurePrefix) + "m");

  // The body is not JSON. The error has to carry the status line, must not quote the page, and
  // wraps no parse error as its cause.
  server.Answer({502, "Bad Gateway", "text/html", "<html>bad gateway</html>"});
  auto gateway = Ask(client);
  ASSERT_FALSE(gateway.has_value());
  EXPECT_NE(gateway.error().Message().find("502 Bad Gateway"), std::string::npos)
      << gateway.error().Message();
  EXPECT_EQ(gateway.error().Message().find("html"), std::string::npos);
  EXPECT_EQ(gateway.error().Cause(), nullptr);

  // A copy taken from the recorder. Looking up an absent header in it gives an empty string, so a
  // missing header shows up as a failed comparison.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/query");
  EXPECT_EQ(requests[0].headers["accept"], "application/json");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].headers["organization"], "org-1");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["query"], "query { tool(id: \"a\") { name } }");

  // Nothing listens on port 1.
  GraphQLClient nowhere("http://127.0.0.1:1/query", HttpOptions{.use_environment_proxy = false});
  // The environment's proxy is off for this client, otherwise a proxy could answer in place of the
  // refused connection.
  auto refused = Ask(nowhere);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("HTTP request failed: "))
      << refused.error().Message();
}

TEST(Transport, MultipartPartsInOrderStreamedFromTheFile) {
  HttpRecorder server;
  server.Answer({200, "OK", "application/json", R"({"data":{"buildPush":{"buildId":"b-1"}}})"});
  qv::testing::TempDir dir;
  // Larger than a read of the file and than the socket buffers; every byte value.
  std::string content(300000, '\0');
  // The pattern repeats every 251 bytes: i = 35 gives 245, i = 36 gives 252 % 251 = 1. As 251 is
  // prime, a lost or swapped block of a power-of-two size breaks the pattern.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const std::filesystem::path path = dir.path() / PathFromUtf8("app \xc3\xa9t\xc3\xa9.zip");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path, std::ios::binary) << content;

  // The upload below receives only the descriptor, so this object has to stay alive until Execute
  // has returned.
  auto zip = File::Open(Utf8FromPath(path), O_RDONLY);
  ASSERT_TRUE(zip.has_value()) << zip.error().Message();
  Operation operation{.query = "mutation($appID: ID!, $file: Upload!) { buildPush }",
                      .variables = {{"appID", "app-7"}}};
  // The variable "file" is not among the operation's variables; the upload adds it. The name given
  // here is the one sent, not the accented name on disk.
  operation.AddUpload("file", {"app.zip", "application/zip", zip->Descriptor()});
  std::string build;
  auto done =
      GraphQLClient(server.URL(), HttpOptions{}).Execute(operation, [&](const json::Value& data) {
        build = data["buildPush"]["buildId"].get<std::string>();
        return Status{};
      });
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(build, "b-1");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto request = requests[0];
  EXPECT_TRUE(request.headers["content-type"].starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(request.headers["accept"], "application/json");
  auto parts = testing::SplitMultipart(request.headers["content-type"], request.body);
  ASSERT_EQ(parts.size(), 3u);

  EXPECT_EQ(parts[0].headers["content-disposition"], "form-data; name=\"operations\"");
  EXPECT_EQ(parts[0].headers["content-type"], "application/json");
  auto operations = nlohmann::json::parse(parts[0].body);
  EXPECT_EQ(operations["query"], operation.query);
  // The file's variable travels as null; the map part then says which uploaded part fills it.
  EXPECT_EQ(operations["variables"], (nlohmann::json{{"appID", "app-7"}, {"file", nullptr}}));

  EXPECT_EQ(parts[1].headers["content-disposition"], "form-data; name=\"map\"");
  EXPECT_EQ(parts[1].headers["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(parts[1].body), (nlohmann::json{{"file", {"variables.file"}}}));

  EXPECT_EQ(parts[2].headers["content-disposition"],
            "form-data; name=\"file\"; filename=\"app.zip\"");
  EXPECT_EQ(parts[2].headers["content-type"], "application/zip");
  // Compared with == inside EXPECT_TRUE, so that a failure prints the size and not 300000 raw
  // bytes.
  EXPECT_TRUE(parts[2].body == content)
      << "file part differs (" << parts[2].body.size() << " bytes)";
}

}  // namespace
}  // namespace qv::platform
