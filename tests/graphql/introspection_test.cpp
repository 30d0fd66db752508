/*
 * Runs introspection queries through the executor and compares the JSON it returns with literal
 * text. Two schemas serve as input: the development API's, whose declaration order some assertions
 * index into, and a small inline one that gathers deprecation, descriptions and default values.
 * Responses are held as ordered_json, which keeps keys in the order they were written, so
 * comparing a dump checks key order as well as content.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace qv::graphql {
namespace {

using Json = nlohmann::ordered_json;
using testing::RunQuery;

TEST(Introspection, TypeByNameWithEnumValuesAndWrappers) {
  Executor ex(testing::DevApiSchema());
  Json r = RunQuery(ex, R"({
    __type(name: "ToolSession") { kind name fields { name type { kind name ofType { kind name ofType { kind name ofType { name } } } } } }
    e: __type(name: "ToolHashType") { kind enumValues { name isDeprecated } }
    none: __type(name: "Nope") { name }
  })");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  const auto& fields = r["data"]["__type"]["fields"];
  EXPECT_EQ(r["data"]["__type"]["kind"], "OBJECT");
  // The index relies on the field order in the schema file: moving a field of ToolSession there
  // breaks this test.
  EXPECT_EQ(fields[2]["name"], "allElements");
  // The wrappers unwrap from the outside in: [Element!]! reads as NON_NULL, LIST, NON_NULL and
  // then Element, and a wrapper's own name is null.
  EXPECT_EQ(fields[2]["type"].dump(),
            R"({"kind":"NON_NULL","name":null,"ofType":{"kind":"LIST","name":null,"ofType":{"kind":"NON_NULL","name":null,"ofType":{"name":"Element"}}}})");
  EXPECT_EQ(r["data"]["e"].dump(),
            R"({"kind":"ENUM","enumValues":[{"name":"public","isDeprecated":false},{"name":"shared","isDeprecated":false}]})");
  // An unknown type name is a null result, not an error; the check for "errors" above covers this
  // lookup too.
  EXPECT_TRUE(r["data"]["none"].is_null());
}

TEST(Introspection, SchemaRootsDirectivesAndTypename) {
  Executor ex(testing::DevApiSchema());
  Json r = RunQuery(ex, R"({
    __typename
    __schema { queryType { name } mutationType { name } subscriptionType { name }
      directives { name locations isRepeatable args { name defaultValue type { kind ofType { name } } } } }
  })");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(r["data"]["__typename"], "Query");
  const auto& s = r["data"]["__schema"];
  EXPECT_EQ(s["subscriptionType"]["name"], "Subscription");
  EXPECT_EQ(s["directives"][1].dump(),
            R"({"name":"hasRole","locations":["FIELD_DEFINITION"],"isRepeatable":false,"args":[{"name":"role","defaultValue":null,"type":{"kind":"NON_NULL","ofType":{"name":"AuthRole"}}}]})");
  // Defaults are reported as GraphQL source text inside a JSON string, so a string default keeps
  // its own quotes.
  EXPECT_EQ(s["directives"][4]["args"][0]["defaultValue"], "\"No longer supported\"");
}

TEST(Introspection, DeprecationDescriptionsAndSpecifiedBy) {
  Executor ex(testing::MustBuild(R"(
    "The root"
    type Query { "old field" a: Int @deprecated(reason: "use b") b(x: Int = 3, y: In): U }
    scalar U @specifiedBy(url: "https://example.com/u")
    input In { p: [Int!] = [1, 2] }
  )"));
  Json r = RunQuery(ex, R"({
    __type(name: "Query") { description fields { name } all: fields(includeDeprecated: true) { name description isDeprecated deprecationReason
      args { name defaultValue } } }
    u: __type(name: "U") { specifiedByURL }
    i: __type(name: "In") { inputFields { name defaultValue } }
  })");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  const auto& q = r["data"]["__type"];
  EXPECT_EQ(q["description"], "The root");
  // The deprecated field `a` is left out unless includeDeprecated is true, as it is for the `all`
  // alias.
  EXPECT_EQ(q["fields"].dump(), R"([{"name":"b"}])");
  EXPECT_EQ(q["all"][0].dump(),
            R"({"name":"a","description":"old field","isDeprecated":true,"deprecationReason":"use b","args":[]})");
  // The number 3 comes back as the text "3", while an argument without a default gives null.
  EXPECT_EQ(q["all"][1]["args"].dump(), R"([{"name":"x","defaultValue":"3"},{"name":"y","defaultValue":null}])");
  EXPECT_EQ(r["data"]["u"]["specifiedByURL"], "https://example.com/u");
  EXPECT_EQ(r["data"]["i"]["inputFields"][0]["defaultValue"], "[1, 2]");
}

TEST(Introspection, TypenameOnAbstractValues) {
  Executor ex(testing::DevApiSchema());
  // The resolver names the concrete type in the second argument of Value::Map. That name is what
  // __typename returns, and it lets the ToolDeleteSuccess fragment apply.
  ASSERT_TRUE(ex.Resolve("Mutation", "toolDelete", [](const ResolveInfo&) -> Result<Value> {
    return Value::Map({{"result", Value::StringView("gone")}}, "ToolDeleteSuccess");
  }));
  Json r = RunQuery(ex, R"(mutation { toolDelete(id: 1) { __typename ... on ToolDeleteSuccess { result } } })");
  EXPECT_EQ(r["data"].dump(), R"({"toolDelete":{"__typename":"ToolDeleteSuccess","result":"gone"}})");
}

}  // namespace
}  // namespace qv::graphql
