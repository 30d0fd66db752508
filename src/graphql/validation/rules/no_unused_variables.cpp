/*
 * Works in the opposite direction to the undefined-variable rule: it gathers the names an
 * operation uses, as returned by the context, then reports each declaration whose name is not
 * among them.
 */
#include <fmt/format.h>

#include <unordered_set>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.8.4 All Variables Used.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void LeaveOperation(const ast::OperationDefinition& op) override {
    std::unordered_set<std::string_view> used;
    for (const auto& usage : c_.RecursiveVariableUsages(op)) used.insert(usage.node->text);
    // Walking the declarations rather than a set of names keeps errors in declaration order, and a
    // name declared twice but unused is reported twice, each at its own location.
    for (const auto& v : op.variables) {
      if (used.count(v.variable.value)) continue;
      c_.Report(op.name ? fmt::format("Variable \"${}\" is never used in operation \"{}\".",
                                      v.variable.value, op.name->value)
                        : fmt::format("Variable \"${}\" is never used.", v.variable.value),
                {v.loc});
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> NoUnusedVariables(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
