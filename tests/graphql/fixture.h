/*
 * Loads schemas, prepares documents and runs queries for the GraphQL tests, turning a failed
 * schema build or parse into an exception that carries the first error's message. A test builds a
 * schema, gives it to an Executor and calls RunQuery, which validates against that executor's own
 * schema before executing. The macros QV_GRAPHQL_TESTDATA and QV_DEVAPI_SCHEMA supply the paths,
 * so the build must define them.
 */
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graphql/execution/document.h"
#include "graphql/execution/executor.h"
#include "graphql/language/parser.h"
#include "graphql/schema/schema.h"

namespace qv::graphql::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string ReadTestData(const std::string& name) {
  return ReadFile(std::string(QV_GRAPHQL_TESTDATA) + "/" + name);
}

/// The development API's schema, built once.
inline std::shared_ptr<const Schema> DevApiSchema() {
  // If the lambda throws, the static stays uninitialised and the next call tries again.
  static auto schema = [] {
    auto s = Schema::Build(ReadFile(QV_DEVAPI_SCHEMA));
    if (!s) throw std::runtime_error(s.error()[0].message);
    return *s;
  }();
  return schema;
}

inline std::shared_ptr<const Schema> MustBuild(std::string_view sdl) {
  auto s = Schema::Build(sdl);
  if (!s) throw std::runtime_error(s.error()[0].message);
  return *s;
}

inline std::shared_ptr<const PreparedDocument> MustParse(const Schema& schema, std::string_view text) {
  auto d = Prepare(schema, text);
  if (!d) throw std::runtime_error(d.error()[0].message);
  return *d;
}

/// A document that skips validation, to reach the executor's own checks.
inline std::shared_ptr<const PreparedDocument> Unvalidated(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) throw std::runtime_error(doc.error().message);
  return std::make_shared<const PreparedDocument>(std::move(*doc));
}

/// Runs a single-response operation and returns the parsed response.
inline nlohmann::ordered_json RunQuery(const Executor& ex, std::string_view query,
                                  nlohmann::ordered_json variables = nlohmann::ordered_json::object(),
                                  Context* context = nullptr) {
  // A query that fails validation throws in MustParse, so an "errors" key in the returned object
  // comes from ExecuteOnce.
  Request r;
  r.document = MustParse(ex.schema(), query);
  r.variables = std::move(variables);
  r.context = context;
  return nlohmann::ordered_json::parse(ex.ExecuteOnce(std::move(r)));
}

}  // namespace qv::graphql::testing
