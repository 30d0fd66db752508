#include <gtest/gtest.h>

#include <cstdio>

#include "fixture.h"
#include "graphql/language/parser.h"
#include "graphql/validation/validate.h"

namespace qv::graphql {
namespace {

using Json = nlohmann::json;

std::string Describe(const GraphQLError& e) {
  std::string out = e.message;
  for (const auto& l : e.locations) out += fmt::format(" @{}:{}", l.line, l.column);
  return out;
}

std::string Describe(const Json& e) {
  std::string out = e["message"].get<std::string>();
  for (const auto& l : e["locations"]) out += fmt::format(" @{}:{}", l["line"].get<int>(), l["column"].get<int>());
  return out;
}

std::vector<std::string> OurErrors(std::string_view text) {
  std::vector<std::string> out;
  auto doc = Parse(text);
  if (!doc) return {Describe(doc.error())};
  for (const auto& e : Validate(*testing::DevApiSchema(), *doc)) out.push_back(Describe(e));
  return out;
}

// Every document of the corpus gets exactly the errors of the reference, in its order.
void ExpectSameAsReference(const Json& corpus, const Json& expected) {
  ASSERT_EQ(corpus.size(), expected.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    std::vector<std::string> want;
    for (const auto& e : expected[i]) want.push_back(Describe(e));
    EXPECT_EQ(OurErrors(corpus[i].get<std::string>()), want) << "document " << i << ": " << corpus[i].get<std::string>();
  }
}

// The rule harness: each document of the table with the errors the reference gives for it.
TEST(Validation, CorpusTable) {
  Json corpus = Json::parse(testing::ReadTestData("validation_corpus.json"));
  Json expected = Json::parse(testing::ReadTestData("validation_expected.json"));
  ExpectSameAsReference(corpus, expected);
}

// The same corpus run through the reference implementation now, so the table cannot drift.
TEST(Validation, MatchesTheReferenceImplementation) {
  std::string command = std::string("cd ") + QV_NODE_TESTS +
                        " && '" QV_NODE "' validate_corpus.mjs " + QV_DEVAPI_SCHEMA + " " +
                        QV_GRAPHQL_TESTDATA + "/validation_corpus.json";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << "node failed: is tests/node set up (npm ci)?";
  ExpectSameAsReference(Json::parse(testing::ReadTestData("validation_corpus.json")), Json::parse(out));
}

// Rules follow spreads recursively; a chain as long as the limit allows still validates, and
// documents beyond it are refused up front instead of exhausting the stack.
TEST(Validation, FragmentChainsAreBounded) {
  auto chain = [](std::size_t n, bool cycle) {
    std::string text = "{ jobs { ...F0 } }";
    for (std::size_t i = 0; i < n; ++i) {
      std::string next = i + 1 < n ? "...F" + std::to_string(i + 1) : (cycle ? "...F0" : "id");
      text += " fragment F" + std::to_string(i) + " on Job { id " + next + " }";
    }
    return text;
  };
  EXPECT_EQ(OurErrors(chain(kMaxFragmentDefinitions, false)), std::vector<std::string>{});
  auto cyclic = OurErrors(chain(kMaxFragmentDefinitions, true));
  ASSERT_EQ(cyclic.size(), 1u);
  EXPECT_TRUE(cyclic[0].starts_with("Cannot spread fragment \"F0\" within itself via \"F1\", \"F2\""));
  EXPECT_EQ(OurErrors(chain(kMaxFragmentDefinitions + 1, false)),
            std::vector<std::string>{"Document has more than 1000 fragment definitions. @1:1"});
}

TEST(Validation, ValidDocumentsPass) {
  for (const char* text : {
           "query Q($id: ID!) { toolSession(id: $id) { id ...S } } "
           "fragment S on ToolSession { allElements { ... on Container { id } } } "
           "mutation M($e: ElementInput!) { elementUpdate(toolSessionId: 0, clientId: \"c\", element: $e) { id } }",
           "subscription { toolSessionEvent(toolSessionId: 0, clientId: \"c\") { __typename } }",
           "{ __schema { types { name } } }",
       }) {
    EXPECT_EQ(OurErrors(text), std::vector<std::string>{}) << text;
  }
}

}  // namespace
}  // namespace qv::graphql
