#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "graphql/language/ast.h"

namespace qv::graphql {

/// One step of a response path: a response key or a list index.
using PathSegment = std::variant<std::string, std::int64_t>;

/// An error as reported in a GraphQL response: message, source locations, response path.
struct GraphQLError {
  std::string message;
  std::vector<ast::Location> locations;
  std::vector<PathSegment> path;

  /// The error as a response member: {"message":…,"locations":[…],"path":[…]}.
  std::string ToJson() const;
};

/// A parse failure; `what()` is the message ("Syntax Error: …").
class SyntaxError : public std::exception {
 public:
  SyntaxError(std::string message, ast::Location loc) : error_{std::move(message), {loc}, {}} {}
  const char* what() const noexcept override { return error_.message.c_str(); }
  const GraphQLError& error() const { return error_; }

 private:
  GraphQLError error_;
};

}  // namespace qv::graphql
