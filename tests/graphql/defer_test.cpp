/*
 * Runs @defer queries against a small hero schema and compares the responses the executor
 * produces. Fixture registers the resolvers, and its All method parses the query, executes it and
 * pulls from the returned stream until that gives nothing more. The table test compares the
 * collected payloads with the expected ones in order. The other tests show that one-shot execution
 * folds deferred fields into a single response, and that validation refuses @defer directly under
 * the root of a mutation or subscription.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "graphql/validation/validate.h"

namespace qv::graphql {
namespace {

using Json = nlohmann::ordered_json;

// boom is nullable and required is not, so an error in the first leaves a null in place while a
// null in the second removes the whole enclosing Hero object.
constexpr const char* kSchema = R"(
type Query { hero: Hero heroes: [Hero!]! }
type Hero { id: ID! name: String friends: [Hero!]! boom: String required: String! }
type Mutation { rename: Hero }
type Subscription { tick: Hero }
)";

// Leaves out boom and required, because Fixture registers resolvers for those two; the other
// fields are read from this map.
Value Hero(std::string id, std::string name, std::vector<Value> friends = {}) {
  return Value::Map({{"id", Value::String(std::move(id))},
                     {"name", Value::String(std::move(name))},
                     {"friends", Value::List(std::move(friends))}});
}

// A new executor with canned data: Luke with id 1 and friends Han and Leia. The lambdas capture
// luke by value because the local ends with the constructor.
struct Fixture {
  Executor ex{testing::MustBuild(kSchema)};
  Fixture() {
    Value luke = Hero("1", "Luke", {Hero("2", "Han"), Hero("3", "Leia")});
    EXPECT_TRUE(ex.Resolve("Query", "hero", [luke](const ResolveInfo&) -> Result<Value> { return luke; }));
    EXPECT_TRUE(ex.Resolve("Query", "heroes", [luke](const ResolveInfo&) -> Result<Value> {
      return Value::List({luke});
    }));
    EXPECT_TRUE(ex.Resolve("Hero", "boom", [](const ResolveInfo&) -> Result<Value> { return Fail("boom"); }));
    EXPECT_TRUE(ex.Resolve("Hero", "required", [](const ResolveInfo&) -> Result<Value> { return Value(); }));
    EXPECT_TRUE(ex.Resolve("Mutation", "rename", [luke](const ResolveInfo&) -> Result<Value> { return luke; }));
  }

  // Returns the parsed responses in the order sent: one when nothing is left to send later,
  // otherwise the initial payload followed by the incremental ones.
  std::vector<Json> All(std::string_view query, Json variables = Json::object()) {
    Request r;
    r.document = testing::MustParse(ex.schema(), query);
    r.variables = std::move(variables);
    auto stream = ex.Execute(std::move(r));
    std::vector<Json> out;
    while (auto response = stream()) {
      out.push_back(Json::parse(*response));
      if (out.size() > 20) break;  // a stream that never ends is a fault, not a hang
    }
    return out;
  }
};

// One table row. variables is JSON text, and responses lists the full stream in order, so a
// missing or extra payload fails the row too.
struct Case {
  const char* name;
  const char* query;
  const char* variables;
  std::vector<const char*> responses;
};

// hasNext is true on each payload but the last, and absent when there is just one response. Error
// columns count from 1 in the query text: in the boom case, column 26 is the b of boom.
TEST(Defer, Payloads) {
  const Case cases[] = {
      {"label and path", R"({ hero { id ... @defer(label: "N") { name } } })", "{}",
       {R"({"data":{"hero":{"id":"1"}},"hasNext":true})",
        R"({"incremental":[{"data":{"name":"Luke"},"path":["hero"],"label":"N"}],"hasNext":false})"}},
      {"fragment spread, no label, on the root", R"({ ...H @defer } fragment H on Query { hero { id } })", "{}",
       {R"({"data":{},"hasNext":true})",
        R"({"incremental":[{"data":{"hero":{"id":"1"}},"path":[]}],"hasNext":false})"}},
      {"errors belong to the deferred payload", R"({ hero { id ... @defer { boom } } })", "{}",
       {R"({"data":{"hero":{"id":"1"}},"hasNext":true})",
        R"({"incremental":[{"data":{"boom":null},"path":["hero"],"errors":[{"message":"boom","locations":[{"line":1,"column":26}],"path":["hero","boom"]}]}],"hasNext":false})"}},
      {"a null in a non-null field nulls only the deferred data", R"({ hero { id ... @defer { name required } } })",
       "{}",
       {R"({"data":{"hero":{"id":"1"}},"hasNext":true})",
        R"({"incremental":[{"data":null,"path":["hero"],"errors":[{"message":"must not be null","locations":[{"line":1,"column":31}],"path":["hero","required"]}]}],"hasNext":false})"}},
      {"nested defers come after their parent, with list indices in the path",
       R"({ hero { ... @defer(label: "outer") { friends { id ... @defer(label: "inner") { name } } } } })", "{}",
       {R"({"data":{"hero":{}},"hasNext":true})",
        R"({"incremental":[{"data":{"friends":[{"id":"2"},{"id":"3"}]},"path":["hero"],"label":"outer"}],"hasNext":true})",
        R"({"incremental":[{"data":{"name":"Han"},"path":["hero","friends",0],"label":"inner"}],"hasNext":true})",
        R"({"incremental":[{"data":{"name":"Leia"},"path":["hero","friends",1],"label":"inner"}],"hasNext":false})"}},
      {"if: false runs in place", R"({ hero { id ... @defer(if: false) { name } } })", "{}",
       {R"({"data":{"hero":{"id":"1","name":"Luke"}}})"}},
      {"if from a variable", R"(query($d: Boolean!) { hero { id ... @defer(if: $d) { name } } })", R"({"d":false})",
       {R"({"data":{"hero":{"id":"1","name":"Luke"}}})"}},
      {"a fragment under an object nulled in the initial payload is never sent",
       R"({ hero { required ... @defer { name } } })", "{}",
       {R"({"errors":[{"message":"must not be null","locations":[{"line":1,"column":10}],"path":["hero","required"]}],"data":{"hero":null}})"}},
      {"within a mutation's result", R"(mutation { rename { id ... @defer { name } } })", "{}",
       {R"({"data":{"rename":{"id":"1"}},"hasNext":true})",
        R"({"incremental":[{"data":{"name":"Luke"},"path":["rename"]}],"hasNext":false})"}},
      {"in a list item", R"({ heroes { ... on Hero @defer { id } } })", "{}",
       {R"({"data":{"heroes":[{}]},"hasNext":true})",
        R"({"incremental":[{"data":{"id":"1"},"path":["heroes",0]}],"hasNext":false})"}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row keeps state from one query out of the next.
    Fixture f;
    auto got = f.All(c.query, Json::parse(c.variables));
    std::vector<Json> want;
    for (const char* r : c.responses) want.push_back(Json::parse(r));
    EXPECT_EQ(Json(got), Json(want)) << c.name;
  }
}

// ExecuteOnce must give one complete result, so name and boom land beside id, the error has the
// full path and hasNext is absent.
TEST(Defer, SingleResponseExecutionMergesDeferredFragments) {
  Fixture f;
  Request r;
  r.document = testing::MustParse(f.ex.schema(), R"({ hero { id ... @defer { name boom } } })");
  Json got = Json::parse(f.ex.ExecuteOnce(std::move(r)));
  EXPECT_EQ(got["data"], Json::parse(R"({"hero":{"id":"1","name":"Luke","boom":null}})"));
  EXPECT_EQ(got["errors"][0]["path"], Json::parse(R"(["hero","boom"])"));
  EXPECT_FALSE(got.contains("hasNext"));
}

TEST(Defer, NotAllowedOnRootMutationOrSubscriptionFields) {
  auto schema = testing::MustBuild(kSchema);
  struct {
    const char* query;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"mutation { ... @defer { rename { id } } }", "Defer directive cannot be used on root mutation type \"Mutation\"."},
      {"subscription { ... on Subscription @defer { tick { id } } }",
       "Defer directive cannot be used on root subscription type \"Subscription\"."},
      {"mutation { rename { ... @defer { id } } }", nullptr},
      {"{ ... @defer { hero { id } } }", nullptr},
      {"{ hero { id @defer } }", "Directive \"@defer\" may not be used on FIELD."},
  };
  for (const auto& c : cases) {
    // Parse is given no schema, so breaches of the schema's rules are left for Validate to report.
    auto doc = Parse(c.query);
    ASSERT_TRUE(doc) << c.query;
    auto errors = Validate(*schema, *doc);
    if (!c.error) {
      // The streamed operands are evaluated just when the check fails, and then errors has a first
      // entry to print.
      EXPECT_TRUE(errors.empty()) << c.query << ": " << errors[0].message;
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.query;
      EXPECT_EQ(errors[0].message, c.error);
    }
  }
}

}  // namespace
}  // namespace qv::graphql
