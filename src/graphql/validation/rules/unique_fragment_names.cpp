/*
 * Remembers the first location of each fragment name as definitions are entered, and reports every
 * later definition with the same name together with that first one.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.5.1.1 Fragment Name Uniqueness.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterFragment(const ast::FragmentDefinition& f) override {
    auto [it, fresh] = seen_.emplace(f.name.value, f.name.loc);
    if (!fresh)
      c_.Report(fmt::format("There can be only one fragment named \"{}\".", f.name.value),
                {it->second, f.name.loc});
  }

 private:
  Context& c_;
  // A member rather than a local, because duplicates are found across separate EnterFragment
  // calls.
  StringMap<ast::Location> seen_;
};

}  // namespace

std::unique_ptr<Visitor> UniqueFragmentNames(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
