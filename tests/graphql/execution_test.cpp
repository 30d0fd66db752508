/*
 * Checks what Executor answers to whole requests: the JSON text, the error messages, locations and
 * paths, and how far an error nulls the data. Most tests build a Fixture on the dev-API schema,
 * register resolvers with Resolve, then send a query with RunQuery or ExecuteOnce; resolvers
 * report back through captured locals. Fields without a resolver of their own are read by name
 * from the maps that Element and Value::Map build. Hooks and resolvers must be registered before
 * the request that needs them, and a later Resolve for a field replaces the earlier one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/json_string.h"
#include "common/panic.h"
#include "common/rfc3339.h"
#include "fixture.h"

namespace qv::graphql {
namespace {

using Json = nlohmann::ordered_json;
using testing::DevApiSchema;
using testing::RunQuery;

// Builds a map value tagged with a type name. A null extra adds no "value" member at all, so
// Element("Container", "0") has only id, name, label and graphContext. The parent is null unless
// one is given, and both link lists are empty.
Value Element(std::string_view type, std::string id, Value extra = Value(), Value parent = Value()) {
  Value::Members m{{"id", Value::String(std::move(id))},
                   {"name", Value::StringView("n")},
                   {"label", Value::StringView("l")},
                   {"graphContext", Value::Map({{"parent", std::move(parent)},
                                                {"affectedBy", Value::List({})},
                                                {"affects", Value::List({})}})}};
  if (!extra.IsNull()) m.emplace_back("value", std::move(extra));
  return Value::Map(std::move(m), type);
}

// A dev-API executor whose toolSession answers the given elements.
struct Fixture {
  Executor ex{DevApiSchema()};
  std::vector<Value> elements;
  // Collects the text given to the abort sink. The client is told only "internal system error", so
  // tests look here for the cause.
  std::string aborts;

  Fixture() {
    // The sink and the resolver below both capture this, so a Fixture must stay where it was
    // built; a copy or move would leave them pointing at the old object.
    ex.SetAbortSink([this](std::string_view text) { aborts += text; });
    // The resolver reads elements when it is called, so a test can assign f.elements between two
    // requests without registering again. It also echoes the id argument, which lets tests see
    // what an ID input was converted to.
    EXPECT_TRUE(ex.Resolve("Query", "toolSession", [this](const ResolveInfo& i) -> Result<Value> {
      return Value::Map({{"id", Value::String(std::string(i.Arg("id")->AsString()))},
                         {"name", Value::StringView("session")},
                         {"allElements", Value::List(elements)},
                         {"isActive", Value::Boolean(true)},
                         {"clientID", Value::StringView("c1")},
                         {"title", Value::StringView("T")}});
    }));
  }
};

constexpr const char* kSessionQuery = R"(
query Q($id: ID!) {
  toolSession(id: $id) {
    id
    allElements { __typename ...E }
  }
}
fragment E on Element {
  id
  graphContext { parent { id } affects { id } }
  ... on NumberField { value }
  ... on SliderElement { v: value minValue }
  ... on TextField { text: value }
})";

TEST(Execution, ElementsThroughFragmentsOnInterfaceTypes) {
  Fixture f;
  f.elements = {Element("Container", "0"),
                Element("NumberField", "1", Value::Float(2.5e6), Value::Map({{"id", Value::StringView("0")}}, "Container")),
                Element("TextField", "2", Value::StringView("hi"))};
  Request request;
  request.document = testing::MustParse(f.ex.schema(), kSessionQuery);
  request.variables = {{"id", "0"}};
  // The type conditions decide which elements carry a value: Container matches none and shows no
  // such field, NumberField answers under "value" and TextField under its alias "text". Members
  // that were not selected, such as name and label, stay out of the answer.
  EXPECT_EQ(f.ex.ExecuteOnce(request),
            R"({"data":{"toolSession":{"id":"0","allElements":[)"
            R"({"__typename":"Container","id":"0","graphContext":{"parent":null,"affects":[]}},)"
            R"({"__typename":"NumberField","id":"1","graphContext":{"parent":{"id":"0"},"affects":[]},"value":2.5e+06},)"
            R"({"__typename":"TextField","id":"2","graphContext":{"parent":null,"affects":[]},"text":"hi"}]}}})");
}

TEST(Execution, FloatOutputUsesTheShortestGeneralForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain notation covers 0.0001 up to 123456 here, while 1e-5 and 1234567 switch to an exponent
  // of at least two digits. The digits are not cut to six: 1234567 keeps its seven as
  // 1.234567e+06.
  const Case cases[] = {{2.5e6, "2.5e+06"}, {0.5, "0.5"}, {1e-5, "1e-05"}, {123456, "123456"}, {1234567, "1.234567e+06"},
                        {0.0001, "0.0001"}, {2, "2"}, {-3.25, "-3.25"}, {0.1, "0.1"}, {1e21, "1e+21"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text) << c.value;

  Fixture f;
  // Infinity has no JSON form, so writing it is an error on the field itself. The null then climbs
  // past the list item, the list and toolSession up to data, because none of them may be null.
  f.elements = {Element("NumberField", "1", Value::Float(std::numeric_limits<double>::infinity()))};
  Json r = RunQuery(f.ex, kSessionQuery, {{"id", "0"}});
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0]["message"], "cannot marshal infinite no NaN float values");
  EXPECT_EQ(r["errors"][0]["path"].dump(), R"(["toolSession","allElements",0,"value"])");
  EXPECT_TRUE(r["data"].is_null());
}

TEST(Execution, NullPropagationTexts) {
  Fixture f;
  // A null list item where [Element!]! allows none: the nearest nullable ancestor is data.
  f.elements = {Element("Container", "0"), Value()};
  // The path ends in 1, the zero-based index of the null item, while the location is that of the
  // allElements field. A null item has its own message; a null field, as in the next two cases,
  // reads "must not be null".
  Json r = RunQuery(f.ex, kSessionQuery, {{"id", "0"}});
  EXPECT_EQ(r.dump(),
            R"({"errors":[{"message":"the requested element is null which the schema does not allow",)"
            R"("locations":[{"line":5,"column":5}],"path":["toolSession","allElements",1]}],"data":null})");

  // A non-null field whose resolver gives nothing.
  ASSERT_TRUE(f.ex.Resolve("Query", "job", [](const ResolveInfo&) -> Result<Value> { return Value(); }));
  r = RunQuery(f.ex, "{ job(id: 1) { id } }");
  EXPECT_EQ(r["errors"][0]["message"], "must not be null");
  EXPECT_EQ(r["errors"][0]["path"].dump(), R"(["job"])");
  EXPECT_TRUE(r["data"].is_null());

  // A nullable parent absorbs the null of its non-null child.
  f.elements = {Element("Container", "0", Value(),
                        Value::Map({{"id", Value()}}, "Container"))};
  // The error path still runs down to id, where the null arose, although the null in the data
  // shows one level higher, at parent.
  r = RunQuery(f.ex, "query { toolSession(id: 0) { allElements { graphContext { parent { id } } } } }");
  EXPECT_EQ(r["data"].dump(), R"({"toolSession":{"allElements":[{"graphContext":{"parent":null}}]}})");
  EXPECT_EQ(r["errors"][0]["message"], "must not be null");
  EXPECT_EQ(r["errors"][0]["path"].dump(), R"(["toolSession","allElements",0,"graphContext","parent","id"])");
}

TEST(Execution, QueryRootFieldsAllRunWhenOneNullsTheData) {
  Fixture f;
  int tool_calls = 0;
  ASSERT_TRUE(f.ex.Resolve("Query", "job", [](const ResolveInfo&) -> Result<Value> {
    return Fail("session not created yet");
  }));
  ASSERT_TRUE(f.ex.Resolve("Query", "tool", [&](const ResolveInfo&) -> Result<Value> {
    ++tool_calls;
    return Fail("access denied");
  }));
  // job alone is enough to null the data, yet tool still runs and adds its own error. The errors
  // are checked by index, in the order the query names the fields.
  Json r = RunQuery(f.ex, "{ job(id: 1) { id } tool(id: 2) { id } }");
  EXPECT_TRUE(r["data"].is_null());
  ASSERT_EQ(r["errors"].size(), 2u) << r.dump();
  EXPECT_EQ(r["errors"][0]["message"], "session not created yet");
  EXPECT_EQ(r["errors"][1]["message"], "access denied");

  // Mutations run one after another: after one nulls the data, the rest do not run.
  int mutations = 0;
  ASSERT_TRUE(f.ex.Resolve("Mutation", "jobStop", [&](const ResolveInfo&) -> Result<Value> {
    ++mutations;
    return Fail("refused");
  }));
  r = RunQuery(f.ex, "mutation { a: jobStop(id: 1) { message } b: jobStop(id: 2) { message } }");
  EXPECT_EQ(mutations, 1);
  EXPECT_EQ(r["errors"].size(), 1u);
  // Still 1 from the query above: the tool resolver remains registered, but the mutation does not
  // select it.
  EXPECT_EQ(tool_calls, 1);
}

TEST(Execution, ResolverErrorsKeepOtherRootFields) {
  Fixture f;
  ASSERT_TRUE(f.ex.Resolve("Query", "publicTools", [](const ResolveInfo&) -> Result<Value> {
    return Fail("tools are resting");
  }));
  // Takes the place of the resolver that Fixture registered for the same field.
  ASSERT_TRUE(f.ex.Resolve("Query", "toolSession", [](const ResolveInfo&) -> Result<Value> {
    return Fail("session not created yet");
  }));
  Json r = RunQuery(f.ex, "{ a: publicTools { name } b: publicTools { name } }");
  // A location points at the start of the field including its alias: column 27 is the "b", not the
  // publicTools after it. The paths use the aliases as well.
  EXPECT_EQ(r.dump(),
            R"({"errors":[{"message":"tools are resting","locations":[{"line":1,"column":3}],"path":["a"]},)"
            R"({"message":"tools are resting","locations":[{"line":1,"column":27}],"path":["b"]}],)"
            R"("data":{"a":null,"b":null}})");
  // publicTools may be null, so its error costs only that field, as the query above showed.
  // toolSession may not, so its error takes the whole data with it; both errors are still
  // reported.
  r = RunQuery(f.ex, "{ publicTools { name } toolSession(id: 0) { id } }");
  EXPECT_TRUE(r["data"].is_null());
  EXPECT_EQ(r["errors"].size(), 2u);
  EXPECT_EQ(r["errors"][1]["message"], "session not created yet");
}

TEST(Execution, AbortIsCaughtForThatFieldAlone) {
  Fixture f;
  ASSERT_TRUE(f.ex.Resolve("Mutation", "listElementAdd", [](const ResolveInfo&) -> Result<Value> {
    throw Panic("not implemented: ListElementAdd - listElementAdd");
  }));
  // A plain std::exception is handled like a Panic: the field fails with the same general message,
  // and "boom" does not reach the client.
  ASSERT_TRUE(f.ex.Resolve("Query", "publicTools", [](const ResolveInfo&) -> Result<Value> {
    throw std::runtime_error("boom");
  }));
  f.elements = {Element("Container", "0")};
  Json r = RunQuery(f.ex, "mutation { listElementAdd(clientId: \"x\") { id } }");
  EXPECT_EQ(r.dump(),
            R"({"errors":[{"message":"internal system error","locations":[{"line":1,"column":12}],)"
            R"("path":["listElementAdd"]}],"data":null})");
  // The sink's text starts with the panic message and a blank line. The size check asks for
  // something more after them, without fixing what it says.
  EXPECT_TRUE(f.aborts.starts_with("not implemented: ListElementAdd - listElementAdd\n\n")) << f.aborts;
  EXPECT_GT(f.aborts.size(), std::string("not implemented: ListElementAdd - listElementAdd\n\n").size());
  // A nullable field that aborts leaves its siblings alone, and later requests work.
  r = RunQuery(f.ex, "{ publicTools { name } toolSession(id: 0) { id } }");
  EXPECT_EQ(r["data"].dump(), R"({"publicTools":null,"toolSession":{"id":"0"}})");
  EXPECT_EQ(r["errors"][0]["message"], "internal system error");
  // A value of a type outside the union or interface aborts too.
  f.elements = {Element("Organization", "0")};
  r = RunQuery(f.ex, "{ toolSession(id: 0) { allElements { id } } }");
  EXPECT_EQ(r["errors"][0]["message"], "internal system error");
  // The path stops at allElements without an index: the abort is reported for the field being
  // completed, not for the item of the wrong type.
  EXPECT_EQ(r["errors"][0]["path"].dump(), R"(["toolSession","allElements"])");
  EXPECT_TRUE(r["data"].is_null());
  EXPECT_NE(f.aborts.find("unexpected type Organization"), std::string::npos);
}

TEST(Execution, AbortInAVariableConverterFailsTheRequest) {
  Executor ex(testing::MustBuild("scalar Odd type Query { echo(v: Odd): Odd }"));
  std::string aborts;
  ex.SetAbortSink([&](std::string_view text) { aborts += text; });
  ScalarHooks hooks;
  hooks.parse = [](const Json&) -> Result<Value> { throw Panic("converter gave up"); };
  ASSERT_TRUE(ex.Scalar("Odd", hooks));
  Json r = RunQuery(ex, "query($v: Odd) { echo(v: $v) }", {{"v", 1}});
  // Variables are converted before a field runs, so this error has no location or path, and the
  // answer has no "data" member.
  EXPECT_EQ(r.dump(), R"({"errors":[{"message":"internal system error"}]})");
  EXPECT_TRUE(aborts.starts_with("converter gave up\n\n"));
}

TEST(Execution, MutationsRunInRequestOrder) {
  Fixture f;
  std::vector<std::string> order;
  for (const char* name : {"jobStop", "toolPublish"}) {
    // name is captured by value because the loop variable changes and ends while the resolver
    // lives on. order is captured by reference and outlives the request below.
    ASSERT_TRUE(f.ex.Resolve("Mutation", name, [&order, name](const ResolveInfo& i) -> Result<Value> {
      order.push_back(std::string(name) + ":" + std::string(i.Arg("id")->AsString()));
      return Value::Map({{"message", Value::StringView("ok")}, {"id", Value::StringView("t")},
                         {"name", Value::StringView("n")}});
    }));
  }
  // The request starts with toolPublish although jobStop was registered first, so the recorded
  // order can only come from the request. Integer literals for an ID arrive as text: id: 1 is
  // recorded as "jobStop:1".
  Json r = RunQuery(f.ex, R"(mutation { b: toolPublish(id: "2") { id } a: jobStop(id: 1) { message } c: toolPublish(id: 3) { name } })");
  EXPECT_EQ(order, (std::vector<std::string>{"toolPublish:2", "jobStop:1", "toolPublish:3"}));
  EXPECT_EQ(r["data"].dump(), R"({"b":{"id":"t"},"a":{"message":"ok"},"c":{"name":"n"}})");
}

TEST(Execution, IdVariablesFollowTheConversionTable) {
  Fixture f;
  struct Case {
    Json input;
    std::string id_or_error;
  };
  // Scalars turn into text: 7 becomes "7", true becomes "true", and 1.5 becomes "1.500000" with
  // six decimals. Arrays, objects and null are refused. The second member is the echoed id when
  // the request succeeds and the error message when it does not.
  const Case cases[] = {
      {"abc", "abc"},
      {7, "7"},
      {-12, "-12"},
      {1.5, "1.500000"},
      {true, "true"},
      {Json::array({1}), "Variable \"$id\" got invalid value [1]; array is not a string"},
      {Json::object({{"a", 1}}), "Variable \"$id\" got invalid value { a: 1 }; object is not a string"},
      {nullptr, "Variable \"$id\" of non-null type \"ID!\" must not be null."},
  };
  for (const auto& c : cases) {
    Json r = RunQuery(f.ex, "query($id: ID!) { toolSession(id: $id) { id } }", {{"id", c.input}});
    if (r.contains("errors")) {
      EXPECT_EQ(r["errors"][0]["message"], c.id_or_error) << c.input;
      // A refused variable stops the request before execution, so "data" is absent. That differs
      // from a failing root field, which leaves "data":null.
      EXPECT_FALSE(r.contains("data"));
    } else {
      EXPECT_EQ(r["data"]["toolSession"]["id"], c.id_or_error) << c.input;
    }
  }
  // Leaving the variable out is told apart from passing null and has its own message. Column 7 is
  // where $id is declared.
  Json r = RunQuery(f.ex, "query($id: ID!) { toolSession(id: $id) { id } }");
  EXPECT_EQ(r["errors"][0]["message"], "Variable \"$id\" of required type \"ID!\" was not provided.");
  EXPECT_EQ(r["errors"][0]["locations"].dump(), R"([{"line":1,"column":7}])");
}

TEST(Execution, EnumVariablesAndResults) {
  Fixture f;
  std::string seen;
  ASSERT_TRUE(f.ex.Resolve("Mutation", "jobStart", [&](const ResolveInfo& i) -> Result<Value> {
    // The resolver reads the enum value's name as a string, whether it came from a variable or, as
    // in the last mutation, from a literal.
    seen = std::string(i.Arg("hashType")->AsString());
    return Value::Map({{"id", Value::StringView("j")}, {"status", Value::Enum("public")}});
  }));
  const char* q = "mutation($h: ToolHashType!) { jobStart(toolHash: \"x\", hashType: $h) { id } }";
  Json r = RunQuery(f.ex, q, {{"h", "shared"}});
  EXPECT_EQ(r["data"]["jobStart"]["id"], "j");
  EXPECT_EQ(seen, "shared");
  // Enum names are matched by exact case: "public" is accepted as a literal below, while "PUBLIC"
  // is refused. A number is turned down earlier for its kind, with a different message.
  r = RunQuery(f.ex, q, {{"h", "PUBLIC"}});
  EXPECT_EQ(r["errors"][0]["message"], "Variable \"$h\" got invalid value \"PUBLIC\"; PUBLIC is not a valid ToolHashType");
  r = RunQuery(f.ex, q, {{"h", 1}});
  EXPECT_EQ(r["errors"][0]["message"], "Variable \"$h\" got invalid value 1; enums must be strings");
  r = RunQuery(f.ex, "mutation { jobStart(toolHash: 1, hashType: public) { id } }");
  EXPECT_EQ(seen, "public");

  ASSERT_TRUE(f.ex.Resolve("Query", "me", [](const ResolveInfo&) -> Result<Value> {
    return Value::Map({{"fullName", Value::StringView("A")},
                       {"memberships", Value::List({Value::Map({{"role", Value::Enum("OWNER")}})})}});
  }));
  // Results are checked against the enum too: the resolver's "OWNER" is not among Role's values,
  // so writing the field fails instead of passing the name on to the client.
  r = RunQuery(f.ex, "{ me { memberships { role } } }");
  EXPECT_EQ(r["errors"][0]["message"], "Enum \"Role\" cannot represent value: \"OWNER\"");
}

TEST(Execution, ArgumentsAreCoercedInDeclaredOrderWithPaths) {
  Fixture f;
  Value captured;
  ASSERT_TRUE(f.ex.Resolve("Mutation", "elementUpdate", [&](const ResolveInfo& i) -> Result<Value> {
    // Copies the arguments out, so that they can be examined after the request has ended.
    captured = i.args;
    return Element("TextField", "3", Value::StringView("x"));
  }));
  // The call writes element, clientId, toolSessionId, and the checks below expect the reverse,
  // which is the order the schema declares. Resolvers can therefore rely on positions that do not
  // change with the query text.
  const char* q = R"(mutation($e: ElementInput!, $c: ID!) {
    elementUpdate(element: $e, clientId: $c, toolSessionId: "0") { id } })";
  // The conversions show in the captured element: elementID 3 becomes the string "3", and
  // numberValue 2 becomes the float 2.0. The explicit null for textValue must survive as a member,
  // while htmlValue, which is not given, must not appear.
  Json r = RunQuery(f.ex, q, {{"e", {{"elementID", 3}, {"numberValue", 2}, {"textValue", nullptr}}}, {"c", "me"}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  const auto& args = captured.AsMembers();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0].first, "toolSessionId");
  EXPECT_EQ(args[1].first, "clientId");
  EXPECT_EQ(args[2].first, "element");
  const Value& element = args[2].second;
  EXPECT_EQ(element.Member("elementID")->AsString(), "3");
  EXPECT_EQ(element.Member("numberValue")->AsFloat(), 2.0);
  // Absent and null stay distinguishable; declared order is kept.
  ASSERT_NE(element.Member("textValue"), nullptr);
  EXPECT_TRUE(element.Member("textValue")->IsNull());
  EXPECT_EQ(element.Member("htmlValue"), nullptr);
  // The variable gives textValue last, after numberValue, yet it lands at index 1: input fields
  // are put in the order of their type, like the arguments.
  EXPECT_EQ(element.AsMembers()[1].first, "textValue");

  // A literal that cannot be converted (validation would refuse it first) fails the field,
  // with the argument in the path.
  Request bad;
  bad.document = testing::Unvalidated(
      R"(mutation { elementUpdate(toolSessionId: "0", clientId: "c", element: {elementID: 1, numberValue: "x"}) { id } })");
  r = Json::parse(f.ex.ExecuteOnce(bad));
  EXPECT_EQ(r["errors"][0]["message"],
            "Argument \"element\" has invalid value {elementID: 1, numberValue: \"x\"}.");
  EXPECT_EQ(r["errors"][0]["path"].dump(), R"(["elementUpdate","element"])");
  EXPECT_TRUE(r["data"].is_null());

  // The three cases that follow fail in the variable $e before the resolver runs. A required field
  // left out and an unknown field are reported against the whole object. A wrong value inside a
  // known field is reported alone, "2", with its place as "e.numberValue".
  r = RunQuery(f.ex, q, {{"e", {{"numberValue", 2}}}, {"c", "me"}});
  EXPECT_EQ(r["errors"][0]["message"],
            "Variable \"$e\" got invalid value { numberValue: 2 }; Field \"elementID\" of required type \"ID!\" was not provided.");
  r = RunQuery(f.ex, q, {{"e", {{"elementID", "1"}, {"sliderValu", 2}}}, {"c", "me"}});
  EXPECT_EQ(r["errors"][0]["message"],
            "Variable \"$e\" got invalid value { elementID: \"1\", sliderValu: 2 }; Field \"sliderValu\" is not "
            "defined by type \"ElementInput\". Did you mean \"sliderValue\" or \"numberValue\"?");
  r = RunQuery(f.ex, q, {{"e", {{"elementID", "1"}, {"numberValue", "2"}}}, {"c", "me"}});
  EXPECT_EQ(r["errors"][0]["message"],
            "Variable \"$e\" got invalid value \"2\" at \"e.numberValue\"; Float cannot represent non numeric value: \"2\"");
}

TEST(Execution, SkipAndInclude) {
  Fixture f;
  const char* q = R"(query($yes: Boolean!) {
    toolSession(id: 0) { a: id @skip(if: $yes) b: id @include(if: $yes) c: id @skip(if: false) @include(if: false)
      ... @include(if: $yes) { name } ...F @skip(if: true) } }
    fragment F on ToolSession { title })";
  // With yes true, a is skipped, b and the inline fragment stay. c is dropped both times, because
  // one directive that excludes a field is enough, and F is dropped by its constant @skip. With
  // yes false only a remains.
  Json r = RunQuery(f.ex, q, {{"yes", true}});
  EXPECT_EQ(r["data"].dump(), R"({"toolSession":{"b":"0","name":"session"}})");
  r = RunQuery(f.ex, q, {{"yes", false}});
  EXPECT_EQ(r["data"].dump(), R"({"toolSession":{"a":"0"}})");
}

TEST(Execution, OperationSelectionErrors) {
  Fixture f;
  Request r;
  // With two operations in the document a name is required, and it must be A or B. Both failures
  // come before execution, so neither answer has a "data" member and jobs needs no resolver.
  r.document = testing::MustParse(f.ex.schema(), "query A { jobs { id } } query B { jobs { id } }");
  EXPECT_EQ(f.ex.ExecuteOnce(r),
            R"({"errors":[{"message":"Must provide operation name if query contains multiple operations."}]})");
  r.operation_name = "C";
  EXPECT_EQ(f.ex.ExecuteOnce(r), R"({"errors":[{"message":"Unknown operation named \"C\"."}]})");
}

struct AuthContext : Context {
  bool authenticated = false;
};

TEST(Execution, FieldAndOperationDirectiveHooks) {
  Fixture f;
  std::vector<std::string> roles;
  // The query text names no directive, yet this hook runs for me: hasRole is applied in the
  // schema, which also supplies the role argument. The hook wraps the resolver, which runs only if
  // next() is called.
  f.ex.Directive("hasRole", FieldDirective([&](const ResolveInfo& info, const Value& args,
                                               const std::function<Result<Value>()>& next) -> Result<Value> {
    roles.emplace_back(args.Member("role")->AsString());
    auto* ctx = info.context.As<AuthContext>();
    // The null test comes first because the request's context may not be an AuthContext. Such a
    // request is refused just like one that is not authenticated.
    if (!ctx || !ctx->authenticated) return Fail("access denied");
    return next();
  }));
  // client is registered twice, because a directive on a field and one on an operation have
  // separate hooks with different signatures. The wrapper type selects which of the two is set.
  f.ex.Directive("client", FieldDirective([](const ResolveInfo&, const Value&, const std::function<Result<Value>()>&)
                                              -> Result<Value> { return Fail("directive client is not implemented"); }));
  f.ex.Directive("client", OperationDirective([](Context&, const Value&) -> Status {
    return Fail("directive client is not implemented");
  }));
  ASSERT_TRUE(f.ex.Resolve("Query", "me", [](const ResolveInfo&) -> Result<Value> {
    return Value::Map({{"fullName", Value::StringView("Ada")}});
  }));

  AuthContext anonymous;
  Json r = RunQuery(f.ex, "{ me { fullName } }", Json::object(), &anonymous);
  EXPECT_EQ(r.dump(),
            R"({"errors":[{"message":"access denied","locations":[{"line":1,"column":3}],"path":["me"]}],"data":null})");
  // A single entry shows that the hook ran once, for me, and not again for fullName.
  EXPECT_EQ(roles, (std::vector<std::string>{"AUTHENTICATED"}));
  AuthContext user;
  user.authenticated = true;
  r = RunQuery(f.ex, "{ me { fullName } }", Json::object(), &user);
  EXPECT_EQ(r["data"].dump(), R"({"me":{"fullName":"Ada"}})");

  // This user could read me, as the request before shows, so the null data comes from the
  // operation hook alone. The error points at the directive, column 7, and has no path because no
  // field is involved.
  r = RunQuery(f.ex, "query @client { me { fullName } }", Json::object(), &user);
  EXPECT_EQ(r.dump(),
            R"({"errors":[{"message":"directive client is not implemented","locations":[{"line":1,"column":7}]}],"data":null})");
  r = RunQuery(f.ex, "{ toolSession(id: 0) { id name @client } }");
  EXPECT_EQ(r["errors"][0]["message"], "directive client is not implemented");
  EXPECT_EQ(r["errors"][0]["path"].dump(), R"(["toolSession","name"])");
  EXPECT_TRUE(r["data"].is_null());
}

TEST(Execution, TypedObjectsAndTime) {
  struct Job {
    std::string id;
    std::int64_t created;
  };
  auto schema = DevApiSchema();
  Executor ex(schema);
  // The engine knows no domain scalar: the embedder's hooks write it.
  ASSERT_TRUE(ex.Scalar("Time", ScalarHooks{.serialize = [](const Value& v, std::string& out) -> Status {
    json::AppendString(out, FormatRFC3339(std::chrono::sys_time(std::chrono::nanoseconds(v.AsInt()))));
    return {};
  }}));
  auto job = std::make_shared<const Job>(Job{"j1", 1700000000123450000});
  // The resolver holds its own reference to the job, which keeps the object alive while the id
  // resolver hands out a view of its text.
  ASSERT_TRUE(ex.Resolve("Query", "job", [job](const ResolveInfo&) -> Result<Value> { return Value::Object(job); }));
  ASSERT_TRUE(ex.Resolve("Job", "id", [](const ResolveInfo& i) -> Result<Value> {
    return Value::StringView(i.parent.As<Job>().id);
  }));
  ASSERT_TRUE(ex.Resolve("Job", "createdAt", [](const ResolveInfo& i) -> Result<Value> {
    return Value::Int(i.parent.As<Job>().created);
  }));
  Json r = RunQuery(ex, "{ job(id: 1) { id createdAt } }");
  EXPECT_EQ(r["data"].dump(), R"({"job":{"id":"j1","createdAt":"2023-11-14T22:13:20.12345Z"}})");
  // An unknown field or type is refused when it is registered, with a result that holds no value,
  // so a misspelt name shows up at setup rather than during a request.
  EXPECT_FALSE(ex.Resolve("Job", "nope", nullptr).has_value());
  EXPECT_FALSE(ex.Resolve("Nope", "id", nullptr).has_value());
}

TEST(Execution, UploadsComeFromTheEmbedder) {
  struct File {
    std::string name;
  };
  Executor ex(DevApiSchema());
  std::string got;
  ASSERT_TRUE(ex.Resolve("Mutation", "buildPush", [&](const ResolveInfo& i) -> Result<Value> {
    got = i.Arg("file")->As<File>().name + "/" + std::string(i.Arg("id")->AsString());
    return Value::Map({{"buildId", Value::StringView("b")}});
  }));
  Request r;
  r.document = testing::MustParse(ex.schema(), "mutation($f: Upload!) { buildPush(file: $f, id: 9) { buildId } }");
  // The variable is null in the JSON although its type is Upload!. The entry in uploads under the
  // same name, "f", supplies the value, and the non-null check passes.
  r.variables = {{"f", nullptr}};
  r.uploads.emplace_back("f", Value::Object(std::make_shared<const File>(File{"app.zip"})));
  EXPECT_EQ(ex.ExecuteOnce(r), R"({"data":{"buildPush":{"buildId":"b"}}})");
  EXPECT_EQ(got, "app.zip/9");
}

TEST(Execution, ConcurrentRequestsShareOneExecutor) {
  Fixture f;
  // The resolver reads elements from four threads without a lock, so the vector must not change
  // once they have started.
  f.elements = {Element("NumberField", "1", Value::Float(0.5))};
  auto doc = testing::MustParse(f.ex.schema(), kSessionQuery);
  std::atomic<int> good{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Request r;
        r.document = doc;
        // The id differs from one iteration to the next, so an answer mixed up with that of
        // another iteration would fail the comparison and not be counted.
        r.variables = {{"id", std::to_string(i)}};
        auto out = Json::parse(f.ex.ExecuteOnce(r));
        if (out["data"]["toolSession"]["id"] == std::to_string(i) &&
            out["data"]["toolSession"]["allElements"][0]["value"] == 0.5) {
          ++good;
        }
      }
    });
  }
  // Destroying a std::jthread joins it, so the count is final before it is read: 4 threads times
  // 200 requests make 800.
  threads.clear();
  EXPECT_EQ(good.load(), 800);
}

}  // namespace
}  // namespace qv::graphql
