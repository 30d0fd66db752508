/*
 * Reports a type name that the schema lacks, with similarly spelled type names as a hint.
 */
#include <fmt/format.h>

#include <algorithm>

#include "graphql/suggestions.h"
#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.5.1.2 Fragment Spread Type Existence (and the types of variables).
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterNamedType(const ast::Name& name) override {
    if (c_.schema().Type(name.value)) return;
    // Gathered only after a failed lookup, so a known name costs no walk over the types.
    // Candidates are not filtered by kind, so a hint may name a type that does not fit the place.
    std::vector<std::string> names;
    for (const auto* t : c_.schema().Types()) names.push_back(t->name);
    c_.Report(fmt::format("Unknown type \"{}\".{}", name.value,
                          DidYouMean(SuggestionList(name.value, names))),
              {name.loc});
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> KnownTypeNames(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
