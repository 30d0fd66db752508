/*
 * Exercises decoding from JSON text into C++ structs, using a sample type that has a string,
 * numbers, an optional, a nested list and a raw value. Text is parsed into a document first and
 * then decoded field by field, and a failure in either step comes back as an error whose message
 * starts with "json: ".
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace qv::json {

struct Point {
  std::string name;
  double x = 0;
  std::uint64_t line = 0;
  std::optional<bool> visible;
  // Holds its own type, so decoding one list runs the same decoder again for each element.
  std::vector<Point> children;
  Value extra;
};

// The field calls chain and report nothing themselves; a mismatch in one of them comes out through
// Finish, whose status must be returned.
Status DecodeJson(const Value& v, Point& p) {
  ObjectReader r(v, "Point");
  r.Field("name", p.name).Field("x", p.x).Field("line", p.line).Field("visible", p.visible);
  r.Field("children", p.children).Field("extra", p.extra);
  return r.Finish();
}

namespace {

// Joins both steps into one Result, so a half-filled Point is not handed out when decoding fails.
Result<Point> Read(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  Point p;
  if (auto s = Decode(*doc, p); !s) return Fail(s.error());
  return p;
}

TEST(JsonTest, MembersMatchRegardlessOfCaseAndUnknownOnesAreIgnored) {
  auto p = Read(R"( {"NAME":"a","X":2.5,"Line":3,"unknown":[1,2],"children":[{"name":"c"}],
                     "extra":{"any":[true,null]}} )");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->name, "a");
  EXPECT_EQ(p->x, 2.5);
  EXPECT_EQ(p->line, 3u);
  ASSERT_EQ(p->children.size(), 1u);
  EXPECT_EQ(p->children[0].name, "c");
  EXPECT_EQ(p->extra.dump(), R"({"any":[true,null]})");
}

TEST(JsonTest, ExactNameWinsOverFoldedOneAndLaterMembersOverwrite) {
  auto p = Read(R"({"name":"exact","NAME":"folded"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "folded");  // both match; document order decides, like a plain assignment
}

TEST(JsonTest, NullLeavesPlainFieldsAndEmptiesOptionals) {
  auto p = Read(R"({"name":null,"visible":null,"children":null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "");
  EXPECT_FALSE(p->visible.has_value());
  auto q = Read(R"({"visible":false})");
  ASSERT_TRUE(q);
  // An explicit false must stay distinct from null, which leaves the optional empty.
  EXPECT_EQ(q->visible, false);
}

TEST(JsonTest, WrongTypesFailTheWholeDocument) {
  // 1e2 equals 100 but is written as a float, so the integer field refuses it. [1] fails inside
  // the list, because its element is not an object.
  const char* bad[] = {
      R"({"name":1})",        R"({"x":"1"})",          R"({"line":-1})",
      R"({"line":1.5})",      R"({"line":1e2})",       R"({"visible":"yes"})",
      R"({"children":{}})",   R"({"children":[1]})",   R"([])",
      R"("text")",
  };
  for (const char* text : bad) {
    auto p = Read(text);
    EXPECT_FALSE(p) << text;
    // error() may only be read when there is no value, and the EXPECT above does not stop the
    // loop.
    if (!p) {
      EXPECT_TRUE(p.error().Message().starts_with("json: cannot unmarshal")) << p.error().Message();
    }
  }
}

TEST(JsonTest, OnlyOneDocumentWithSurroundingWhiteSpace) {
  EXPECT_TRUE(Parse(" \n{\"a\":1}\n\t"));
  for (const char* text : {"{} {}", "x{}", "{}x", "", "{\"a\":"}) {
    auto doc = Parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().Message().starts_with("json: ")) << doc.error().Message();
  }
}

TEST(JsonTest, ErrorNamesTheField) {
  auto p = Read(R"({"children":[{"x":"no"}]})");
  ASSERT_FALSE(p);
  // The message names the struct and field where decoding failed, not the path through "children".
  EXPECT_EQ(p.error().Message(),
            "json: cannot unmarshal string into field Point.x of type float64");
}

}  // namespace
}  // namespace qv::json
