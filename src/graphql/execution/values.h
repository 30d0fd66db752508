#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "graphql/execution/executor_impl.h"
#include "graphql/execution/plan.h"

namespace qv::graphql {

/// The arguments of a field or directive as a map, converted in declared order from literals
/// and the request's coerced variables; absent optional arguments stay absent.
std::expected<Value, ArgumentError> CoerceArgumentValues(
    const Schema& schema, const Executor::Impl& impl, const std::vector<InputValue>& definitions,
    const std::vector<ast::Argument>& arguments, const Value& variables);

/// The operation's variables converted from the request's JSON (uploads substituted by path).
std::expected<Value, std::vector<GraphQLError>> CoerceVariableValues(
    const Schema& schema, const Executor::Impl& impl, const ast::OperationDefinition& op,
    const json::Node& inputs, const std::vector<std::pair<std::string, Value>>& uploads);

/// Appends the JSON form of a scalar or enum result value.
Status SerializeLeaf(const Schema& schema, const Executor::Impl& impl, const NamedType& type,
                     const Value& value, std::string& out);

/// A number as JavaScript prints it ("1000", "2.5", "1e-7", "1.2345678901234568e+22"), the form
/// the reference's messages show.
std::string FormatJsNumber(double d);

/// Resolves a type written in a document against the schema; nullopt when a name is unknown.
std::optional<TypeRef> TypeFromAst(const Schema& schema, const ast::Type& type);

}  // namespace qv::graphql
