#pragma once

#include <unordered_map>
#include <vector>

#include "graphql/execution/executor.h"

namespace qv::graphql {

struct Executor::Impl {
  std::vector<Resolver> resolvers;                  // by Field::id
  std::vector<SubscriptionResolver> subscriptions;  // by Field::id
  StringMap<FieldDirective> field_directives;
  StringMap<OperationDirective> operation_directives;
  std::unordered_map<const NamedType*, ScalarHooks> scalars;
  std::function<void(std::string_view)> abort_sink;
  const NamedType* string_type = nullptr;  // the built-in String and ID, when the schema has them
  const NamedType* id_type = nullptr;
};

/// Installs the resolvers of __schema, __type and the introspection types.
void RegisterIntrospection(Executor& executor);

}  // namespace qv::graphql
