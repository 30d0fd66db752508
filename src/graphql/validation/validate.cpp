#include "graphql/validation/validate.h"

namespace qv::graphql {

std::vector<GraphQLError> Validate(const Schema& schema, const ast::Document& document) { return {}; }

}  // namespace qv::graphql
