#include <gtest/gtest.h>

#include <thread>

#include "common/json_reader.h"
#include "fixture.h"

// Execution plans: compiled once per document and operation, kept per outcome of the variables
// that decide @skip/@include/@defer, and bounded in depth and size before anything runs.
namespace qv::graphql {
namespace {

using Json = nlohmann::ordered_json;
using testing::DevApiSchema;

Value Container(std::string id, Value parent = Value()) {
  return Value::Map({{"id", Value::String(std::move(id))},
                     {"name", Value::StringView("c")},
                     {"label", Value::StringView("C")},
                     {"graphContext", Value::Map({{"parent", std::move(parent)},
                                                  {"affectedBy", Value::List({})},
                                                  {"affects", Value::List({})}})}},
                    "Container");
}

struct Session {
  Executor ex{DevApiSchema()};
  std::vector<Value> elements;
  std::vector<std::string> ids;  // the `id` argument of every call

  Session() {
    EXPECT_TRUE(ex.Resolve("Query", "toolSession", [this](const ResolveInfo& i) -> Result<Value> {
      ids.emplace_back(i.Arg("id")->AsString());
      return Value::Map({{"id", Value::StringView("0")}, {"name", Value::StringView("s")},
                         {"title", Value::StringView("T")}, {"allElements", Value::List(elements)}});
    }));
  }

  std::string Run(const std::shared_ptr<const PreparedDocument>& doc, json::Node variables) {
    Request r;
    r.document = doc;
    r.variables = std::move(variables);
    return ex.ExecuteOnce(std::move(r));
  }
};

// The same prepared document answers differently as its condition variables change, and again
// the same for each outcome, from any number of threads.
TEST(Plan, ConditionVariablesChooseAmongPlans) {
  Session s;
  auto doc = testing::MustParse(s.ex.schema(), R"(query($a: Boolean!, $b: Boolean = false) {
    toolSession(id: 0) { id @include(if: $a) name @skip(if: $a) ...F @include(if: $b) title @include(if: $b) }
  } fragment F on ToolSession { title name })");
  struct Case {
    Json variables;
    const char* data;
  };
  const Case cases[] = {
      {{{"a", true}}, R"({"toolSession":{"id":"0"}})"},
      {{{"a", false}}, R"({"toolSession":{"name":"s"}})"},
      {{{"a", true}, {"b", true}}, R"({"toolSession":{"id":"0","title":"T","name":"s"}})"},
      {{{"a", false}, {"b", true}}, R"({"toolSession":{"name":"s","title":"T"}})"},
  };
  ASSERT_TRUE(s.ex.Resolve("Query", "toolSession", [](const ResolveInfo&) -> Result<Value> {
    return Value::Map({{"id", Value::StringView("0")}, {"name", Value::StringView("s")}, {"title", Value::StringView("T")}});
  }));
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const Case& c = cases[(i + t) % 4];
        Request r;
        r.document = doc;
        r.variables = c.variables;
        if (s.ex.ExecuteOnce(std::move(r)) != std::string(R"({"data":)") + c.data + "}") ++wrong;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Plan, ArgumentsOfLiteralsAndOfVariables) {
  Session s;
  auto doc = testing::MustParse(s.ex.schema(), R"(query($id: ID!) { a: toolSession(id: 7) { id } b: toolSession(id: $id) { id } })");
  EXPECT_EQ(s.Run(doc, {{"id", "x"}}), R"({"data":{"a":{"id":"0"},"b":{"id":"0"}}})");
  EXPECT_EQ(s.Run(doc, {{"id", 12}}), R"({"data":{"a":{"id":"0"},"b":{"id":"0"}}})");
  EXPECT_EQ(s.ids, (std::vector<std::string>{"7", "x", "7", "12"}));
}

// An ID variable given as a JSON number is the number as the client wrote it; a double built in
// code keeps the six decimals it has always had.
TEST(Plan, IdFromAJsonNumberAsWritten) {
  Session s;
  auto doc = testing::MustParse(s.ex.schema(), "query($id: ID!) { toolSession(id: $id) { id } }");
  for (const char* written : {"7", "-12", "1e3", "2.50", "12345678901234567890123", "-0.5E-2"}) {
    auto variables = json::ReadClientJson(std::string(R"({"id":)") + written + "}");
    ASSERT_TRUE(variables);
    s.Run(doc, std::move(*variables));
    EXPECT_EQ(s.ids.back(), written);
  }
  s.Run(doc, {{"id", 1.5}});
  EXPECT_EQ(s.ids.back(), "1.500000");
  // Elsewhere a written number is still a number: an Int that is whole, a Float.
  Executor ex(testing::MustBuild("type Query { i(v: Int): Int f(v: Float): Float }"));
  for (const char* field : {"i", "f"}) {
    ASSERT_TRUE(ex.Resolve("Query", field, [](const ResolveInfo& i) -> Result<Value> { return *i.Arg("v"); }));
  }
  Request r;
  r.document = testing::MustParse(ex.schema(), "query($i: Int, $f: Float) { i(v: $i) f(v: $f) }");
  r.variables = *json::ReadClientJson(R"({"i": 1e3, "f": 2.50})");
  EXPECT_EQ(ex.ExecuteOnce(std::move(r)), R"({"data":{"i":1000,"f":2.5}})");
  r.document = testing::MustParse(ex.schema(), "query($i: Int) { i(v: $i) }");
  r.variables = *json::ReadClientJson(R"({"i": 12345678901234567890123})");
  EXPECT_EQ(Json::parse(ex.ExecuteOnce(std::move(r)))["errors"][0]["message"],
            "Variable \"$i\" got invalid value 1.2345678901234568e+22; Int cannot represent non 32-bit signed integer "
            "value: 1.2345678901234568e+22");
}

// Fragments spread twice at every level describe 2^60 paths; the plan shares what they share.
TEST(Plan, FragmentsSpreadManyTimesArePlannedOnce) {
  Session s;
  s.elements = {Container("1", Container("0"))};
  std::string text = "{ toolSession(id: 0) { allElements { ...C0 } } }";
  constexpr int kLevels = 60;
  for (int i = 0; i < kLevels; ++i) {
    std::string next = i + 1 < kLevels ? "...C" + std::to_string(i + 1) : "id";
    text += " fragment C" + std::to_string(i) + " on Container { id a: graphContext { parent { ... on Container { " +
            next + " } } } b: graphContext { parent { ... on Container { " + next + " } } } }";
  }
  auto doc = Prepare(s.ex.schema(), text);
  ASSERT_TRUE(doc) << doc.error()[0].message;
  EXPECT_EQ(s.Run(*doc, Json::object()),
            R"({"data":{"toolSession":{"allElements":[{"id":"1","a":{"parent":{"id":"0","a":{"parent":null},)"
            R"("b":{"parent":null}}},"b":{"parent":{"id":"0","a":{"parent":null},"b":{"parent":null}}}}]}}})");
}

TEST(Plan, OperationsTooDeepOrTooLargeOnceExpandedAreRefused) {
  auto schema = DevApiSchema();
  // Each fragment nests two levels; the chain nests far past the bound.
  std::string deep = "{ toolSession(id: 0) { allElements { ...C0 } } }";
  for (int i = 0; i < 150; ++i) {
    deep += " fragment C" + std::to_string(i) + " on Container { graphContext { parent { ... on Container { " +
            (i + 1 < 150 ? "...C" + std::to_string(i + 1) : std::string("id")) + " } } } }";
  }
  auto refused = Prepare(*schema, deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()[0].message, "Selections nest deeper than 200 levels once fragments are expanded.");
  EXPECT_EQ(refused.error()[0].locations, (std::vector<ast::Location>{{1, 1}}));

  // Every alias is a field of its own, and an interface's fields count once per member type.
  std::string wide = "{ toolSession(id: 0) { allElements {";
  for (int i = 0; i < 2600; ++i) wide += " a" + std::to_string(i) + ": id";
  wide += " } } }";
  auto large = Prepare(*schema, wide, DocumentLimits{.max_tokens = 1 << 20});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error()[0].message, "The operation selects more than 20000 fields once fragments are expanded.");
}

}  // namespace
}  // namespace qv::graphql
