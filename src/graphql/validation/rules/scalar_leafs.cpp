/*
 * Checks on entering a field that its selection fits its type: leaf types must have no
 * sub-selection, and other types must have one. A field whose type is unknown is skipped.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.3.3 Leaf Field Selections.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterField(const ast::Selection& f) override {
    const TypeRef* t = c_.Type();
    if (!t) return;
    // The test is on the innermost type, so a list of scalars is a leaf too; the messages still
    // print the full type.
    const NamedType& named = t->Named();
    if (named.IsLeaf()) {
      if (!f.selection_set.empty()) {
        c_.Report(fmt::format(
                      "Field \"{}\" must not have a selection since type \"{}\" has no subfields.",
                      f.name.value, t->ToString()),
                  {f.selection_set.loc});
      }
    } else if (f.selection_set.empty()) {
      // Doubled braces print as single ones and {0} is used twice, so for user the hint reads
      // "user { ... }".
      c_.Report(fmt::format("Field \"{0}\" of type \"{1}\" must have a selection of subfields. Did "
                            "you mean \"{0} {{ ... }}\"?",
                            f.name.value, t->ToString()),
                {f.loc});
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> ScalarLeafs(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
