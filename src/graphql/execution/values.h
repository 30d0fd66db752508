#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graphql/execution/executor_impl.h"

namespace qv::graphql {

/// A failed argument: its name (for the error's path) and the message.
struct ArgumentError {
  std::string argument;
  std::string message;
};

/// The arguments of a field or directive as a map, converted in declared order from literals
/// and the request's coerced variables; absent optional arguments stay absent.
std::expected<Value, ArgumentError> CoerceArgumentValues(const Schema& schema, const Executor::Impl& impl,
                                                         const std::vector<InputValue>& definitions,
                                                         const std::vector<ast::Argument>& arguments,
                                                         const Value& variables);

/// The operation's variables converted from the request's JSON (uploads substituted by path).
std::expected<Value, std::vector<GraphQLError>> CoerceVariableValues(
    const Schema& schema, const Executor::Impl& impl, const ast::OperationDefinition& op,
    const nlohmann::ordered_json& inputs, const std::vector<std::pair<std::string, Value>>& uploads);

/// Appends the JSON form of a scalar or enum result value.
Status SerializeLeaf(const Schema& schema, const Executor::Impl& impl, const NamedType& type, const Value& value,
                     std::string& out);

/// Resolves a type written in a document against the schema; nullopt when a name is unknown.
std::optional<TypeRef> TypeFromAst(const Schema& schema, const ast::Type& type);

}  // namespace qv::graphql
