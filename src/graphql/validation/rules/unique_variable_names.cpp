/*
 * Groups an operation's variable declarations by name and reports the names declared more than
 * once. Groups are rebuilt per operation, so two operations may declare the same variable.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.8.1 Variable Uniqueness.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterOperation(const ast::OperationDefinition& op) override {
    std::vector<std::pair<std::string_view, std::vector<ast::Location>>> groups;
    for (const auto& v : op.variables) {
      // The linear search keeps groups in declaration order, which makes the order of errors
      // predictable.
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == v.variable.value; });
      if (it == groups.end()) {
        groups.push_back({v.variable.value, {v.variable.loc}});
      } else {
        it->second.push_back(v.variable.loc);
      }
    }
    for (const auto& [name, locs] : groups) {
      // All declarations of a name share one error: declaring $id three times gives one error with
      // three locations.
      if (locs.size() > 1)
        c_.Report(fmt::format("There can be only one variable named \"${}\".", name), locs);
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> UniqueVariableNames(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
