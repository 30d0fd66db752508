#pragma once

#include <vector>

#include "graphql/error.h"
#include "graphql/language/ast.h"
#include "graphql/schema/schema.h"

namespace qv::graphql {

/// Runs the specified validation rules over an executable document; empty when valid.
std::vector<GraphQLError> Validate(const Schema& schema, const ast::Document& document);

}  // namespace qv::graphql
