/*
 * Builds GraphQL documents in code, validates them both in-process and with a Node script, and
 * expects the two lists of errors to match in text, position and order. Documents() assembles the
 * texts from Repeat and Chain. The test hands them to the script as one JSON array in a temporary
 * file and reads back a JSON array of error lists over a pipe. The two sides are paired by index
 * only, so the script must answer in the order of the documents.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "fixture.h"
#include "graphql/validation/validate.h"

// Field merging is checked by merging (linear) and, where that finds a conflict, pairwise for the
// reference's exact errors. Documents of many same-name fields, fragments and exclusive parent
// types must give exactly the reference's errors either way.
namespace qv::graphql {
namespace {

using Json = nlohmann::json;

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Each fragment spreads the next and the last one holds the given selection instead, so Chain(2,
// "id") gives F0 with "id ...F1" and F1 with "id id". Nothing here spreads F0: the document that
// uses the chain has to.
std::string Chain(int n, std::string_view last) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += " fragment F" + std::to_string(i) + " on Job { id " +
            (i + 1 < n ? "...F" + std::to_string(i + 1) : std::string(last)) + " }";
  }
  return text;
}

std::vector<std::string> Documents() {
  // Leaves three braces open, so each document that starts with it must end with three closing
  // ones beyond its own.
  const std::string elements = "{ toolSession(id: 0) { allElements { ";
  return {
      // Many same-name fields, with and without a conflict among them.
      "{ jobs {" + Repeat(" id", 300) + " } }",
      "{ jobs {" + Repeat(" id", 300) + " id: status } }",
      "{ jobs { id: status" + Repeat(" id", 300) + " } }",
      "{ jobs {" + Repeat(" user { fullName }", 200) + " user { fullName: memberships { role } } } }",
      "{ jobs {" + Repeat(" user { memberships { role } }", 100) + " user { memberships { role: organization { id } } } } }",
      // Arguments.
      "{ a: jobsByTool(id: 1) { id } a: jobsByTool(id: 1) { id } a: jobsByTool(id: \"1\") { id } }",
      "{ a: jobsByTool(id: 1) { id } a: jobsByTool(id: 2) { id } }",
      "mutation { e: elementTrigger(toolSessionId: 1, clientId: \"a\", actionElementId: 2) { id } "
      "e: elementTrigger(clientId: \"a\", actionElementId: 2, toolSessionId: 1) { id } }",
      // Exclusive parent types: only the types must merge, at every level below.
      elements + "... on SliderElement { value } ... on TextField { value } } } }",
      elements + "... on SliderElement { v: value } ... on NumberField { v: value } } } }",
      elements + "... on Container { graphContext { parent { x: id } } } ... on TextField { graphContext { parent { x: __typename } } } } } }",
      elements + "... on Container { graphContext { parent { x: id } } } ... on TextField { graphContext { parent { y: id x: id } } } } } }",
      elements + "graphContext { parent { id } } ... on Container { graphContext { parent { id } } } ... on TextField { graphContext { parent { x: id } } } } } }",
      elements + "graphContext { parent { x: id } } ... on Container { graphContext { parent { x: __typename } } } } } }",
      elements + "... on Container { label: name } ... on TextField { label } label } } }",
      // Fragments: chains, spreads in many places, a conflict at the far end.
      "{ jobs { ...F0 } }" + Chain(300, "id"),
      "{ jobs { ...F0 } }" + Chain(300, "id: status"),
      "{" + Repeat(" jobs { id ...F0 }", 50) + " }" + Chain(50, "id"),
      "{ jobs { id: status } a: jobs { ...F0 } }" + Chain(60, "id"),
      "{ jobs { ...F0 ...G } } fragment G on Job { id: status }" + Chain(40, "id"),
      "{ jobs { ...A ...B } } fragment A on Job { user { ...U } } fragment B on Job { user { fullName: __typename } } "
      "fragment U on User { fullName }",
      "fragment Unused on Job { id id: status }",
      "fragment C1 on Job { ...C2 x: id } fragment C2 on Job { ...C1 x: status }",
      // Conflicts past the reference's error limit.
      "{ jobs {" + Repeat(" id: status", 150) + " id } }",
  };
}

TEST(MergeReference, GeneratedDocumentsGiveTheReferenceErrors) {
  std::vector<std::string> docs = Documents();
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's corpus.
  auto corpus = std::filesystem::temp_directory_path() / ("qv_merge_corpus_" + std::to_string(getpid()) + ".json");
  {
    // The inner block destroys the stream, and so flushes and closes the file, before the script
    // is started to read it.
    std::ofstream out(corpus);
    out << Json(docs).dump();
  }
  // The script is named relative to the directory changed to, so the schema and corpus paths must
  // still be valid from there. The pipe carries only standard output; what node writes to standard
  // error shows up in the test's own output.
  std::string command = std::string("cd ") + QV_NODE_TESTS +
                        " && '" QV_NODE "' validate_corpus.mjs " + QV_DEVAPI_SCHEMA + " " +
                        corpus.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[8192];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  // The loop above has read to the end of the output, so node cannot be stuck on a full pipe while
  // pclose waits for it to exit. The file is removed before the status is asserted, so a failing
  // script does not leave it behind.
  int status = pclose(pipe);
  std::filesystem::remove(corpus);
  ASSERT_EQ(status, 0) << "node failed: is tests/node set up (npm ci)?";
  Json reference = Json::parse(text);
  // Guards the indexing below: reference[i] must exist for every document.
  ASSERT_EQ(reference.size(), docs.size());

  auto schema = testing::DevApiSchema();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::vector<std::string> want, got;
    for (const auto& e : reference[i]) {
      // Both sides are flattened to the same form, the message followed by " @line:column" for
      // each location, for example "... @1:10 @1:13". The format here and the one for our own
      // errors must stay identical.
      std::string d = e["message"].get<std::string>();
      for (const auto& l : e["locations"]) d += fmt::format(" @{}:{}", l["line"].get<int>(), l["column"].get<int>());
      want.push_back(d);
    }
    auto doc = Parse(docs[i]);
    // A document that does not parse ends the whole test here, since Validate needs a syntax tree.
    // Documents added to the list must therefore be wrong in their meaning at most, not in their
    // syntax.
    ASSERT_TRUE(doc);
    for (const auto& e : Validate(*schema, *doc)) {
      std::string d = e.message;
      for (const auto& l : e.locations) d += fmt::format(" @{}:{}", l.line, l.column);
      got.push_back(d);
    }
    // A mismatch does not stop the loop, so one run reports every document that differs. The text
    // is cut to 300 characters because the repeated ones are far longer.
    EXPECT_EQ(got, want) << "document " << i << ": " << docs[i].substr(0, 300);
  }
}

}  // namespace
}  // namespace qv::graphql
