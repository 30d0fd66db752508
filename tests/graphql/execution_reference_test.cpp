/*
 * Runs a corpus of GraphQL operations through a Node script and through Executor, with the same
 * schema, root data and corpus files on both sides, and compares the answers. The script runs to
 * its end first, and its printed JSON becomes the reference. Entries pair up by index, so the
 * script must keep the corpus order.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "fixture.h"

namespace qv::graphql {
namespace {

using Json = nlohmann::ordered_json;

// JSON objects become maps read by the default resolver; "__typename" names their type.
Value FromJson(const Schema& schema, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value::Boolean(v.get<bool>());
    // Unsigned numbers are read as std::int64_t too, so integers in the data must fit the signed
    // range.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return Value::Int(v.get<std::int64_t>());
    case Json::value_t::number_float: return Value::Float(v.get<double>());
    case Json::value_t::string: return Value::String(v.get<std::string>());
    case Json::value_t::array: {
      std::vector<Value> items;
      for (const auto& x : v) items.push_back(FromJson(schema, x));
      return Value::List(std::move(items));
    }
    default: {
      Value::Members members;
      std::string_view type;
      for (const auto& [k, x] : v.items()) {
        // The name is taken from the schema's type, not from the temporary string, which dies with
        // this statement.
        if (k == "__typename") type = schema.Type(x.get<std::string>())->name;
        members.emplace_back(k, FromJson(schema, x));
      }
      return Value::Map(std::move(members), type);
    }
  }
}

// Data and error paths of the same operations over the same data, in both engines.
TEST(ExecutionReference, SameDataAndErrorPathsAsTheReferenceImplementation) {
  std::string data = QV_GRAPHQL_TESTDATA;
  std::string command = std::string("cd ") + QV_NODE_TESTS +
                        " && '" QV_NODE "' execute_corpus.mjs " + QV_DEVAPI_SCHEMA + " " + data +
                        "/execution_root.json " + data + "/execution_corpus.json";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[8192];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose waits for the child and returns its status, so a failed run stops here before its
  // output is parsed.
  ASSERT_EQ(pclose(pipe), 0) << "node failed: is tests/node set up (npm ci)?";
  Json reference = Json::parse(out);

  auto schema = testing::DevApiSchema();
  Executor ex(schema);
  Value root = FromJson(*schema, Json::parse(testing::ReadTestData("execution_root.json")));
  Json corpus = Json::parse(testing::ReadTestData("execution_corpus.json"));
  ASSERT_EQ(corpus.size(), reference.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    Request r;
    r.document = testing::MustParse(*schema, corpus[i]["query"].get<std::string>());
    if (corpus[i].contains("variables")) r.variables = corpus[i]["variables"];
    r.root_value = root;
    Json ours = Json::parse(ex.ExecuteOnce(std::move(r)));
    Json paths = Json::array();
    if (ours.contains("errors")) {
      // An error without a path adds an empty array, which keeps the list one to one with the
      // errors.
      for (const auto& e : ours["errors"]) paths.push_back(e.value("path", Json::array()));
    }
    // ordered_json compares members in sequence, so the order of response fields must match as
    // well.
    EXPECT_EQ(ours["data"], reference[i]["data"]) << corpus[i]["query"];
    EXPECT_EQ(paths, reference[i]["errorPaths"]) << corpus[i]["query"];
  }
}

}  // namespace
}  // namespace qv::graphql
