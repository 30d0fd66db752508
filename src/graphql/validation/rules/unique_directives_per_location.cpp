/*
 * Remembers where each non-repeatable directive first stands in one directive list and reports
 * every further use. The map is local, so the same directive may appear again elsewhere.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.7.3 Directives Are Unique Per Location.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterDirectives(const std::vector<ast::Directive>& ds) override {
    StringMap<ast::Location> seen;
    for (const auto& d : ds) {
      const DirectiveDefinition* def = c_.schema().Directive(d.name.value);
      // Unknown directives are passed over too, as nothing says whether they may repeat.
      if (!def || def->repeatable) continue;
      // emplace keeps the first location, so three uses give two errors, both pointing back to the
      // first.
      auto [it, fresh] = seen.emplace(d.name.value, d.loc);
      if (!fresh) {
        c_.Report(fmt::format("The directive \"@{}\" can only be used once at this location.",
                              d.name.value),
                  {it->second, d.loc});
      }
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> UniqueDirectivesPerLocation(Context& c) {
  return std::make_unique<Rule>(c);
}

}  // namespace qv::graphql::validation
