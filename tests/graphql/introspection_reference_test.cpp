#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "fixture.h"

namespace qv::graphql {
namespace {

using Json = nlohmann::json;

Json RunNode(const std::string& args) {
  std::string command = std::string("cd ") + QV_NODE_TESTS + " && '" QV_NODE "' " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return nullptr;
  std::string out;
  char buf[8192];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (pclose(pipe) != 0) return nullptr;
  return Json::parse(out);
}

// The reference's own full introspection query gives the same answer from both engines.
TEST(IntrospectionReference, SameAnswerAsTheReferenceImplementation) {
  for (std::string path : {std::string(QV_DEVAPI_SCHEMA), std::string(QV_GRAPHQL_TESTDATA) + "/introspection_extra.graphql"}) {
    SCOPED_TRACE(path);
    Json reference = RunNode("introspect.mjs " + path);
    ASSERT_FALSE(reference.is_null()) << "node failed: is tests/node set up (npm ci)?";
    Executor ex(testing::MustBuild(testing::ReadFile(path)));
    Request r;
    r.document = testing::MustParse(ex.schema(), reference["query"].get<std::string>());
    Json ours = Json::parse(ex.ExecuteOnce(r));
    ASSERT_FALSE(ours.contains("errors")) << ours["errors"].dump();
    // The reference's release lacks incremental delivery, so it does not list @defer.
    auto& directives = ours["data"]["__schema"]["directives"];
    auto defer = std::find_if(directives.begin(), directives.end(), [](const Json& d) { return d["name"] == "defer"; });
    ASSERT_NE(defer, directives.end());
    directives.erase(defer);
    // Its release knows @oneOf input objects (newer than the specification this engine follows):
    // their directive and the __Type field that reports them are set aside.
    auto& theirs = reference["result"]["data"]["__schema"];
    auto drop = [](Json& list, const char* name) {
      list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& x) { return x["name"] == name; }), list.end());
    };
    drop(theirs["directives"], "oneOf");
    for (auto& t : theirs["types"]) {
      if (t["name"] == "__Type") drop(t["fields"], "isOneOf");
    }
    const Json& want = reference["result"]["data"]["__schema"];
    const Json& got = ours["data"]["__schema"];
    EXPECT_EQ(got["description"], want["description"]) << path;
    EXPECT_EQ(got["directives"], want["directives"]) << path;
    ASSERT_EQ(got["types"].size(), want["types"].size()) << path;
    for (std::size_t i = 0; i < want["types"].size(); ++i) {
      EXPECT_EQ(got["types"][i], want["types"][i]) << path << " type " << want["types"][i]["name"];
    }
    EXPECT_EQ(ours, reference["result"]) << path;
  }
}

}  // namespace
}  // namespace qv::graphql
