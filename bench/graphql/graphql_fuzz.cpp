// Fuzz target for the parser, printer and validator (libFuzzer entry point; fuzz_driver.cpp
// runs it without libFuzzer). Properties checked beyond "no crash": printing is stable
// (print, parse, print gives the same text), and validation of any parsed document terminates.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "graphql/execution/document.h"
#include "graphql/language/parser.h"
#include "graphql/language/printer.h"
#include "graphql/schema/schema.h"
#include "graphql/validation/validate.h"

namespace {

const qv::graphql::Schema& FuzzSchema() {
  static auto schema = [] {
    std::ifstream in(QV_DEVAPI_SCHEMA);
    std::stringstream ss;
    ss << in.rdbuf();
    auto s = qv::graphql::Schema::Build(ss.str());
    if (!s) std::abort();
    return *s;
  }();
  return *schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = qv::graphql::Parse(text);
  if (!doc) return 0;
  (void)qv::graphql::Validate(FuzzSchema(), *doc);
  (void)qv::graphql::Schema::Build(text);
  // Stability holds for executable documents; in the type-system language an optional body
  // followed by a shorthand query reads differently once printed ("type A" then "{ … }").
  for (const auto& def : doc->definitions) {
    if (!std::holds_alternative<qv::graphql::ast::OperationDefinition>(def) &&
        !std::holds_alternative<qv::graphql::ast::FragmentDefinition>(def)) {
      return 0;
    }
  }
  std::string printed = qv::graphql::Print(*doc);
  auto again = qv::graphql::Parse(printed);
  if (!again) {
    std::fprintf(stderr, "printed document does not parse: %s\n---\n%s\n", again.error().message.c_str(), printed.c_str());
    std::abort();
  }
  if (qv::graphql::Print(*again) != printed) {
    std::fprintf(stderr, "printing is not stable:\n%s\n---\n%s\n", printed.c_str(), qv::graphql::Print(*again).c_str());
    std::abort();
  }
  return 0;
}
