/*
 * Checks how an AppSession finds elements: by ID text, by name and parent, by path from the top,
 * and from an element back up to its path. A parent link is the decimal text of the parent's ID,
 * and paths are resolved in both directions by following those links through the session's flat
 * element list. Some tests take the example tree from the in-memory store, while others fill the
 * list by hand with El, which lets them hold dangling parents and cycles.
 */
#include "session/app_session.h"

#include <gtest/gtest.h>

#include "session/fixtures.h"
#include "session/memory_store.h"

namespace qv::session {
namespace {

using Path = std::vector<std::string>;

AppSessionElement El(std::uint64_t id, std::string name, std::optional<std::string> parent = {}) {
  AppSessionElement e;
  e.id = id;
  e.name = std::move(name);
  e.parent_id = std::move(parent);
  return e;
}

// The example tree as the store holds it: A 0, A1 1, A2 2, A2a 3, B 4.
AppSession ExampleSession() {
  // The session is returned by value, so it stays usable after this local store is gone.
  InMemoryAppSessionRepository store;
  auto s = store.Create(testing::Definition(testing::kExampleTree));
  EXPECT_TRUE(s);
  return *s;
}

TEST(AppSessionElementTest, GetAllChildrenIsPreOrderWithImmediateParents) {
  AppSessionElement a = El(10, "A");
  a.elements = {El(11, "A1"), El(12, "A2")};
  a.elements[1].elements = {El(13, "A2a")};
  // El set no parent on the nested elements, so the links checked below are filled in by this
  // call. A2a gets "12" from its direct container, not "10" from the root.
  auto all = a.GetAllChildren();
  EXPECT_EQ(testing::Names(all), (Path{"A1", "A2", "A2a"}));
  EXPECT_EQ(all[0].parent_id, "10");
  EXPECT_EQ(all[1].parent_id, "10");
  EXPECT_EQ(all[2].parent_id, "12");
  EXPECT_EQ(all[1].elements.size(), 1u);  // copies keep their own children
  EXPECT_TRUE(El(1, "leaf").GetAllChildren().empty());
}

TEST(AppSessionTest, GetElementByIDComparesExactDecimalText) {
  AppSession s;
  s.elements = {El(7, "seven"), El(17, "seventeen"), El(0, "zero")};
  struct Case {
    const char* id;
    const char* name;
  };
  // Comparing parsed numbers would let "007" or "+7" find element 7, and a suffix match would
  // confuse "7" with "17".
  const Case cases[] = {{"7", "seven"}, {"17", "seventeen"}, {"0", "zero"},
                        {"007", nullptr}, {"+7", nullptr},   {" 7", nullptr},
                        {"7 ", nullptr},  {"", nullptr},     {"-0", nullptr}};
  for (const Case& c : cases) {
    auto e = s.GetElementByID(c.id);
    if (c.name) {
      ASSERT_TRUE(e) << c.id;
      EXPECT_EQ(e->name, c.name);
    } else {
      ASSERT_FALSE(e) << c.id;
      EXPECT_EQ(e.error().Message(), fmt::format("no element with ID \"{}\"", c.id));
    }
  }
}

TEST(AppSessionTest, LookupsReturnCopies) {
  AppSession s = ExampleSession();
  auto e = s.GetElementByID("3");
  ASSERT_TRUE(e);
  e->label = "changed";
  EXPECT_EQ(s.GetElementByID("3")->label, "a2a");
}

TEST(AppSessionTest, GetElementByPathResolvesThroughParentLinks) {
  AppSession s = ExampleSession();
  struct Case {
    Path path;
    std::optional<std::uint64_t> id;
  };
  // A path must start at an element without a parent and may not skip a level: A2 alone fails, and
  // so does A/A2a, although both elements exist.
  const Case cases[] = {
      {{"A", "A2", "A2a"}, 3}, {{"A"}, 0},      {{"B"}, 4},       {{"A", "A1"}, 1},
      {{"A2"}, {}},            {{}, {}},        {{"B", "A1"}, {}}, {{"A", "A2a"}, {}},
      {{"A", "A2", "A2a", "x"}, {}},
  };
  for (const Case& c : cases) {
    auto e = s.GetElementByPath(c.path);
    if (c.id) {
      ASSERT_TRUE(e) << fmt::format("{}", fmt::join(c.path, "/"));
      EXPECT_EQ(e->id, *c.id);
    } else {
      ASSERT_FALSE(e) << fmt::format("{}", fmt::join(c.path, "/"));
      EXPECT_EQ(e.error().Message(), "element not found");
    }
  }
}

TEST(AppSessionTest, FirstMatchWinsForDuplicateNames) {
  AppSession s;
  // List order decides among equals: 4 and 5 are both y under 1, so 4 is found. Element 3 comes
  // earlier but hangs under 2. An empty parent matches top-level elements only, so y without a
  // parent is not found.
  s.elements = {El(1, "x"), El(2, "x"), El(3, "y", "2"), El(4, "y", "1"), El(5, "y", "1")};
  EXPECT_EQ(s.GetElementByNameAndParent("x", {})->id, 1u);
  EXPECT_EQ(s.GetElementByNameAndParent("y", 1)->id, 4u);
  EXPECT_EQ(s.GetElementByNameAndParent("y", 2)->id, 3u);
  EXPECT_FALSE(s.GetElementByNameAndParent("y", {}));
  EXPECT_FALSE(s.GetElementByNameAndParent("y", 9));
  EXPECT_EQ(s.GetElementByPath({"x", "y"})->id, 4u);  // only the first x is followed
}

TEST(AppSessionTest, ParentsAndPaths) {
  AppSession s = ExampleSession();
  auto a2a = *s.GetElementByID("3");
  EXPECT_EQ(s.GetPath(a2a), (Path{"A", "A2", "A2a"}));
  EXPECT_EQ(s.GetParentOf(a2a)->name, "A2");
  EXPECT_FALSE(s.GetParentOf(*s.GetElementByID("0")));

  // A missing parent ends the walk at the outermost element that could be found.
  AppSession broken;
  broken.elements = {El(2, "A2", "0"), El(3, "A2a", "2"), El(5, "odd", "007")};
  EXPECT_EQ(broken.GetPath(broken.elements[1]), (Path{"A2", "A2a"}));
  EXPECT_FALSE(broken.GetParentOf(broken.elements[0]));
  EXPECT_EQ(broken.GetPath(broken.elements[2]), Path{"odd"});  // "007" names nothing

  // Parent links in a cycle cannot be built by the store, but must not hang a lookup.
  AppSession cyclic;
  cyclic.elements = {El(1, "p", "2"), El(2, "q", "1")};
  // Two elements are in the cycle, and the bound leaves room for one more step. The test fixes
  // that the walk ends, not which names it returns.
  EXPECT_LE(cyclic.GetPath(cyclic.elements[0]).size(), 3u);
}

}  // namespace
}  // namespace qv::session
