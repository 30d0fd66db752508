/*
 * Has repeated argument names reported, one argument list at a time: EnterArguments gathers
 * pointers to the names of a single list and hands them to ReportRepeated with the error's
 * wording, so equal names in separate lists do not clash.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.4.2 Argument Uniqueness.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterArguments(const std::vector<ast::Argument>& args) override {
    std::vector<const ast::Name*> names;
    for (const auto& a : args) names.push_back(&a.name);
    c_.ReportRepeated(names, [](std::string_view name) {
      return fmt::format("There can be only one argument named \"{}\".", name);
    });
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> UniqueArgumentNames(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
