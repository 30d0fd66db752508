/*
 * Looks up the type condition of each inline or named fragment and reports it when the type exists
 * but is not composite, that is, not an object, interface or union.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.5.1.3 Fragments On Composite Types.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterInlineFragment(const ast::Selection& s) override {
    // Without a condition there is no type name to check.
    if (!s.type_condition) return;
    const NamedType* t = c_.schema().Type(s.type_condition->value);
    // A name the schema lacks gives null and is passed over, here and for named fragments: only
    // the kind of a known type is judged.
    if (t && !t->IsComposite()) {
      c_.Report(fmt::format("Fragment cannot condition on non composite type \"{}\".", t->name),
                {s.type_condition->loc});
    }
  }
  void EnterFragment(const ast::FragmentDefinition& f) override {
    const NamedType* t = c_.schema().Type(f.type_condition.value);
    if (t && !t->IsComposite()) {
      c_.Report(fmt::format("Fragment \"{}\" cannot condition on non composite type \"{}\".",
                            f.name.value, t->name),
                {f.type_condition.loc});
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> FragmentsOnCompositeTypes(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
