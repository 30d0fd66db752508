#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/error.h"
#include "graphql/execution/value.h"
#include "graphql/language/ast.h"
#include "graphql/schema/schema.h"

/// Execution plans: an operation compiled once for a validated document, so that executing it
/// looks nothing up by name. Selections are flattened per concrete object type (fragments
/// applied, @skip/@include decided, @defer split off), each field carries its definition, its
/// pre-escaped response key and its arguments converted ahead when they do not depend on the
/// request. Plans are immutable and shared between threads.
namespace qv::graphql {

/// Expanded through fragments, selections may nest no deeper than this: execution recurses once
/// per level (and follows data that may be cyclic), so the depth is bounded before it starts.
inline constexpr int kMaxPlanDepth = 200;
/// A plan holds at most this many fields (fragments spread in many places, abstract types with
/// many members); larger operations are refused before they run.
inline constexpr std::size_t kMaxPlanFields = 20000;

/// A failed argument: its name (for the error's path) and the message.
struct ArgumentError {
  std::string argument;
  std::string message;
};

struct PlanSelection;

/// The selection to complete an object value with, for one concrete type.
struct PlanBranch {
  const NamedType* type;
  const PlanSelection* selection;
};

/// One response key of a selection.
struct PlanField {
  enum class Kind : std::uint8_t { kField, kTypename, kUnknown };
  Kind kind = Kind::kField;
  std::string_view key;
  /// `"key":`, preceded by the object's opening brace for the first field and a comma for others.
  std::string prefix;
  const Field* field = nullptr;  // kField
  /// The field's nodes in the document (several when the same key is selected twice).
  std::vector<const ast::Selection*> nodes;
  /// The converted arguments when they do not depend on the request (no variables, no custom
  /// scalar whose converter belongs to an executor); nullptr means convert per request.
  const std::expected<Value, ArgumentError>* arguments = nullptr;
  /// Directives are written on the definition or on a node: hooks may wrap the resolver.
  bool has_directives = false;
  /// Selections for object results: one for an object type, one per member of an abstract type.
  std::vector<PlanBranch> branches;
  /// Where the field's value was last found in a parent map: maps built by the same code put
  /// their members in the same order, so the next one is looked for there first.
  std::atomic<std::uint32_t>* member_hint = nullptr;

  /// The selection for an object value whose concrete type is named `type_name`.
  const PlanSelection* BranchFor(std::string_view type_name) const;
};

/// A fragment marked @defer at this level, with its own selection and label.
struct PlanDeferred {
  const PlanSelection* selection;
  std::optional<std::string> label;
};

/// The fields selected on one concrete object type, in response order.
struct PlanSelection {
  const NamedType* type = nullptr;
  std::string type_name_json;  // the type's name as a JSON string, the answer to __typename
  std::vector<PlanField> fields;
  std::vector<PlanDeferred> deferred;
};

/// How @skip, @include and @defer were decided for a plan: the request's variables and whether
/// deferred fragments become separate payloads.
struct PlanConditions {
  const Value& variables;
  bool incremental = false;
};

struct OperationPlan {
  const Schema* schema = nullptr;
  const ast::OperationDefinition* operation = nullptr;
  const NamedType* root_type = nullptr;
  const PlanSelection* root = nullptr;
  bool has_deferred = false;
  std::size_t field_count = 0;
  /// Approximate memory held by the plan, for the document cache's bound.
  std::size_t bytes = 0;
  std::deque<PlanSelection> storage;
  std::deque<std::expected<Value, ArgumentError>> arguments;  // of the fields above
  std::deque<std::atomic<std::uint32_t>> member_hints;        // of the fields above
  /// Size of the latest response, to reserve the next one in one step.
  mutable std::atomic<std::size_t> response_bytes{0};
};

/// Compiles `operation` of `document` against `schema`; the error is a request error (depth or
/// size over the bounds above).
std::expected<std::unique_ptr<const OperationPlan>, GraphQLError> CompilePlan(
    const Schema& schema, const StringMap<const ast::FragmentDefinition*>& fragments,
    const ast::OperationDefinition& operation, const NamedType& root_type,
    const PlanConditions& conditions);

}  // namespace qv::graphql
