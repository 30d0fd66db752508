#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "graphql/error.h"
#include "graphql/language/ast.h"

namespace qv::graphql {

/// Nesting deeper than this (selection sets, list and object values, list types) is refused,
/// so that hostile documents cannot exhaust the stack.
inline constexpr int kMaxParseDepth = 200;

/// Parses a document holding executable and/or type-system definitions. A document with more
/// than `max_tokens` tokens is refused as soon as the parser reaches the first one too many.
std::expected<ast::Document, GraphQLError> Parse(std::string_view source,
                                                 std::size_t max_tokens = SIZE_MAX);

/// Parses a single value literal, such as a default value (`is_const` forbids variables).
std::expected<ast::Value, GraphQLError> ParseValue(std::string_view source, bool is_const = false);

/// Parses a type reference such as "[String!]".
std::expected<ast::Type, GraphQLError> ParseType(std::string_view source);

}  // namespace qv::graphql
