/*
 * Checks the path of an application definition from JSON text to AppDefinition, and from there to
 * session elements, element paths, one-line text and JSON again. Read and Element only parse and
 * decode, so their trees have no parent links, while Definition gives a linked tree for the tests
 * that ask for full paths. Most tests are tables of JSON texts with expected results, and the
 * loops print the JSON on failure to show which case broke. Dropped children are not visible as
 * errors, so LogCapture is used to check the warnings about them.
 */
#include "session/app_definition.h"

#include <gtest/gtest.h>

#include "session/fixtures.h"

namespace qv::session {
namespace {

using testing::Definition;
using testing::LogCapture;

// Fails if the text is not JSON or if the JSON does not fit the definition, and passes on the
// error of whichever step failed. It does not call SetElementParents, so GetPath on the result
// gives only the element's own name until the caller does.
Result<AppDefinition> Read(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  AppDefinition d;
  if (auto s = json::Decode(*doc, d); !s) return Fail(s.error());
  return d;
}

// Decodes one element as the root of the text, for inputs that are expected to be readable. It
// uses EXPECT because the ASSERT macros of gtest cannot be used in a function that returns a
// value.
AppDefinitionElement Element(std::string_view text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc);
  AppDefinitionElement e;
  auto s = json::Decode(*doc, e);
  EXPECT_TRUE(s) << s.error().Message();
  return e;
}

TEST(DefinitionJsonTest, ReadsMembersRegardlessOfCaseAndIgnoresUnknownOnes) {
  auto d = Read(R"({"TITLE":"My app","Name":"app","extra":1,"elements":[
      {"NAME":"s","Label":"Speed","TYPE":"slider","default":3,"Slider_Min_Value":-1.5,
       "slider_max_value":10,"colour":"red"}]})");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->title, "My app");
  EXPECT_EQ(d->name, "app");
  ASSERT_EQ(d->elements.size(), 1u);
  const auto& e = d->elements[0];
  EXPECT_EQ(e.name, "s");
  EXPECT_EQ(e.label, "Speed");
  EXPECT_EQ(e.type, "slider");
  EXPECT_EQ(e.default_value, json::Value(3));
  EXPECT_EQ(e.slider_min_value, -1.5);
  EXPECT_EQ(e.slider_max_value, 10);
  // Null for two reasons: the element is at the top level, and Read sets no links.
  EXPECT_EQ(e.parent, nullptr);
}

TEST(DefinitionJsonTest, DefaultKeepsAnyJsonValueAndAbsentReadsAsNull) {
  const char* defaults[] = {"5", "0.25", "\"text\"", "true", "null", "[1,\"a\"]", "{\"k\":[]}"};
  for (const char* d : defaults) {
    // The default is spliced in as raw JSON, so "5" gives {"name":"x","default":5}, with a number
    // and not a string.
    auto e = Element(std::string(R"({"name":"x","default":)") + d + "}");
    // Comparing the dumped text also catches a change of type, since a string is dumped with its
    // quotes and a number without.
    EXPECT_EQ(e.default_value.dump(), json::Parse(d)->dump()) << d;
  }
  EXPECT_TRUE(Element(R"({"name":"x"})").default_value.is_null());
  EXPECT_EQ(Element(R"({"name":"x"})").slider_min_value, 0);
}

TEST(DefinitionJsonTest, ChildrenListPresenceFollowsTheDocument) {
  struct Case {
    const char* json;
    bool present;
    size_t children;
  };
  // An empty list counts as present, while null counts as absent. The difference shows later in
  // String, which prints "Elements: {}" for the empty list and nothing for the absent one.
  const Case cases[] = {
      {R"({"name":"c"})", false, 0},
      {R"({"name":"c","elements":null})", false, 0},
      {R"({"name":"c","elements":[]})", true, 0},
      {R"({"name":"c","elements":[{"name":"x"},{"name":"y"}]})", true, 2},
  };
  for (const Case& c : cases) {
    auto e = Element(c.json);
    EXPECT_EQ(e.has_elements_list, c.present) << c.json;
    EXPECT_EQ(e.elements.size(), c.children) << c.json;
  }
}

TEST(DefinitionJsonTest, MemberOfTheWrongTypeMakesTheDocumentUnreadable) {
  // Each document has one misfit at a different place: a string where a number belongs, an object
  // or a string in place of a list, a bad label two levels down, an array as the root. One bad
  // member fails the whole read; the element that holds it is not just skipped.
  const char* documents[] = {
      R"({"elements":[{"name":"s","slider_min_value":"0"}]})",
      R"({"elements":[{"name":5}]})",
      R"({"elements":[{"name":"c","elements":{"name":"x"}}]})",
      R"({"elements":[{"name":"c","elements":[{"label":true}]}]})",
      R"({"title":["x"]})",
      R"({"elements":"none"})",
      R"([{"name":"x"}])",
  };
  for (const char* doc : documents) EXPECT_FALSE(Read(doc)) << doc;
}

// Nesting within the bound is read and turned into a session; beyond it the document is
// unreadable instead of exhausting the stack.
TEST(DefinitionJsonTest, DeepNestingIsBounded) {
  // The depth counts element levels including the leaf, so both loops run depth - 1 times. A depth
  // of 2 gives one container "c" whose list holds "leaf"; the second loop closes each container
  // and its surrounding list.
  auto nested = [](int depth) {
    std::string text = R"({"elements":)";
    for (int i = 0; i < depth - 1; ++i) text += R"([{"name":"c","type":"container","elements":)";
    text += R"([{"name":"leaf","type":"string","default":"v"}])";
    for (int i = 0; i < depth - 1; ++i) text += "}]";
    return text + "}";
  };
  auto ok = Read(nested(kMaxDefinitionDepth));
  ASSERT_TRUE(ok) << ok.error().Message();
  // Needed before GetPath below, which climbs the parent links that Read leaves unset.
  ok->SetElementParents();
  const AppDefinitionElement* leaf = &ok->elements[0];
  while (!leaf->elements.empty()) leaf = &leaf->elements[0];
  // A path has one name per level, so its length shows that no level was lost at exactly the
  // permitted depth.
  EXPECT_EQ(leaf->GetPath().size(), static_cast<size_t>(kMaxDefinitionDepth));
  EXPECT_EQ(ok->CreateSession().elements.size(), 1u);

  auto too_deep = Read(nested(kMaxDefinitionDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().Message().find("nested deeper than"), std::string::npos);

  // A default may be any JSON value, so it can nest on its own without adding a single element
  // level. 100000 open arrays must end in an error as well.
  std::string deep_default(100000, '[');
  deep_default += std::string(100000, ']');
  EXPECT_FALSE(Read(R"({"elements":[{"name":"x","type":"action","default":)" + deep_default +
                    "}]}"));
}

TEST(NaturalTextTest, PrintsValuesInTheirNaturalForm) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The numbers mark where the exponent form starts: 123456 and 0.0001 are plain, 1000000 and
  // 0.00001 are not. Strings lose their quotes, so the string "5" prints like the number 5. Object
  // keys come out sorted, with "a" before "b" although the input has them the other way round.
  const Case cases[] = {
      {"5", "5"},           {"0.25", "0.25"},        {"-2.5", "-2.5"},
      {"123456", "123456"}, {"1000000", "1e+06"},    {"1234567.5", "1.2345675e+06"},
      {"0.0001", "0.0001"}, {"0.00001", "1e-05"},    {"1e100", "1e+100"},
      {"\"5\"", "5"},       {"\"\"", ""},            {"true", "true"},
      {"null", "<nil>"},    {"[1,\"a\",[]]", "[1 a []]"},
      {R"({"b":1,"a":[true]})", "map[a:[true] b:1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(NaturalText(*json::Parse(c.json)), c.text) << c.json;
}

TEST(CreateSessionElementTest, ValueRulesByType) {
  struct Case {
    const char* json;
    // Empty when the element must be made, and then check runs on it. When a message is given the
    // loop stops before check, which is why those cases can pass nullptr.
    std::optional<std::string> error;
    std::function<void(const AppSessionElement&)> check;
  };
  // Type names must match exactly, so "String" is refused although member names are read in any
  // case. Defaults are not converted: the string "5" is no number and 2.5 is no string. Actions
  // and containers accept any default, even an absent one. The messages print the default in its
  // natural form, with "<nil>" for null or absent.
  const Case cases[] = {
      {R"({"name":"n","type":"number","default":5})", {},
       [](const AppSessionElement& e) {
         EXPECT_EQ(e.number_value, 5.0);
         // Only the value field that belongs to the type is set, and the others stay empty. The
         // bounds are set for sliders alone.
         EXPECT_FALSE(e.string_value || e.slider_value || e.html_value || e.slider_min_value);
       }},
      {R"({"name":"n","type":"number","default":"5"})",
       "parameter n of type number has invalid default \"5\"", nullptr},
      {R"({"name":"s","type":"slider","default":3,"slider_min_value":0,"slider_max_value":10})",
       {},
       [](const AppSessionElement& e) {
         EXPECT_EQ(e.slider_value, 3.0);
         EXPECT_EQ(e.slider_min_value, 0.0);
         EXPECT_EQ(e.slider_max_value, 10.0);
         EXPECT_FALSE(e.number_value);
       }},
      {R"({"name":"s","type":"slider","default":30})", {},
       [](const AppSessionElement& e) {
         EXPECT_EQ(e.slider_value, 30.0);  // not compared with its bounds
         // Bounds missing from the JSON are present in the session element as 0, not left empty.
         // The ASSERT protects the dereferences that follow.
         ASSERT_TRUE(e.slider_min_value && e.slider_max_value);
         EXPECT_EQ(*e.slider_min_value, 0.0);
         EXPECT_EQ(*e.slider_max_value, 0.0);
       }},
      {R"({"name":"s","type":"slider"})", "parameter s of type slider has invalid default \"<nil>\"",
       nullptr},
      {R"({"name":"t","type":"string","default":"hi"})", {},
       [](const AppSessionElement& e) { EXPECT_EQ(e.string_value, "hi"); }},
      {R"({"name":"t","type":"string","default":null})",
       "parameter t of type string has invalid default \"<nil>\"", nullptr},
      {R"({"name":"t","type":"string","default":2.5})",
       "parameter t of type string has invalid default \"2.5\"", nullptr},
      {R"({"name":"h","type":"html","default":"<b>x</b>"})", {},
       [](const AppSessionElement& e) { EXPECT_EQ(e.html_value, "<b>x</b>"); }},
      {R"({"name":"h","type":"html","default":["a"]})",
       "parameter h of type html has invalid default \"[a]\"", nullptr},
      {R"({"name":"a","label":"Go","type":"action","default":{"any":1}})", {},
       [](const AppSessionElement& e) {
         EXPECT_EQ(e.label, "Go");
         // The default {"any":1} is neither refused nor stored anywhere.
         EXPECT_FALSE(e.number_value || e.string_value || e.slider_value || e.html_value);
       }},
      {R"({"name":"a","type":"action"})", {}, [](const AppSessionElement&) {}},
      {R"({"name":"c","type":"container","default":7,"elements":[]})", {},
       [](const AppSessionElement& e) { EXPECT_TRUE(e.elements.empty()); }},
      {R"({"name":"x","type":"String","default":"a"})", "unexpected element type \"String\"",
       nullptr},
      {R"({"name":"x","type":"Number","default":1})", "unexpected element type \"Number\"",
       nullptr},
      {R"({"name":"x","type":"checkbox"})", "unexpected element type \"checkbox\"", nullptr},
      {R"({"name":"x"})", "unexpected element type \"\"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = Element(c.json).CreateSessionElement();
    if (c.error) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Message(), *c.error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().Message();
    // A freshly made element has no number and no parent yet; both are filled in only when it
    // becomes part of a session.
    EXPECT_EQ(e->id, 0u);
    EXPECT_FALSE(e->parent_id);
    EXPECT_EQ(ElementKindName(e->kind), Element(c.json).type);  // parsed into the named kind
    c.check(*e);
  }
}

TEST(CreateSessionElementTest, FailingChildrenAreLeftOutWithAWarning) {
  LogCapture logs;
  // A bad child never fails its parent. "second" and "bad" go because of their types, and "deep"
  // goes because the string "1" is no number, but "inner" stays without it. The remaining children
  // keep their order.
  auto c = Element(R"({"name":"c","type":"container","elements":[
      {"name":"first","type":"string","default":"a"},
      {"name":"second","type":"checkbox"},
      {"name":"inner","type":"container","elements":[{"name":"deep","type":"number","default":"1"}]},
      {"name":"bad","type":"Container","elements":[{"name":"lost","type":"action"}]},
      {"name":"third","type":"action"}]})")
               .CreateSessionElement();
  ASSERT_TRUE(c);
  EXPECT_EQ(testing::Names(c->elements),
            (std::vector<std::string>{"first", "inner", "third"}));
  // Index 1 is "inner", which was third in the JSON and moved up when "second" was dropped.
  EXPECT_TRUE(c->elements[1].elements.empty());  // its only child failed
  EXPECT_TRUE(logs.Has("level=WARN msg=\"could not create session element\" "
                       "error=\"unexpected element type \\\"checkbox\\\"\""))
      << logs.Text();
  EXPECT_TRUE(logs.Has("parameter deep of type number has invalid default"));
  EXPECT_FALSE(logs.Has("lost"));  // a failed element takes its subtree without visiting it
}

TEST(AppDefinitionTest, CreateSessionCopiesTitleAndNameAndBuildsTheTree) {
  auto s = Definition(testing::kExampleTree).CreateSession();
  EXPECT_EQ(s.title, "T");
  EXPECT_EQ(s.name, "app");
  // Identifier and client are not part of a definition, so they still have their initial values
  // here.
  EXPECT_EQ(s.id, 0u);
  EXPECT_EQ(s.client_id, "");
  EXPECT_EQ(testing::Names(s.elements), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(testing::Names(s.elements[0].elements), (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(testing::Names(s.elements[0].elements[1].elements), std::vector<std::string>{"A2a"});
}

TEST(AppDefinitionTest, ParentLinksGivePathsAndSurviveCopiesAndMoves) {
  using Path = std::vector<std::string>;
  AppDefinition original = Definition(testing::kExampleTree);
  // Used only before the move and reassignment of the original below, which can take away the
  // storage that this reference points into.
  const auto& a2a = original.elements[0].elements[1].elements[0];
  EXPECT_EQ(a2a.GetPath(), (Path{"A", "A2", "A2a"}));
  EXPECT_EQ(original.elements[1].GetPath(), Path{"B"});
  EXPECT_EQ(original.elements[0].parent, nullptr);

  AppDefinition copy = original;
  AppDefinition moved = std::move(original);
  original = AppDefinition{};  // the source is gone; copies must not point into it
  for (const AppDefinition* d : {&copy, &moved}) {
    const auto& a = d->elements[0];
    // Addresses are compared, not names: a link that still pointed into another copy would show
    // the same name and go unnoticed.
    EXPECT_EQ(a.elements[1].parent, &a);
    EXPECT_EQ(a.elements[1].elements[0].parent, &a.elements[1]);
    EXPECT_EQ(a.elements[1].elements[0].GetPath(), (Path{"A", "A2", "A2a"}));
  }

  // Growing a list moves its elements; their children follow.
  copy.elements.resize(50);
  // Going from 2 elements to 50 normally reallocates the list, so "A" has a new address. The full
  // path comes out only if the children of "A" were pointed to it.
  EXPECT_EQ(copy.elements[0].elements[1].elements[0].GetPath(), (Path{"A", "A2", "A2a"}));

  // Before SetElementParents nothing is linked, and a copy does not link anything either.
  auto unlinked = Read(testing::kExampleTree);
  ASSERT_TRUE(unlinked);
  AppDefinition unlinked_copy = *unlinked;
  EXPECT_EQ(unlinked_copy.elements[0].elements[1].parent, nullptr);
  // GetPath stops at the first element without a parent, so without links it gives "A2" where the
  // linked tree would give "A", "A2".
  EXPECT_EQ(unlinked_copy.elements[0].elements[1].GetPath(), Path{"A2"});
}

TEST(AppDefinitionTest, StringRendersOneLine) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The default is always printed between double quotes in its natural form, so the number 2.5 and
  // the string "v" look alike in style. Children are rendered the same way, one inside the other,
  // separated by a comma and a space, without line breaks.
  const Case cases[] = {
      {R"({"name":"n","type":"number","default":2.5})",
       "AppElementDefinition{Name: `n`, Type: `number`, Default: \"2.5\"}"},
      {R"({"name":"a","type":"action"})",
       "AppElementDefinition{Name: `a`, Type: `action`, Default: \"<nil>\"}"},
      {R"({"name":"c","type":"container","elements":[]})",
       "AppElementDefinition{Name: `c`, Type: `container`, Default: \"<nil>\", Elements: {}}"},
      {R"({"name":"c","type":"container","elements":[{"name":"x","type":"string","default":"v"},
          {"name":"d","type":"container","elements":[{"name":"y","type":"number","default":5}]}]})",
       "AppElementDefinition{Name: `c`, Type: `container`, Default: \"<nil>\", Elements: {"
       "AppElementDefinition{Name: `x`, Type: `string`, Default: \"v\"}, "
       "AppElementDefinition{Name: `d`, Type: `container`, Default: \"<nil>\", Elements: {"
       "AppElementDefinition{Name: `y`, Type: `number`, Default: \"5\"}}}}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Element(c.json).String(), c.text) << c.json;
}

TEST(AppDefinitionTest, JsonFormLeavesOutAnEmptyChildrenList) {
  auto d = Definition(R"({"title":"T","name":"n","elements":[
      {"name":"c","type":"container","elements":[]},
      {"name":"d","type":"container","elements":[{"name":"x","type":"number","default":1}]}]})");
  json::Value v = ToJson(d);
  // The empty list of "c" is not written, so reading this JSON back gives a "c" without a list:
  // has_elements_list does not survive the round trip for empty containers.
  EXPECT_FALSE(v["elements"][0].contains("elements"));
  ASSERT_TRUE(v["elements"][1].contains("elements"));
  AppDefinition back;
  ASSERT_TRUE(json::Decode(v, back));
  EXPECT_EQ(back.elements[1].elements[0].default_value, json::Value(1));
}

TEST(AppDefinitionTest, GetElementByPathFollowsTheLastMatchingContainer) {
  auto d = Definition(R"({"elements":[
      {"name":"x","type":"string","default":""},
      {"name":"C","type":"container","elements":[{"name":"in1","type":"action"}]},
      {"name":"C","type":"container","elements":[{"name":"in2","type":"action"}]},
      {"name":"L","type":"number","default":1}]})");
  struct Case {
    std::vector<std::string> path;
    bool found;
  };
  // Each name is looked up in the current list, and a matching container replaces that list with
  // its own. The second "C" is the one entered, so "in1" is not found. "L" has no list to enter,
  // so the next name is looked up beside it: "L", "x" finds the top-level "x".
  const Case cases[] = {
      {{"C", "in2"}, true},  {{"C", "in1"}, false},  // the last matching container wins
      {{"L", "x"}, true},    {{"L", "C", "in2"}, true},  // a leaf keeps searching its own list
      {{"x"}, true},         {{}, false},
      {{"nope"}, false},     {{"C", "in2", "deeper"}, false},
  };
  for (const Case& c : cases) {
    auto r = d.GetElementByPath(c.path);
    EXPECT_EQ(r.has_value(), c.found) << fmt::format("{}", fmt::join(c.path, "/"));
    if (!r) {
      // Every miss gives the same message, including the empty path, which names no element.
      EXPECT_EQ(r.error().Message(), "element definition not found");
    }
  }
}

}  // namespace
}  // namespace qv::session
