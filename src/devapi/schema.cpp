/*
 * Finds the embedded file named schema.graphql on first use, keeps the view of it, and builds the
 * schema from that text, reporting just the first error on failure.
 */
#include "devapi/schema.h"

#include <fmt/format.h>

#include "devapi/api_files.h"

namespace qv::devapi {

std::string_view SchemaText() {
  static const std::string_view kText = [] {
    for (const http::EmbeddedFile& file : ApiFiles()) {
      if (file.name == "schema.graphql") return file.data;
    }
    // A missing file yields an empty view, which LoadSchema passes to Build like any other text.
    return std::string_view();
  }();
  return kText;
}

Result<std::shared_ptr<const graphql::Schema>> LoadSchema() {
  auto schema = graphql::Schema::Build(SchemaText());
  if (!schema) {
    const auto& first = schema.error().front();
    return Fail(fmt::format("loading the API schema: {}", first.message));
  }
  return *schema;
}

}  // namespace qv::devapi
