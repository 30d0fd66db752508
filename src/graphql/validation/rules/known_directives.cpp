/*
 * Looks up each directive in the schema and reports it at most once: as unknown or, when it is
 * defined, as standing where its definition does not allow it.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.7.1 Directives Are Defined, 5.7.2 Directives Are In Valid Locations.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterDirective(const ast::Directive& d, const char* location) override {
    const DirectiveDefinition* def = c_.schema().Directive(d.name.value);
    if (!def) {
      c_.Report(fmt::format("Unknown directive \"@{}\".", d.name.value), {d.loc});
    } else if (!def->AllowedAt(location)) {
      c_.Report(fmt::format("Directive \"@{}\" may not be used on {}.", d.name.value, location),
                {d.loc});
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> KnownDirectives(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
