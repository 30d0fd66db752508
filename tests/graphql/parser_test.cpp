/*
 * Checks the GraphQL parser and printer against literal expectations, without a schema or an
 * executor. The parser tests cover refused input, where message and position are both part of the
 * contract, and the syntax tree built from accepted input. The printer tests feed text through
 * Parse and Print and compare the result with the expected layout. Trees are inspected by position
 * in the source, so editing a sample document usually means updating the indexes, counts and
 * columns asserted below it.
 */
#include <gtest/gtest.h>

#include <string>

#include "graphql/language/parser.h"
#include "graphql/language/printer.h"

namespace qv::graphql {
namespace {

// One refused source with the message and the 1-based position of the single error it must give.
struct SyntaxCase {
  std::string source;
  std::string message;
  std::uint32_t line, column;
};

// Messages and positions as the reference implementation reports them.
TEST(Parser, SyntaxErrorsMatchTheReferenceWording) {
  // The position is that of the refused token or character. In "{ a(b: 01) }" the 0 is at column
  // 8, so the error is at 9. At the end of input it is one past the last character: "query" gives
  // column 6. An unterminated string is reported where it breaks off, not at its opening quote,
  // and a bad escape at its backslash. In the \xC3\xA9 case the two bytes count as one column,
  // which puts the question mark at 19 rather than 20.
  const SyntaxCase cases[] = {
      {"{", "Syntax Error: Expected Name, found <EOF>.", 1, 2},
      {"", "Syntax Error: Unexpected <EOF>.", 1, 1},
      {"query", "Syntax Error: Expected \"{\", found <EOF>.", 1, 6},
      {"query Q($a: Int = $b) { a }", "Syntax Error: Unexpected variable \"$b\" in constant value.", 1, 19},
      {"{ a(b: 01) }", "Syntax Error: Invalid number, unexpected digit after 0: \"1\".", 1, 9},
      {"{ a(b: 1.) }", "Syntax Error: Invalid number, expected digit but got: \")\".", 1, 10},
      {"{ a(b: 1x) }", "Syntax Error: Invalid number, expected digit but got: \"x\".", 1, 9},
      {"{ a(b: 1e) }", "Syntax Error: Invalid number, expected digit but got: \")\".", 1, 10},
      {"{ a(b: -x) }", "Syntax Error: Invalid number, expected digit but got: \"x\".", 1, 9},
      {"{ a(b: \"abc) }", "Syntax Error: Unterminated string.", 1, 15},
      {"{ a(b: \"a\nb\") }", "Syntax Error: Unterminated string.", 1, 10},
      {"{ a(b: \"\"\"x) }", "Syntax Error: Unterminated string.", 1, 15},
      {"{ a(b: \"\\x\") }", "Syntax Error: Invalid character escape sequence: \"\\x\".", 1, 9},
      {"{ a(b: \"\\u12G4\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\u12G4\".", 1, 9},
      {"{ a(b: \"\\u{110000}\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\u{110000}\".", 1, 9},
      {"{ a(b: \"\\uD800\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\uD800\".", 1, 9},
      {"fragment on on X { a }", "Syntax Error: Unexpected Name \"on\".", 1, 10},
      {"{ ...on }", "Syntax Error: Expected Name, found \"}\".", 1, 9},
      {"{ a }}", "Syntax Error: Unexpected \"}\".", 1, 6},
      {"\"desc\" query { a }",
       "Syntax Error: Unexpected description, descriptions are supported only on type definitions.", 1, 1},
      {"extend type X", "Syntax Error: Unexpected <EOF>.", 1, 14},
      {"type X { a: Int", "Syntax Error: Expected Name, found <EOF>.", 1, 16},
      {"enum E { true }", "Syntax Error: Name \"true\" is reserved and cannot be used for an enum value.", 1, 10},
      {"{ a ? }", "Syntax Error: Unexpected character: \"?\".", 1, 5},
      {"\x07", "Syntax Error: Unexpected character: U+0007.", 1, 1},
      {"directive @d on FOO", "Syntax Error: Unexpected Name \"FOO\".", 1, 17},
      {"notakeyword { a }", "Syntax Error: Unexpected Name \"notakeyword\".", 1, 1},
      {"query ( { a }", "Syntax Error: Expected \"$\", found \"{\".", 1, 9},
      {"type Q {\n  a: [Int\n}", "Syntax Error: Expected \"]\", found \"}\".", 3, 1},
      {"'x'", "Syntax Error: Unexpected single quote character ('), did you mean to use a double quote (\")?", 1, 1},
      // Columns count characters (UTF-16 units), not bytes; \r\n is one line break.
      {"query { a(b: \"\xC3\xA9\") ? }", "Syntax Error: Unexpected character: \"?\".", 1, 19},
      {"# c\n{\r\n  a(x: \"\"\"\n    hi\n  \"\"\")\n  ?\n}", "Syntax Error: Unexpected character: \"?\".", 6, 3},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.source);
    ASSERT_FALSE(doc.has_value()) << c.source;
    EXPECT_EQ(doc.error().message, c.message) << c.source;
    // Must hold before locations[0] is read below.
    ASSERT_EQ(doc.error().locations.size(), 1u);
    EXPECT_EQ(doc.error().locations[0], (ast::Location{c.line, c.column})) << c.source;
  }
}

TEST(Parser, RefusesInvalidUtf8AndDeepNesting) {
  // In order: a two-byte lead without its continuation, a byte that UTF-8 never uses, an encoded
  // surrogate (U+D800) and a stray continuation byte. The third sits in a comment, which shows
  // that skipped text is checked as well.
  for (std::string bad : {"{ a(b: \"\xC3\") }", "{ a(b: \"\xFF\") }", "# \xED\xA0\x80\n{ a }", "{ a \x80 }"}) {
    auto doc = Parse(bad);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, "Syntax Error: Invalid UTF-8 sequence.");
  }
  // None of these three inputs closes what it opens. Getting the depth message instead of an
  // end-of-input error shows that the limit is applied while descending, before recursion could
  // exhaust the stack.
  std::string deep_selection;
  for (int i = 0; i < 5000; ++i) deep_selection += "{a";
  std::string deep_list = "{ a(b: " + std::string(100000, '[') + ") }";
  std::string deep_type = "query($a: " + std::string(100000, '[') + ") { a }";
  for (const auto* text : {&deep_selection, &deep_list, &deep_type}) {
    auto doc = Parse(*text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, "Syntax Error: Document nesting exceeds the maximum depth of 200.");
  }
  // Just inside the limit still parses.
  std::string ok = "{ a(b: " + std::string(150, '[') + std::string(150, ']') + ") }";
  // 150 nested lists inside one selection set stay below the limit of 200.
  EXPECT_TRUE(Parse(ok).has_value());
}

TEST(Parser, ExecutableDocumentWithLocations) {
  auto doc = Parse(
      "query Q($id: ID! = \"0\", $n: [Int!]) @op {\n"
      "  alias: field(a: 1, b: 2.5e3, c: \"s\", d: true, e: null, f: ENUM, g: [1, $n], h: {x: $id}) @skip(if: false) {\n"
      "    ...Frag\n"
      "    ... on T { x }\n"
      "    ... @include(if: true) { y }\n"
      "  }\n"
      "}\n"
      "fragment Frag on T { z }\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  ASSERT_EQ(doc->definitions.size(), 2u);
  const auto& op = std::get<ast::OperationDefinition>(doc->definitions[0]);
  EXPECT_EQ(op.operation, ast::OperationType::kQuery);
  EXPECT_EQ(op.name->value, "Q");
  ASSERT_EQ(op.variables.size(), 2u);
  EXPECT_EQ(op.variables[0].variable.value, "id");
  // A variable definition starts at its `$`, in column 9, although the stored name leaves that
  // sign out.
  EXPECT_EQ(op.variables[0].loc, (ast::Location{1, 9}));
  // Printing the type checks the whole wrapper structure in one comparison.
  EXPECT_EQ(Print(*op.variables[1].type), "[Int!]");
  const auto& field = op.selection_set.selections[0];
  EXPECT_EQ(field.alias->value, "alias");
  EXPECT_EQ(field.name.value, "field");
  // A field's location is where its alias starts, while its name keeps a location of its own:
  // "alias: " takes columns 3 to 9, so the name is at 10.
  EXPECT_EQ(field.loc, (ast::Location{2, 3}));
  EXPECT_EQ(field.name.loc, (ast::Location{2, 10}));
  ASSERT_EQ(field.arguments.size(), 8u);
  EXPECT_EQ(field.arguments[1].value.kind, ast::Value::Kind::kFloat);
  // Numbers keep their source spelling; the parser does not convert 2.5e3.
  EXPECT_EQ(field.arguments[1].value.text, "2.5e3");
  EXPECT_EQ(field.arguments[6].value.list[1].kind, ast::Value::Kind::kVariable);
  EXPECT_EQ(field.arguments[7].value.fields[0].name.value, "x");
  const auto& sels = field.selection_set.selections;
  ASSERT_EQ(sels.size(), 3u);
  EXPECT_EQ(sels[0].kind, ast::Selection::Kind::kFragmentSpread);
  EXPECT_EQ(sels[1].type_condition->value, "T");
  // An inline fragment may omit its type condition, and then the optional is empty.
  EXPECT_FALSE(sels[2].type_condition.has_value());
  EXPECT_EQ(sels[2].directives[0].name.value, "include");
  const auto& frag = std::get<ast::FragmentDefinition>(doc->definitions[1]);
  EXPECT_EQ(frag.loc, (ast::Location{8, 1}));
  EXPECT_EQ(frag.type_condition.value, "T");
}

TEST(Parser, TypeSystemLanguage) {
  auto doc = Parse(R"(
"""
  Block
    description
"""
schema @a { query: Q mutation: M }
"scalar doc" scalar Time @specifiedBy(url: "https://x")
type Q implements A & B @d { "f doc" f(x: Int = 1 @deprecated, y: [In!]!): String! @deprecated(reason: "old") }
interface A implements B { f: String }
union U = | X | Y
enum E { "v" V W @deprecated }
input In { a: Int = 2, b: E }
directive @d(a: Int) repeatable on FIELD_DEFINITION | OBJECT
extend schema @b
extend scalar Time @c
extend type Q { g: Int }
extend interface A @x
extend union U = Z
extend enum E { X }
extend input In { c: Int }
)");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  // Eight definitions come first, at indexes 0 to 7, then seven extensions at 8 to 14. std::get
  // throws if an index holds another kind of node, so a shift in the order fails the test.
  ASSERT_EQ(doc->definitions.size(), 15u);
  const auto& schema = std::get<ast::SchemaDefinition>(doc->definitions[0]);
  // Block strings lose their blank first and last lines and the indentation common to the rest.
  // Here that is two spaces, so "description" keeps two of its four.
  EXPECT_EQ(schema.description->value, "Block\n  description");
  EXPECT_TRUE(schema.description->block);
  EXPECT_EQ(schema.operation_types[1].type.value, "M");
  const auto& q = std::get<ast::TypeDefinition>(doc->definitions[2]);
  EXPECT_EQ(q.kind, ast::TypeDefinition::Kind::kObject);
  EXPECT_EQ(q.interfaces.size(), 2u);
  EXPECT_EQ(q.fields[0].description->value, "f doc");
  EXPECT_EQ(q.fields[0].arguments[0].default_value->text, "1");
  const auto& u = std::get<ast::TypeDefinition>(doc->definitions[4]);
  // The leading `|` in the source adds no empty member.
  EXPECT_EQ(u.union_members.size(), 2u);
  const auto& d = std::get<ast::DirectiveDefinition>(doc->definitions[7]);
  EXPECT_TRUE(d.repeatable);
  EXPECT_EQ(d.locations[1].value, "OBJECT");
  EXPECT_TRUE(std::get<ast::SchemaDefinition>(doc->definitions[8]).extension);
  // Extensions use the same node type as definitions, and this flag tells them apart.
  for (std::size_t i = 9; i < 15; ++i) EXPECT_TRUE(std::get<ast::TypeDefinition>(doc->definitions[i]).extension);
}

// Printing then parsing again reproduces the same text: the printer loses nothing it prints.
TEST(Printer, RoundTripsAndMatchesReferenceLayout) {
  // Already written in the printer's own layout, with two-space indents, a blank line between
  // definitions and no final newline, so the output can be compared with the input directly.
  const std::string query =
      "query Q($id: ID! = \"0\") @op {\n"
      "  a: f(x: [1, 2], y: {k: ENUM, s: \"q\\\"\\n\"}) @skip(if: $v) {\n"
      "    ...F\n"
      "    ... on T {\n"
      "      x\n"
      "    }\n"
      "  }\n"
      "}\n"
      "\n"
      "fragment F on T {\n"
      "  z\n"
      "}";
  auto doc = Parse(query);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(Print(*doc), query);

  // The arguments of `f` stand on separate lines because one has a description, while those of `g`
  // stay on one line.
  const std::string sdl =
      "\"\"\"Multi\nline\"\"\"\n"
      "type Q implements A & B @d {\n"
      "  \"field doc\"\n"
      "  f(\n"
      "    \"arg doc\"\n"
      "    x: Int = 1\n"
      "  ): String! @deprecated(reason: \"old\")\n"
      "  g(a: [In!]!, b: E = V): [Q]\n"
      "}\n"
      "\n"
      "union U = X | Y\n"
      "\n"
      "directive @d(a: Int) repeatable on FIELD_DEFINITION | OBJECT\n"
      "\n"
      "extend type Q {\n"
      "  h: Int\n"
      "}";
  auto sdl_doc = Parse(sdl);
  ASSERT_TRUE(sdl_doc.has_value()) << sdl_doc.error().message;
  std::string printed = Print(*sdl_doc);
  // The description is the one part whose layout changes: being multi-line, it gets its delimiters
  // on lines of their own. The text from "type Q" onwards must come back as it was.
  EXPECT_EQ(printed, "\"\"\"\nMulti\nline\n\"\"\"\n" + sdl.substr(sdl.find("type Q")));
  EXPECT_EQ(Print(*Parse(printed)), printed);
  // An anonymous query prints in shorthand.
  EXPECT_EQ(Print(*Parse("query { a }")), "{\n  a\n}");
}

TEST(Printer, StringEscapes) {
  EXPECT_EQ(PrintString("a\"b\\c\n\x01\x7F"), "\"a\\\"b\\\\c\\n\\u0001\\u007F\"");
  EXPECT_EQ(PrintBlockString("hello"), "\"\"\"hello\"\"\"");
  EXPECT_EQ(PrintBlockString("a\nb"), "\"\"\"\na\nb\n\"\"\"");
  EXPECT_EQ(PrintBlockString("has \"\"\" inside"), "\"\"\"has \\\"\"\" inside\"\"\"");
  EXPECT_EQ(PrintBlockString("ends with quote\""), "\"\"\"\nends with quote\"\n\"\"\"");
  EXPECT_EQ(PrintBlockString("  lead"), "\"\"\"  lead\"\"\"");
}

TEST(Parser, StringValues) {
  auto v = ParseValue(R"("\u00e9\u{1F600}\uD83D\uDE00\t\/")");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(v->text, "\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80\t/");
  auto block = ParseValue("\"\"\"\n\n    first\n      second\n    \\\"\"\"\n\n  \"\"\"");
  ASSERT_TRUE(block.has_value());
  // Four spaces are common to the text lines, so "second" keeps two. The whitespace before the
  // closing delimiter does not lower that count, and the escaped triple quote loses its backslash.
  EXPECT_EQ(block->text, "first\n  second\n\"\"\"");
  // With true as the second argument the value must be constant, so a variable is refused.
  EXPECT_FALSE(ParseValue("$x", true).has_value());
  EXPECT_TRUE(ParseValue("$x", false).has_value());
}

}  // namespace
}  // namespace qv::graphql
