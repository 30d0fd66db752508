/*
 * Has repeated variable names reported, one operation at a time: EnterOperation gathers pointers
 * to the names that a single operation declares and hands them to ReportRepeated with the error's
 * wording, so two operations may declare the same name.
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
    std::vector<const ast::Name*> names;
    for (const auto& v : op.variables) names.push_back(&v.variable);
    c_.ReportRepeated(names, [](std::string_view name) {
      return fmt::format("There can be only one variable named \"${}\".", name);
    });
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> UniqueVariableNames(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
