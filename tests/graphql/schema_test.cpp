/*
 * Builds schemas from SDL text and checks the resulting model: the order of fields, types and
 * directives, the links between types, deprecation data, and the messages given for text that is
 * refused. Three tests read the schema that DevApiSchema() gives; the others build small schemas
 * inline, so the input stands beside the result. Lists are compared whole and in order, so a
 * missing, additional or moved entry fails just as a wrong name does.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace qv::graphql {
namespace {

using testing::DevApiSchema;

// Copies the names in stored order, without sorting or dropping repeats, so callers test order and
// count along with content. `t` must not be null.
std::vector<std::string> FieldNames(const NamedType* t) {
  std::vector<std::string> out;
  for (const auto& f : t->fields) out.push_back(f.name);
  return out;
}

// The lists are exact, so a field added to a root type of this schema needs its name added here at
// the same position.
TEST(Schema, DevApiRootFieldsFollowDeclarationThenExtensions) {
  auto schema = DevApiSchema();
  EXPECT_EQ(FieldNames(schema->QueryType()),
            (std::vector<std::string>{"me", "publicTools", "tool", "tools", "job", "jobsByTool", "jobs", "toolSession"}));
  EXPECT_EQ(FieldNames(schema->MutationType()),
            (std::vector<std::string>{"organizationCreate", "organizationRename", "toolCreate", "toolPublish",
                                      "toolUnpublish", "toolDelete", "organizationAppDeploy", "jobStart", "jobStop",
                                      "toolSessionCreate", "elementUpdate", "elementTrigger", "elementSelectionUpdate",
                                      "listElementAdd", "listElementRemove", "buildPush"}));
  EXPECT_EQ(FieldNames(schema->SubscriptionType()),
            (std::vector<std::string>{"toolSessionEvent", "buildEvents", "deployEvents", "logs"}));
}

TEST(Schema, TypesAreListedInTheReferenceOrder) {
  // The order the reference implementation's type map gives for the same text.
  const std::string expected =
      "Time,Upload,AuthRole,Role,OrganizationMembership,User,String,Query,ID,Organization,NewOrganization,"
      "OrganizationNotFound,OrganizationRenameFailure,OrganizationRenameResult,Mutation,Tool,App,PublicTool,NewTool,"
      "ToolDeleteSuccess,ToolDeleteFailure,ToolDeleteResult,AppDeploy,Job,StopJobPayload,ToolHashType,"
      "ElementGraphParent,ElementGraphContext,Element,Container,SliderElement,Float,HTMLElement,Button,TextField,"
      "NumberField,ElementList,ElementSelect,ToolSession,Boolean,ElementInput,ElementSelectInput,ListElementInput,"
      "ToolSessionElementAdded,ToolSessionElementRemoved,ToolSessionElementUpdated,ToolSessionActionTriggered,"
      "ToolSessionEvent,Subscription,buildConfiguration,BuildEventSuccess,BuildEventFailure,BuildEventInfo,BuildEvent,"
      "LogMessage,__Schema,__Type,__TypeKind,__Field,__InputValue,__EnumValue,__Directive,__DirectiveLocation";
  // The comma goes in front of a name unless `got` is still empty, giving "Time", then
  // "Time,Upload", with none at the end.
  std::string got;
  for (const auto* t : DevApiSchema()->Types()) got += (got.empty() ? "" : ",") + t->name;
  EXPECT_EQ(got, expected);
  // Here a comma follows each name, the last one too, which is why the expected text ends in one.
  std::string directives;
  for (const auto* d : DevApiSchema()->Directives()) directives += d->name + ",";
  EXPECT_EQ(directives, "client,hasRole,include,skip,deprecated,specifiedBy,defer,");
}

// Spot checks of how the parts of the model point at each other. The ASSERT lines guard what is
// dereferenced or indexed next, since an EXPECT would carry on into a null pointer or an empty
// vector.
TEST(Schema, ModelOfTypesFieldsAndDirectives) {
  auto schema = DevApiSchema();
  const NamedType* element = schema->Type("Element");
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->kind, TypeKind::kInterface);
  std::vector<std::string> impls;
  for (const auto* t : element->possible_types) impls.push_back(t->name);
  EXPECT_EQ(impls, (std::vector<std::string>{"Container", "SliderElement", "HTMLElement", "Button", "TextField",
                                             "NumberField", "ElementList", "ElementSelect"}));
  const Field* update = schema->MutationType()->FieldNamed("elementUpdate");
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->type.ToString(), "Element!");
  // The argument is found by position, so placing a new one ahead of it in the schema changes what
  // this line checks.
  EXPECT_EQ(update->arguments[2].type.ToString(), "ElementInput!");
  const Field* me = schema->QueryType()->FieldNamed("me");
  ASSERT_EQ(me->directives.size(), 1u);
  EXPECT_EQ(me->directives[0].name.value, "hasRole");
  EXPECT_EQ(schema->Directive("client")->locations, (std::vector<std::string>{"QUERY", "FIELD"}));
  // A union answers for its member types; Button is a type of the same schema but not a member, so
  // the next check must be false.
  EXPECT_TRUE(schema->Type("ToolSessionEvent")->IsPossibleType(schema->Type("ToolSessionElementAdded")));
  EXPECT_FALSE(schema->Type("ToolSessionEvent")->IsPossibleType(schema->Type("Button")));
  EXPECT_EQ(schema->Type("ToolHashType")->enum_values[0].name, "public");
}

// Covers the directive on a field, an argument and an enum value. Without a reason, `@deprecated`
// yields the default text "No longer supported"; with one, the given text is kept as written.
TEST(Schema, DeprecationAndSpecifiedBy) {
  auto schema = testing::MustBuild(R"(
    scalar Url @specifiedBy(url: "https://url.spec.whatwg.org/")
    type Query { a: Int @deprecated, b(x: Int @deprecated(reason: "gone")): Url }
    enum E { A B @deprecated(reason: "use A") }
  )");
  EXPECT_EQ(schema->Type("Url")->specified_by_url, "https://url.spec.whatwg.org/");
  EXPECT_EQ(schema->QueryType()->FieldNamed("a")->deprecation_reason, "No longer supported");
  EXPECT_EQ(schema->QueryType()->FieldNamed("b")->arguments[0].deprecation_reason, "gone");
  EXPECT_EQ(schema->Type("E")->enum_values[1].deprecation_reason, "use A");
  // An empty optional marks a value that is not deprecated, which keeps it distinct from one whose
  // reason is an empty string.
  EXPECT_FALSE(schema->Type("E")->enum_values[0].deprecation_reason.has_value());
}

// One schema text and the complete list of messages, in order, that building it must give.
struct BadSchema {
  std::string sdl;
  std::vector<std::string> messages;
};

// Nearly all the texts include a Query type, because without one the missing root would be a
// problem of its own. The case with types A and B shows that building goes on past the first
// problem: both unknown names are reported, in the order they appear. A syntax error arrives
// through the same error list as the rule violations.
TEST(Schema, InvalidSchemasAreRefusedWithEveryProblem) {
  const BadSchema cases[] = {
      {"type Query { a: Strin }", {"Unknown type \"Strin\". Did you mean \"String\"?"}},
      {"type Query { a: Int } type Query { b: Int }", {"There can be only one type named \"Query\"."}},
      {"type Query { a: Int a: String }", {"Field \"Query.a\" can only be defined once."}},
      {"type Query { a(x: Int, x: Int): Int }", {"Argument \"Query.a(x:)\" can only be defined once."}},
      {"type Query { a: Int } enum E { A A }", {"Enum value \"E.A\" can only be defined once."}},
      {"type Query { a: Int } directive @d on FIELD directive @d on FIELD",
       {"There can be only one directive named \"@d\"."}},
      {"type Query { a: Int } extend type Nope { b: Int }",
       {"Cannot extend type \"Nope\" because it is not defined."}},
      {"type Query { a: Int } enum E { A } extend type E { b: Int }", {"Cannot extend non-object type \"E\"."}},
      {"type Foo { a: Int }", {"Query root type must be provided."}},
      {"type Query { a: Int } interface I { x: Int! } type T implements I { y: Int }",
       {"Interface field I.x expected but T does not provide it."}},
      {"type Query { a: Int } interface I { x: Int! } type T implements I { x: String }",
       {"Interface field I.x expects type Int! but T.x is type String."}},
      {"type Query { a: Int } interface I { x(a: Int): Int } type T implements I { x: Int }",
       {"Interface field argument I.x(a:) expected but T.x does not provide it."}},
      {"type Query { a: Int } interface I { x: Int } type T implements I { x(b: Int!): Int }",
       {"Object field T.x includes required argument b that is missing from the Interface field I.x."}},
      {"type Query { a: Int } type T implements Query { a: Int }",
       {"Type T must only implement Interface types, it cannot implement Query."}},
      {"type Query { a: Int } interface A { a: Int } interface B implements A { a: Int } type T implements B { a: Int }",
       {"Type T must implement A because it is implemented by B."}},
      {"type Query { a: Int } union U = Query | String", {"Union type U can only include Object types, it cannot include String."}},
      {"type Query { a: Int } input In { x: Query }", {"The type of In.x must be Input Type but got: Query."}},
      {"type Query { a(x: Query): Int }", {"The type of Query.a(x:) must be Input Type but got: Query."}},
      {"input In { x: Int } type Query { a: In }", {"The type of Query.a must be Output Type but got: In."}},
      {"type Query { __a: Int }",
       {"Name \"__a\" must not begin with \"__\", which is reserved by GraphQL introspection."}},
      {"type Query { a: Int } type Empty", {"Type Empty must define one or more fields."}},
      {"type Query { a: A b: B }", {"Unknown type \"A\".", "Unknown type \"B\"."}},
      {"type Query { a: Int } query { a }", {"A schema text may not hold operations or fragments."}},
      {"type Query { a: }", {"Syntax Error: Expected Name, found \"}\"."}},
  };
  for (const auto& c : cases) {
    auto s = Schema::Build(c.sdl);
    // A text that builds by mistake ends the whole test, as there is no error list to read; a
    // wrong message further down fails its own case and lets the loop go on.
    ASSERT_FALSE(s.has_value()) << c.sdl;
    std::vector<std::string> got;
    for (const auto& e : s.error()) got.push_back(e.message);
    EXPECT_EQ(got, c.messages) << c.sdl;
    // The first error must point at a place in the text, unless it is the missing query root, for
    // which there is no such place. With no location and another message both halves are true and
    // the check fails. Later errors are not looked at.
    EXPECT_FALSE(s.error()[0].locations.empty() && c.messages[0] != "Query root type must be provided.") << c.sdl;
  }
}

// Declaring `scalar String` in the text is no duplicate of the built-in type, and the type found
// under that name still counts as built in. The schema block alone decides the roots: no type here
// is called Query or Mutation.
TEST(Schema, BuiltinScalarsMayBeRedeclaredAndSchemaBlockNamesRoots) {
  auto s = Schema::Build("scalar String schema { query: Root mutation: Change } type Root { a: String } type Change { b: Int }");
  // The streamed message is evaluated just when the assertion fails, so error() is not touched on
  // a schema that was built.
  ASSERT_TRUE(s.has_value()) << s.error()[0].message;
  EXPECT_EQ((*s)->QueryType()->name, "Root");
  EXPECT_EQ((*s)->MutationType()->name, "Change");
  EXPECT_TRUE((*s)->Type("String")->builtin);
}

}  // namespace
}  // namespace qv::graphql
