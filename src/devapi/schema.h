#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "graphql/schema/schema.h"

namespace qv::devapi {

/// The API's schema text, in the platform's declaration order.
std::string_view SchemaText();

/// Parses and validates the schema text. A failure is a fault of the program, reported before
/// anything is served.
Result<std::shared_ptr<const graphql::Schema>> LoadSchema();

}  // namespace qv::devapi
