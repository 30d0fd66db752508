/*
 * Checks, on leaving a field or directive, that each argument its definition requires was written.
 * Both handlers walk the definition rather than the arguments given, so unknown arguments play no
 * part.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.4.2.1 Required Arguments.
namespace qv::graphql::validation {
namespace {

// Looks at the name only: an argument written as null counts as given here.
bool Given(const std::vector<ast::Argument>& args, const std::string& name) {
  return std::any_of(args.begin(), args.end(),
                     [&](const ast::Argument& a) { return a.name.value == name; });
}

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void LeaveField(const ast::Selection& f) override {
    const Field* def = c_.FieldDef();
    if (!def) return;
    for (const auto& a : def->arguments) {
      // Required means non-null without a default: for Int! an omission is reported, for Int or
      // for Int! with a default it is not. Each omitted argument gets its own error.
      if (a.type.IsNonNull() && !a.default_value && !Given(f.arguments, a.name)) {
        c_.Report(
            fmt::format(
                "Field \"{}\" argument \"{}\" of type \"{}\" is required, but it was not provided.",
                def->name, a.name, a.type.ToString()),
            {f.loc});
      }
    }
  }
  void LeaveDirective(const ast::Directive& d) override {
    const DirectiveDefinition* def = c_.Directive();
    // An unknown directive has no definition to check against.
    if (!def) return;
    for (const auto& a : def->arguments) {
      if (a.type.IsNonNull() && !a.default_value && !Given(d.arguments, a.name)) {
        c_.Report(fmt::format("Directive \"@{}\" argument \"{}\" of type \"{}\" is required, but "
                              "it was not provided.",
                              def->name, a.name, a.type.ToString()),
                  {d.loc});
      }
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> ProvidedRequiredArguments(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
