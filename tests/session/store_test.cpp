/*
 * Checks how the in-memory repository numbers elements, flattens their tree, copies and shares the
 * session, and reports errors. StoreTest starts each test with the example tree already created,
 * so its elements own IDs 0 to 4 and the next one handed out is 5. The tests change the store
 * directly and then read it back through Held. Two further groups start from an empty store, to
 * cover calls made before Create and definitions that contain unusable elements.
 */
#include "session/memory_store.h"

#include <functional>

#include <gtest/gtest.h>

#include "common/panic.h"
#include "session/fixtures.h"

namespace qv::session {
namespace {

using Path = std::vector<std::string>;

// Looks only at the given list and does not descend into children, so a test can check the flat
// list and a container's nested copies separately.
std::vector<std::uint64_t> IDs(const std::vector<AppSessionElement>& elements) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : elements) ids.push_back(e.id);
  return ids;
}

std::vector<std::optional<std::string>> Parents(const std::vector<AppSessionElement>& elements) {
  std::vector<std::optional<std::string>> parents;
  for (const auto& e : elements) parents.push_back(e.parent_id);
  return parents;
}

// Builds an element without IDs or parent links, since assigning those is the store's work and
// what the tests look at.
AppSessionElement Container(std::string name, std::vector<std::string> children) {
  AppSessionElement c;
  c.name = std::move(name);
  c.kind = ElementKind::kContainer;
  for (auto& child : children) {
    AppSessionElement e;
    e.name = std::move(child);
    e.kind = ElementKind::kAction;
    c.elements.push_back(std::move(e));
  }
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.Create(testing::Definition(testing::kExampleTree))); }

  // Returns a copy of the session. A failed read is reported and gives an empty session, so the
  // caller's own checks still run.
  AppSession Held() {
    auto s = store.Read(0);
    EXPECT_TRUE(s);
    return s.value_or(AppSession{});
  }

  InMemoryAppSessionRepository store;
};

TEST_F(StoreTest, CreateNumbersInPreOrderAndFlattensTheTree) {
  AppSession s = Held();
  EXPECT_EQ(testing::Names(s.elements), (Path{"A", "B", "A1", "A2", "A2a"}));
  // IDs follow the tree: A 0, A1 1, A2 2, A2a 3, B 4. The list instead puts the top-level elements
  // first and the descendants after them, which is why 4 comes second.
  EXPECT_EQ(IDs(s.elements), (std::vector<std::uint64_t>{0, 4, 1, 2, 3}));
  EXPECT_EQ(Parents(s.elements), (std::vector<std::optional<std::string>>{
                                     std::nullopt, std::nullopt, "0", "0", "2"}));
  EXPECT_EQ(s.id, 0u);
  EXPECT_EQ(s.title, "T");
  // Containers still hold their children inside.
  EXPECT_EQ(IDs(s.elements[0].elements), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(StoreTest, ReadIgnoresTheIdentifierAndHandsOutCopies) {
  AppSession first = Held();
  for (std::uint64_t id : {0u, 1u, 99u}) EXPECT_EQ(*store.Read(id), first);
  // Empties only the caller's copy; the five elements must still be in the store.
  first.elements.clear();
  EXPECT_EQ(Held().elements.size(), 5u);
}

TEST_F(StoreTest, SharedReadsAreOneValueUntilTheSessionChanges) {
  auto first = store.ReadShared(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, Held());
  // Compares addresses, not contents: two reads with no change between them must return the same
  // object, whatever ID is asked for.
  EXPECT_EQ(store.ReadShared(7)->get(), first->get()) << "no copy per read";
  struct Change {
    const char* name;
    std::function<void()> make;
  } changes[] = {
      {"update", [&] {
         AppSessionElement b = *Held().GetElementByID("4");
         b.label = "relabelled";
         ASSERT_TRUE(store.UpdateElement(b));
       }},
      {"add", [&] { ASSERT_TRUE(store.AddElement(Container("C", {}))); }},
      {"remove", [&] { ASSERT_TRUE(store.RemoveElement(*Held().GetElementByID("4"))); }},
      {"create", [&] { ASSERT_TRUE(store.Create(testing::Definition(testing::kExampleTree))); }},
  };
  // The order matters: the first and third changes look up B by ID 4, and the final Create
  // renumbers the tree, after which B no longer has that ID.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Keeping this pointer also keeps the old object alive, so a new session cannot reuse its
    // address and the pointer comparison below is meaningful.
    auto before = store.ReadShared(0);
    // A full copy is needed here, because comparing the shared object with itself through the
    // pointer would not reveal a change.
    const AppSession kept = **before;
    change.make();
    auto after = store.ReadShared(0);
    EXPECT_EQ(**before, kept) << "a value already handed out never changes";
    EXPECT_NE(after->get(), before->get());
    EXPECT_EQ(**after, Held());
  }
}

TEST_F(StoreTest, AddElementContinuesTheNumberingAndAppendsDescendants) {
  auto c = store.AddElement(Container("C", {"C1"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 5u);
  EXPECT_FALSE(c->parent_id);
  ASSERT_EQ(c->elements.size(), 1u);
  EXPECT_EQ(c->elements[0].id, 6u);
  EXPECT_EQ(c->elements[0].parent_id, "5");
  AppSession s = Held();
  EXPECT_EQ(testing::Names(s.elements), (Path{"A", "B", "A1", "A2", "A2a", "C", "C1"}));
  EXPECT_EQ(s.GetPath(s.elements.back()), (Path{"C", "C1"}));

  // The caller's parent link and session ID are kept; every element's children are numbered,
  // whatever its type.
  AppSessionElement odd = Container("odd", {"x", "y"});
  odd.kind = ElementKind::kAction;
  odd.parent_id = "0";
  odd.app_session_id = 42;
  auto added = store.AddElement(odd);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->parent_id, "0");
  EXPECT_EQ(added->app_session_id, 42u);
  // C took 5 and C1 took 6, so this element gets 7 and its children 8 and 9, although its kind is
  // an action.
  EXPECT_EQ(IDs(added->elements), (std::vector<std::uint64_t>{8, 9}));
  EXPECT_EQ(IDs(Held().elements), (std::vector<std::uint64_t>{0, 4, 1, 2, 3, 5, 6, 7, 8, 9}));
}

TEST_F(StoreTest, RemovedIdentifiersAreNeverHandedOutAgain) {
  auto c = store.AddElement(Container("C", {}));
  ASSERT_TRUE(c);
  ASSERT_TRUE(store.RemoveElement(*c));
  // C had 5 and is gone, yet D gets 6: the counter does not step back when an element is removed.
  EXPECT_EQ(store.AddElement(Container("D", {}))->id, c->id + 1);
  // A second Create replaces the session but keeps counting.
  auto again = store.Create(testing::Definition(testing::kExampleTree));
  ASSERT_TRUE(again);
  // Counting goes on from 7: A 7, A1 8, A2 9, A2a 10, B 11, listed with the top-level elements
  // first.
  EXPECT_EQ(IDs(again->elements), (std::vector<std::uint64_t>{7, 11, 8, 9, 10}));
  EXPECT_EQ(Held(), *again);
}

TEST_F(StoreTest, RemoveElementMatchesByIDOnlyAndLeavesDescendants) {
  AppSessionElement by_id;
  by_id.id = 0;  // A, named by nothing but its ID
  ASSERT_TRUE(store.RemoveElement(by_id));
  AppSession s = Held();
  EXPECT_EQ(testing::Names(s.elements), (Path{"B", "A1", "A2", "A2a"}));
  EXPECT_EQ(s.GetElementByID("1")->parent_id, "0");  // still names the removed container
  // A2's parent link points at an ID that no longer exists, so the path simply starts at A2.
  EXPECT_EQ(s.GetPath(*s.GetElementByID("3")), (Path{"A2", "A2a"}));

  auto again = store.RemoveElement(by_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "cannot remove element that does not exist");
  EXPECT_EQ(Held(), s);
}

TEST_F(StoreTest, UpdateElementReplacesOnlyTheListEntry) {
  // Sets no parent link, so the stored entry loses the one it had; an update does not merge with
  // the old record.
  AppSessionElement replacement;
  replacement.id = 3;
  replacement.name = "renamed";
  replacement.label = "new label";
  replacement.kind = ElementKind::kString;
  replacement.string_value = "v";
  ASSERT_TRUE(store.UpdateElement(replacement));
  AppSession s = Held();
  EXPECT_EQ(*s.GetElementByID("3"), replacement);  // every field, parent link included
  // The container's own copy of its child is left as it was.
  const AppSessionElement& a2 = *std::find_if(s.elements.begin(), s.elements.end(),
                                              [](const auto& e) { return e.id == 2; });
  // A2 carries its own nested copy of element 3, which an update of the list entry does not touch.
  // The two may differ from then on.
  EXPECT_EQ(a2.elements[0].name, "A2a");
  EXPECT_EQ(a2.elements[0].label, "a2a");

  replacement.id = 77;
  auto missing = store.UpdateElement(replacement);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "tool session element does not exist");
}

TEST(StoreBeforeCreateTest, EveryOperationFailsWithSessionNotCreated) {
  InMemoryAppSessionRepository store;
  AppSessionElement e;
  // Each entry turns its result into an optional error, so calls with different return types can
  // share one loop; an empty optional means the call succeeded.
  std::vector<std::pair<const char*, std::function<std::optional<Error>()>>> ops = {
      {"Read", [&] { auto r = store.Read(0); return r ? std::nullopt : std::optional(r.error()); }},
      {"UpdateElement",
       [&] { auto r = store.UpdateElement(e); return r ? std::nullopt : std::optional(r.error()); }},
      {"AddElement",
       [&] { auto r = store.AddElement(e); return r ? std::nullopt : std::optional(r.error()); }},
      {"RemoveElement",
       [&] { auto r = store.RemoveElement(e); return r ? std::nullopt : std::optional(r.error()); }},
  };
  for (auto& [name, op] : ops) {
    auto err = op();
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err->Is(ErrSessionNotCreated)) << name;
    EXPECT_EQ(err->Message(), "session not created yet") << name;
  }
  // Nothing was numbered by the failed add.
  auto s = store.Create(testing::Definition(testing::kExampleTree));
  // Had the earlier AddElement used up a number before failing, the first element would start at
  // 1.
  EXPECT_EQ(s->elements[0].id, 0u);
}

TEST(StoreCreateTest, ElementsThatCannotBeMadeAreLeftOut) {
  testing::LogCapture logs;
  InMemoryAppSessionRepository store;
  // The definition itself decodes; "bad" fails only when its session element is made, because its
  // default is a string where a number is needed.
  auto s = store.Create(testing::Definition(R"({"elements":[
      {"name":"ok","type":"number","default":1},
      {"name":"bad","type":"number","default":"1"},
      {"name":"dup","type":"action"},{"name":"dup","type":"action"}]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(testing::Names(s->elements), (Path{"ok", "dup", "dup"}));
  // The skipped element uses no number, so the IDs have no gap. Equal names are accepted and told
  // apart by ID.
  EXPECT_EQ(IDs(s->elements), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(logs.Has("could not create session element"));
}


}  // namespace
}  // namespace qv::session
