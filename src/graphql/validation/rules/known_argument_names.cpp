/*
 * Reports arguments that a known directive or field does not declare, with similarly spelled
 * declared names as a hint. A directive's arguments are checked together when the directive is
 * entered, a field's one by one as each argument is entered. Both paths read what the context has
 * resolved by then.
 */
#include <fmt/format.h>

#include "graphql/suggestions.h"
#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.4.1 Argument Names.
namespace qv::graphql::validation {
namespace {

std::vector<std::string> Names(const std::vector<InputValue>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a.name);
  return out;
}

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterDirective(const ast::Directive& d, const char*) override {
    const DirectiveDefinition* def = c_.Directive();
    if (!def) return;
    for (const auto& a : d.arguments) {
      if (def->Argument(a.name.value)) continue;
      c_.Report(
          fmt::format("Unknown argument \"{}\" on directive \"@{}\".{}", a.name.value, d.name.value,
                      DidYouMean(SuggestionList(a.name.value, Names(def->arguments)))),
          {a.loc});
    }
  }
  void EnterArgument(const ast::Argument& a) override {
    // A resolved argument is a known one. Those of a resolved directive were handled in
    // EnterDirective; without this test a bad one could be reported again, against the enclosing
    // field.
    if (c_.Argument() || c_.Directive()) return;
    const Field* field = c_.FieldDef();
    const NamedType* parent = c_.ParentType();
    if (!field || !parent) return;
    c_.Report(
        fmt::format("Unknown argument \"{}\" on field \"{}.{}\".{}", a.name.value, parent->name,
                    field->name, DidYouMean(SuggestionList(a.name.value, Names(field->arguments)))),
        {a.loc});
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> KnownArgumentNames(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
