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
  // The built-in scalars, when the schema has them: their results are written without looking
  // at their names.
  const NamedType* string_type = nullptr;
  const NamedType* id_type = nullptr;
  const NamedType* int_type = nullptr;
  const NamedType* float_type = nullptr;
  const NamedType* boolean_type = nullptr;
};

/// Installs the resolvers of __schema, __type and the introspection types.
void RegisterIntrospection(Executor& executor);

/// What a subscription drives of one execution: the set-up with the call of the field's
/// subscription resolver, then the completion of each event with the request's selection.
class SubscriptionExecution {
 public:
  virtual ~SubscriptionExecution() = default;
  /// Sets up the operation and calls the resolver. The response to send when that fails (the
  /// only response, also of a query or mutation run this way); otherwise nullopt and the
  /// resolver's stream in `out`.
  virtual std::optional<std::string> Start(EventStream& out) = 0;
  /// The response for one event.
  virtual std::string Complete(const Value& event) = 0;
  /// The response for an abort while taking an event; call from the handler of the abort.
  virtual std::string Aborted() = 0;
};

std::unique_ptr<SubscriptionExecution> NewSubscriptionExecution(const Schema& schema,
                                                                const Executor::Impl& impl,
                                                                Request request);

}  // namespace qv::graphql
