/*
 * Checks, on leaving an operation, that the type of each variable fits the positions where it is
 * used. The usages come from RecursiveVariableUsages and are matched by name to the operation's
 * own definitions. Usages without a known type or a definition are skipped.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.8.5 All Variable Usages Are Allowed.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void LeaveOperation(const ast::OperationDefinition& op) override {
    for (const auto& usage : c_.RecursiveVariableUsages(op)) {
      if (!usage.type) continue;
      const ast::VariableDefinition* def = nullptr;
      for (const auto& v : op.variables) {
        if (v.variable.value == usage.node->text) def = &v;
      }
      if (!def) continue;
      const TypeRef* var_type = c_.TypeFromAst(*def->type);
      if (var_type && !Allowed(*var_type, def->default_value ? &*def->default_value : nullptr,
                               *usage.type, usage.default_value)) {
        c_.Report(
            fmt::format("Variable \"${}\" of type \"{}\" used in position expecting type \"{}\".",
                        usage.node->text, var_type->ToString(), usage.type->ToString()),
            {def->loc, usage.node->loc});
      }
    }
  }

 private:
  // A nullable variable may fill a non-null position when either side has a default.
  static bool Allowed(const TypeRef& var_type, const ast::Value* var_default,
                      const TypeRef& location, const ast::Value* location_default) {
    // With no defaults, Int at an Int! position is refused. With "= 5" it passes, as Int is then
    // compared with location.of, the Int inside the Int!. A variable default of null does not
    // count, since it could not fill the position.
    if (location.IsNonNull() && !var_type.IsNonNull()) {
      bool var_has_default = var_default && var_default->kind != ast::Value::Kind::kNull;
      if (!var_has_default && !location_default) return false;
      return IsTypeSubTypeOf(var_type, *location.of);
    }
    return IsTypeSubTypeOf(var_type, location);
  }

  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> VariablesInAllowedPosition(Context& c) {
  return std::make_unique<Rule>(c);
}

}  // namespace qv::graphql::validation
