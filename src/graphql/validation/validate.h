#pragma once

#include <vector>

#include "graphql/error.h"
#include "graphql/language/ast.h"
#include "graphql/schema/schema.h"

namespace qv::graphql {

/// Several rules (and execution) follow fragment spreads recursively, so the chain length is
/// bounded through the number of fragment definitions a document may hold.
inline constexpr std::size_t kMaxFragmentDefinitions = 1000;

/// Validation stops after reporting this many errors, as the reference implementation does.
inline constexpr std::size_t kMaxValidationErrors = 100;

/// Runs the specified validation rules over an executable document; empty when valid.
std::vector<GraphQLError> Validate(const Schema& schema, const ast::Document& document);

}  // namespace qv::graphql
