/*
 * Checks GetAppSessionDifference, which compares a new definition with an existing session and
 * reports the elements to add, to remove and to relabel. Added, Removed and Updated turn such a
 * report into short lines, so that the table of cases can state its results as text. Sessions are
 * made through an in-memory store, because that is what numbers the elements that the results
 * refer to. Reference works out the same report by plain path lookups, and the last test compares
 * the two on random trees, order included.
 */
#include "session/difference.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "session/fixtures.h"
#include "session/memory_store.h"

namespace qv::session {
namespace {

using Lines = std::vector<std::string>;
using testing::Definition;

// Added as "name<parent", removed as IDs, updated as "ID:label".
Lines Added(const AppSessionDifference& d) {
  // A new top-level "C" gives "C<-", and a new container "D" under element 0 with two children
  // gives "D{d1,d2}<0". Children of a new container appear inside its line, not as additions of
  // their own.
  Lines out;
  for (const auto& e : d.added) {
    std::string children;
    for (const auto& c : e.elements) children += (children.empty() ? "{" : ",") + c.name;
    if (!children.empty()) children += "}";
    out.push_back(e.name + children + "<" + e.parent_id.value_or("-"));
  }
  return out;
}
Lines Removed(const AppSessionDifference& d) {
  Lines out;
  // Keeps the order of the report, so the expected lists also fix the order in which removals are
  // given.
  for (const auto& e : d.removed) out.push_back(IDText(e.id));
  return out;
}
Lines Updated(const AppSessionDifference& d) {
  Lines out;
  for (const auto& e : d.updated) out.push_back(IDText(e.id) + ":" + e.label);
  return out;
}

AppSession SessionOf(std::string_view definition) {
  InMemoryAppSessionRepository store;
  // Returns a copy, because the store that owns the session ends with this function.
  return *store.Create(Definition(definition));
}

// The session of the example tree: A 0, B 4, A1 1, A2 2, A2a 3 (in list order).
constexpr std::string_view kBase = testing::kExampleTree;

TEST(DifferenceTest, ListsAdditionsRemovalsAndLabelChanges) {
  struct Case {
    const char* name;
    std::string_view before;
    const char* after;
    Lines added, removed, updated;
  };
  // Elements are matched by path alone. A rename or a move is therefore a removal plus an
  // addition: "A1" moved into "A2" gives "1" removed and "A1<2" added. Removing a container also
  // lists everything below it, in the order of the session's list. Of the changes to a matched
  // element only the label counts, not default, bounds, type or position. Two elements named "B"
  // both match element 4, and only the second has another label, hence "4:again".
  const Case cases[] = {
      {"unchanged", kBase, kBase.data(), {}, {}, {}},
      {"no elements", kBase, R"({"elements":[]})", {}, {"0", "4", "1", "2", "3"}, {}},
      {"new top-level element", kBase,
       R"({"elements":[{"name":"A","label":"a","type":"container","elements":[
           {"name":"A1","label":"a1","type":"string","default":"x"},
           {"name":"A2","label":"a2","type":"container","elements":[
             {"name":"A2a","label":"a2a","type":"number","default":1}]}]},
         {"name":"B","label":"b","type":"action"},{"name":"C","type":"action"}]})",
       {"C<-"}, {}, {}},
      {"new child of an existing container", kBase,
       R"({"elements":[{"name":"A","label":"a","type":"container","elements":[
           {"name":"A1","label":"a1","type":"string","default":"x"},
           {"name":"A2","label":"a2","type":"container","elements":[
             {"name":"A2a","label":"a2a","type":"number","default":1},
             {"name":"A2b","type":"number","default":2}]}]},
         {"name":"B","label":"b","type":"action"}]})",
       {"A2b<2"}, {}, {}},
      {"new container with two children", kBase,
       R"({"elements":[{"name":"A","label":"a","type":"container","elements":[
           {"name":"A1","label":"a1","type":"string","default":"x"},
           {"name":"A2","label":"a2","type":"container","elements":[
             {"name":"A2a","label":"a2a","type":"number","default":1}]},
           {"name":"D","type":"container","elements":[{"name":"d1","type":"action"},
                                                     {"name":"d2","type":"action"}]}]},
         {"name":"B","label":"b","type":"action"}]})",
       {"D{d1,d2}<0"}, {}, {}},
      {"removed container", kBase, R"({"elements":[{"name":"B","label":"b","type":"action"}]})",
       {}, {"0", "1", "2", "3"}, {}},
      {"rename", kBase,
       R"({"elements":[{"name":"A","label":"a","type":"container","elements":[
           {"name":"A1x","label":"a1","type":"string","default":"x"},
           {"name":"A2","label":"a2","type":"container","elements":[
             {"name":"A2a","label":"a2a","type":"number","default":1}]}]},
         {"name":"B","label":"b","type":"action"}]})",
       {"A1x<0"}, {"1"}, {}},
      {"move into another container", kBase,
       R"({"elements":[{"name":"A","label":"a","type":"container","elements":[
           {"name":"A2","label":"a2","type":"container","elements":[
             {"name":"A2a","label":"a2a","type":"number","default":1},
             {"name":"A1","label":"a1","type":"string","default":"x"}]}]},
         {"name":"B","label":"b","type":"action"}]})",
       {"A1<2"}, {"1"}, {}},
      {"relabel", kBase,
       R"({"elements":[{"name":"A","label":"a","type":"container","elements":[
           {"name":"A1","label":"a1","type":"string","default":"x"},
           {"name":"A2","label":"Second","type":"container","elements":[
             {"name":"A2a","label":"Deep","type":"number","default":1}]}]},
         {"name":"B","label":"b","type":"action"}]})",
       {}, {}, {"2:Second", "3:Deep"}},
      {"default, bound and type changes", kBase,
       R"({"elements":[{"name":"A","label":"a","type":"container","elements":[
           {"name":"A1","label":"a1","type":"number","default":7},
           {"name":"A2","label":"a2","type":"container","elements":[
             {"name":"A2a","label":"a2a","type":"slider","default":4,"slider_max_value":9}]}]},
         {"name":"B","label":"b","type":"html","default":"<p>"}]})",
       {}, {}, {}},
      {"reorder", kBase,
       R"({"elements":[{"name":"B","label":"b","type":"action"},
         {"name":"A","label":"a","type":"container","elements":[
           {"name":"A2","label":"a2","type":"container","elements":[
             {"name":"A2a","label":"a2a","type":"number","default":1}]},
           {"name":"A1","label":"a1","type":"string","default":"x"}]}]})",
       {}, {}, {}},
      // C (0) holding x (1) and y (2); C becomes a leaf. [C, x] resolves through the top-level
      // list of the new definition, which holds an x; [C, y] does not.
      {"container turned leaf",
       R"({"elements":[{"name":"C","type":"container","elements":[
           {"name":"x","type":"action"},{"name":"y","type":"action"}]}]})",
       R"({"elements":[{"name":"C","type":"number","default":1},{"name":"x","type":"action"}]})",
       {"x<-"}, {"2"}, {}},
      {"new element of an unknown type", kBase,
       R"({"elements":[{"name":"A","label":"a","type":"container","elements":[
           {"name":"A1","label":"a1","type":"string","default":"x"},
           {"name":"bad","type":"checkbox","elements":[{"name":"under","type":"action"}]},
           {"name":"A2","label":"a2","type":"container","elements":[
             {"name":"A2a","label":"a2a","type":"number","default":1}]},
           {"name":"wrong","type":"number","default":"1"},
           {"name":"good","type":"action"}]},
         {"name":"B","label":"b","type":"action"}]})",
       {"good<0"}, {}, {}},
      {"duplicate names match the first", kBase,
       R"({"elements":[{"name":"A","label":"a","type":"container","elements":[
           {"name":"A1","label":"a1","type":"string","default":"x"},
           {"name":"A2","label":"a2","type":"container","elements":[
             {"name":"A2a","label":"a2a","type":"number","default":1}]}]},
         {"name":"B","label":"b","type":"action"},{"name":"B","label":"again","type":"action"}]})",
       {}, {}, {"4:again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSession session = SessionOf(c.before);
    // This copy and the one of the definition below show that the comparison changes neither of
    // its inputs.
    const AppSession untouched = session;
    AppDefinition after = Definition(c.after);
    const AppDefinition after_copy = after;
    auto d = GetAppSessionDifference(after, session);
    EXPECT_EQ(Added(d), c.added);
    EXPECT_EQ(Removed(d), c.removed);
    EXPECT_EQ(Updated(d), c.updated);
    EXPECT_EQ(session, untouched);
    EXPECT_EQ(ToJson(after), ToJson(after_copy));
  }
}

TEST(DifferenceTest, AddedAndUpdatedElementsCarryTheRightRecords) {
  InMemoryAppSessionRepository store;
  store.Create(Definition(kBase));
  AppSessionElement a1 = *store.Read(0)->GetElementByID("1");
  // Differs from the default "x" in the definition, so the test can tell a kept value from one
  // made anew. It must be written to the store, since the session compared below is read from
  // there again.
  a1.string_value = "typed in the browser";
  ASSERT_TRUE(store.UpdateElement(a1));
  auto d = GetAppSessionDifference(
      Definition(R"({"elements":[{"name":"A","label":"a","type":"container","elements":[
           {"name":"A1","label":"First","type":"string","default":"x"},
           {"name":"n","label":"N","type":"slider","default":2,"slider_min_value":1}]}]})"),
      *store.Read(0));
  ASSERT_EQ(d.updated.size(), 1u);
  // Starting from the stored element and changing just the label means that any other changed
  // field fails the comparison.
  AppSessionElement expected = a1;
  expected.label = "First";
  EXPECT_EQ(d.updated[0], expected);  // identifier and current value kept

  ASSERT_EQ(d.added.size(), 1u);
  const AppSessionElement& n = d.added[0];
  EXPECT_EQ(n.id, 0u);  // numbered by the store later
  EXPECT_EQ(n.app_session_id, 0u);
  // The new element has no number yet, but its parent "A" does, so the link can already be given
  // as the text of A's identifier.
  EXPECT_EQ(n.parent_id, "0");
  EXPECT_EQ(n.slider_value, 2.0);
  EXPECT_EQ(n.slider_min_value, 1.0);
  // "B", "A2" and "A2a" are missing from the new definition. They come in the order of the
  // session's list, not by number.
  EXPECT_EQ(Removed(d), (Lines{"4", "2", "3"}));
}

TEST(DifferenceTest, NewElementsTakeTheSessionsIdentifier) {
  AppSession session = SessionOf(kBase);
  // Any value other than 0 will do: a new element starts with 0, so with a session numbered 0 a
  // missing assignment would go unnoticed.
  session.id = 12;
  auto d = GetAppSessionDifference(Definition(R"({"elements":[{"name":"Z","type":"action"}]})"),
                                   session);
  ASSERT_EQ(d.added.size(), 1u);
  EXPECT_EQ(d.added[0].app_session_id, 12u);
  EXPECT_FALSE(d.added[0].parent_id);
}

TEST(DifferenceTest, UnmakeableNewElementIsLoggedAndSkipped) {
  testing::LogCapture logs;
  auto d = GetAppSessionDifference(
      Definition(R"({"elements":[{"name":"x","type":"Number","default":1}]})"), SessionOf(kBase));
  EXPECT_TRUE(d.added.empty());
  // Logged at INFO with its own text, unlike the WARN for a failing child inside a container that
  // can itself be made.
  EXPECT_TRUE(logs.Has("level=INFO msg=\"could not create new added element\" "
                       "error=\"unexpected element type \\\"Number\\\"\""))
      << logs.Text();
}

// ---- Cross-check against the lookups the difference is defined by ---------------------------

AppSessionDifference Reference(const AppDefinition& d, const AppSession& s) {
  AppSessionDifference out;
  // The session keeps elements of all depths in one flat list, so a single loop covers the nested
  // ones too. The removed elements follow the order of that list.
  for (const auto& e : s.elements) {
    if (!d.GetElementByPath(s.GetPath(e))) out.removed.push_back(e);
  }
  // Goes down only through elements that the session already has. At the first missing one it
  // stops, because CreateSessionElement brings the whole subtree along and visiting the children
  // would add them twice. It is a std::function so that the lambda can call itself.
  std::function<void(const AppDefinitionElement&)> added = [&](const AppDefinitionElement& el) {
    if (s.GetElementByPath(el.GetPath())) {
      for (const auto& c : el.elements) added(c);
      return;
    }
    auto made = el.CreateSessionElement();
    // An element that cannot be made is left out together with everything below it, even children
    // that would be fine on their own.
    if (!made) return;
    if (el.parent) {
      // GetPath climbs the parent links, so the definition must have them set before it gets here.
      // A top-level element keeps an empty parent_id.
      if (auto p = s.GetElementByPath(el.parent->GetPath())) made->parent_id = IDText(p->id);
    }
    made->app_session_id = s.id;
    out.added.push_back(*made);
  };
  std::function<void(const AppDefinitionElement&)> updated = [&](const AppDefinitionElement& el) {
    // Two definition elements with the same path find the same session element, so it can be
    // reported twice with different labels.
    auto found = s.GetElementByPath(el.GetPath());
    if (!found) return;
    if (found->label != el.label) {
      // The copy comes from the session, not from the definition, so identifier and current value
      // are kept and only the label is replaced.
      out.updated.push_back(*found);
      out.updated.back().label = el.label;
    }
    for (const auto& c : el.elements) updated(c);
  };
  for (const auto& e : d.elements) added(e);
  for (const auto& e : d.elements) updated(e);
  return out;
}

// Small alphabets on purpose: duplicate names, leaves named like containers, and types that
// cannot be made all occur often.
json::Value RandomElements(std::mt19937& rng, int depth) {
  static const char* kNames[] = {"a", "b", "c"};
  // "container" is listed twice to get more nested trees, and "box" is a type that cannot be made
  // into a session element.
  static const char* kTypes[] = {"container", "container", "string", "number", "action", "box"};
  json::Value list = json::Value::array();
  // May give 0, so empty lists and even empty definitions occur.
  int count = std::uniform_int_distribution<int>(0, depth == 0 ? 4 : 3)(rng);
  for (int i = 0; i < count; ++i) {
    std::string type = kTypes[rng() % 6];
    // Braced initialisers are evaluated from left to right, so the two random draws happen in a
    // fixed order.
    json::Value e = {{"name", kNames[rng() % 3]}, {"label", kNames[rng() % 3]}, {"type", type}};
    if (type == "string") e["default"] = "s";
    // About half of the numbers get the string "1" as default, which makes them unmakeable
    // although their type is known.
    if (type == "number") e["default"] = rng() % 2 ? json::Value(1) : json::Value("1");
    // Stops the recursion after four levels, 0 to 3. About one in four elements of other types
    // gets children as well, to exercise leaves that carry a list.
    if (depth < 3 && (type == "container" || rng() % 4 == 0)) {
      e["elements"] = RandomElements(rng, depth + 1);
    }
    list.push_back(std::move(e));
  }
  return list;
}

AppDefinition RandomDefinition(std::mt19937& rng) {
  json::Value doc = {{"elements", RandomElements(rng, 0)}};
  AppDefinition d;
  EXPECT_TRUE(json::Decode(doc, d));
  // Without the links GetPath would give bare names, and nested elements would be compared by the
  // wrong paths.
  d.SetElementParents();
  return d;
}

TEST(DifferenceTest, MatchesTheDefiningLookupsOnRandomTrees) {
  // The fixed seed makes a failing round repeatable with the same standard library; another
  // library may draw different counts from the distribution.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 400; ++round) {
    InMemoryAppSessionRepository store;
    store.Create(RandomDefinition(rng));
    // Disturb the session the way a run can: removed containers leave orphans behind, and
    // additions land anywhere.
    AppSession s = *store.Read(0);
    // Loops over a copy of the session, so removing from the store does not disturb the iteration.
    // The results are ignored, since whatever state the store ends up in is the input for the
    // comparison.
    for (const auto& e : s.elements) {
      if (rng() % 5 == 0) (void)store.RemoveElement(e);
    }
    s = *store.Read(0);
    // The check for an empty list also protects the remainder below from a division by zero. The
    // session was read again first, so the parent is picked from the elements that are still
    // there.
    if (!s.elements.empty() && rng() % 2) {
      AppSessionElement extra;
      extra.name = "a";
      extra.kind = ElementKind::kAction;
      extra.parent_id = IDText(s.elements[rng() % s.elements.size()].id);
      (void)store.AddElement(extra);
    }
    // Read once more so that the comparison sees the extra element.
    s = *store.Read(0);
    // Drawn independently of the session's own definition. The few names make enough paths
    // coincide for matches, additions and removals to occur together.
    AppDefinition next = RandomDefinition(rng);

    auto got = GetAppSessionDifference(next, s);
    auto want = Reference(next, s);
    // Compares whole records and their order, not just names. The first mismatch ends the test and
    // prints its round.
    ASSERT_EQ(got.added, want.added) << "round " << round;
    ASSERT_EQ(got.removed, want.removed) << "round " << round;
    ASSERT_EQ(got.updated, want.updated) << "round " << round;
  }
}

}  // namespace
}  // namespace qv::session
