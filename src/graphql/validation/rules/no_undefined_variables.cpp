/*
 * Compares the variables an operation declares with the usages the context returns for it, and
 * reports those whose name was not declared. The work waits until the operation is left and starts
 * afresh for each operation, so a declaration in one never covers another.
 */
#include <fmt/format.h>

#include <unordered_set>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.8.3 All Variable Uses Defined.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void LeaveOperation(const ast::OperationDefinition& op) override {
    std::unordered_set<std::string_view> defined;
    for (const auto& v : op.variables) defined.insert(v.variable.value);
    for (const auto& usage : c_.RecursiveVariableUsages(op)) {
      const std::string& name = usage.node->text;
      if (defined.count(name)) continue;
      // Each undeclared usage gets its own error, so two uses of $id give two. The use comes first
      // in the locations, then the operation that should have declared it.
      c_.Report(op.name ? fmt::format("Variable \"${}\" is not defined by operation \"{}\".", name,
                                      op.name->value)
                        : fmt::format("Variable \"${}\" is not defined.", name),
                {usage.node->loc, op.loc});
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> NoUndefinedVariables(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
