/*
 * Checks the reader for client JSON and the Node tree it returns: numbers keep their spelling,
 * repeated names collapse into one member, and nesting is bounded. Text is read into a Node, then
 * inspected through its accessors or written back with Dump. Nodes built directly in C++ are held
 * to the same depth rule.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace qv::json {
namespace {

TEST(ClientJson, NumbersKeepTheirWrittenText) {
  struct Case {
    const char* json;
    const char* text;
    double value;
  };
  // The last two show why the text is kept: as a double, 18446744073709551615 rounds to 2^64, and
  // the 23-digit number loses its low digits too.
  const Case cases[] = {
      {"7", "7", 7},
      {"-12", "-12", -12},
      {"2.50", "2.50", 2.5},
      {"1e3", "1e3", 1000},
      {"-0.5E-2", "-0.5E-2", -0.005},
      {"18446744073709551615", "18446744073709551615", 18446744073709551615.0},
      {"12345678901234567890123", "12345678901234567890123", 1.2345678901234568e22},
  };
  for (const auto& c : cases) {
    auto n = ReadClientJson(std::string("{\"id\":") + c.json + "}");
    ASSERT_TRUE(n) << c.json << ": " << n.error().Message();
    const Node* id = n->Find("id");
    ASSERT_NE(id, nullptr);
    ASSERT_TRUE(id->IsNumber());
    EXPECT_EQ(id->NumberText(), c.text);
    // Exact comparison is intended: the reader must round to the same double as the compiler does
    // for the literal.
    EXPECT_EQ(id->AsDouble(), c.value) << c.json;
    EXPECT_EQ(n->Dump(), std::string("{\"id\":") + c.text + "}");
  }
  EXPECT_EQ(ReadClientJson("-12")->AsInteger(), -12);
  EXPECT_EQ(ReadClientJson("1e3")->AsInteger(), std::nullopt);  // written as a float
  // Too large for a 64-bit integer, so there is no value rather than a wrapped one.
  EXPECT_EQ(ReadClientJson("12345678901234567890123")->AsInteger(), std::nullopt);
}

TEST(ClientJson, StructureAndRepeatedNames) {
  auto n = ReadClientJson(R"( {"a":1,"b":[true,null,"x\n"],"a":{"c":"d"},"e":{}} )");
  ASSERT_TRUE(n) << n.error().Message();
  // A repeated name keeps its first place and its last value, as JSON.parse does.
  EXPECT_EQ(n->Dump(), R"({"a":{"c":"d"},"b":[true,null,"x\n"],"e":{}})");
  EXPECT_EQ(n->size(), 3u);
  EXPECT_EQ(n->Find("b")->Items()[2].AsString(), "x\n");
  EXPECT_EQ(n->Find("zz"), nullptr);

  // Past the small-object path: many members, every one sent twice.
  std::string big = "{";
  // Round 0 writes i * 10 and round 1 writes i * 10 + 1, so k999 ends up as 9991 if the later
  // value wins.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1000; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i * 10 + round) + ",";
  }
  // Overwrites the trailing comma.
  big.back() = '}';
  auto many = ReadClientJson(big);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 1000u);
  EXPECT_EQ(many->Members()[0].first, "k0");
  EXPECT_EQ(many->Members()[999].second.NumberText(), "9991");
}

TEST(ClientJson, DepthIsBoundedWithoutRecursion) {
  // Builds the text with loops; depth 2 with brackets gives "[[1]]".
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  ASSERT_TRUE(ReadClientJson(nested(kMaxClientJsonDepth, "[", "]")));
  ASSERT_TRUE(ReadClientJson(nested(kMaxClientJsonDepth, "{\"a\":", "}")));
  // One level past the limit tests the exact boundary; 100000 levels would threaten the stack of a
  // reader that calls itself per level.
  for (std::size_t depth : {kMaxClientJsonDepth + 1, std::size_t{100000}}) {
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
      auto r = ReadClientJson(nested(depth, open, close));
      ASSERT_FALSE(r) << depth;
      EXPECT_TRUE(r.error().Is(ErrJsonTooDeep));
      EXPECT_EQ(r.error().Message(), "json: nested deeper than 128 levels");
    }
  }
  // Unclosed: refused at the limit too, before the end of the text is ever seen.
  EXPECT_TRUE(ReadClientJson(std::string(100000, '[')).error().Is(ErrJsonTooDeep));
  // Values built in C++ are held to the same bound.
  nlohmann::ordered_json deep = 1;
  // The <= makes this 129 wraps, one more than the 128 allowed.
  for (std::size_t i = 0; i <= kMaxClientJsonDepth; ++i) deep = nlohmann::ordered_json::array({deep});
  EXPECT_THROW(Node{deep}, std::invalid_argument);
}

TEST(ClientJson, SyntaxErrors) {
  // Among these, "1 2" has a second value after the first, "01" a leading zero, and the last
  // string a byte that is not UTF-8.
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "nul", "\"\\x\"", "01", "\"\xff\""}) {
    auto r = ReadClientJson(text);
    ASSERT_FALSE(r) << text;
    EXPECT_FALSE(r.error().Is(ErrJsonTooDeep));
    EXPECT_TRUE(r.error().Message().starts_with("json: ")) << r.error().Message();
  }
}

TEST(ClientJson, ValuesBuiltInCode) {
  // A list of pairs that each start with a string becomes an object; {1, 2} is no such pair and
  // becomes an array.
  Node n = {{"id", "0"}, {"f", 1.5}, {"i", -3}, {"list", {1, 2}}};
  ASSERT_TRUE(n.IsObject());
  EXPECT_EQ(n.Find("id")->AsString(), "0");
  EXPECT_EQ(n.Find("f")->NumberText(), "");  // a double has no written form
  EXPECT_EQ(n.Find("f")->AsDouble(), 1.5);
  EXPECT_EQ(n.Find("i")->NumberText(), "-3");
  EXPECT_EQ(n.Dump(), R"({"id":"0","f":1.5,"i":-3,"list":[1,2]})");
  EXPECT_EQ(ReadClientJson(R"({"a":[1.25,2,"x"]})")->ToJson().dump(), R"({"a":[1.25,2,"x"]})");
}

}  // namespace
}  // namespace qv::json
