/*
 * Reports a fragment spread whose name the context cannot resolve to a fragment definition; the
 * error points at the name rather than at the whole spread.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.5.2.1 Fragment spread target defined.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterFragmentSpread(const ast::Selection& s) override {
    if (!c_.Fragment(s.name.value))
      c_.Report(fmt::format("Unknown fragment \"{}\".", s.name.value), {s.name.loc});
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> KnownFragmentNames(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
