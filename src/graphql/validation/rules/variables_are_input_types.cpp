/*
 * Reports a variable definition whose declared type resolves but is not an input type, quoting the
 * type as written in the document. When TypeFromAst gives null there is no type to judge, so the
 * definition is passed over here.
 */
#include <fmt/format.h>

#include "graphql/language/printer.h"
#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.8.2 Variables Are Input Types.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterVariableDefinition(const ast::VariableDefinition& v) override {
    const TypeRef* t = c_.TypeFromAst(*v.type);
    if (t && !t->Named().IsInput()) {
      c_.Report(fmt::format("Variable \"${}\" cannot be non-input type \"{}\".", v.variable.value,
                            Print(*v.type)),
                {v.type->loc});
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> VariablesAreInputTypes(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
