/*
 * Reports a fragment whose type can have no object in common with the type it is spread on. Inline
 * fragments take their type from the context, while named spreads look it up through the
 * fragment's definition; both then make the same test.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.5.2.3 Fragment spread is possible.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterInlineFragment(const ast::Selection& s) override {
    const TypeRef* t = c_.Type();
    const NamedType* frag = t ? &t->Named() : nullptr;
    const NamedType* parent = c_.ParentType();
    // Unresolved types and types that are not composite are passed over, because overlap has no
    // meaning for them.
    if (frag && parent && frag->IsComposite() && parent->IsComposite() &&
        !DoTypesOverlap(frag, parent)) {
      c_.Report(fmt::format("Fragment cannot be spread here as objects of type \"{}\" can never be "
                            "of type \"{}\".",
                            parent->name, frag->name),
                {s.loc});
    }
  }
  void EnterFragmentSpread(const ast::Selection& s) override {
    const auto* def = c_.Fragment(s.name.value);
    // An unknown fragment leaves this null and so gives no error from this rule.
    const NamedType* frag = def ? c_.schema().Type(def->type_condition.value) : nullptr;
    const NamedType* parent = c_.ParentType();
    if (frag && parent && frag->IsComposite() && parent->IsComposite() &&
        !DoTypesOverlap(frag, parent)) {
      c_.Report(fmt::format("Fragment \"{}\" cannot be spread here as objects of type \"{}\" can "
                            "never be of type \"{}\".",
                            s.name.value, parent->name, frag->name),
                {s.loc});
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> PossibleFragmentSpreads(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
