/*
 * Reports, on entering the document, each top-level definition that is neither an operation nor a
 * fragment, since only those two can be executed.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.1.1 Executable Definitions.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterDocument(const ast::Document& doc) override {
    for (const auto& def : doc.definitions) {
      if (std::holds_alternative<ast::OperationDefinition>(def) ||
          std::holds_alternative<ast::FragmentDefinition>(def)) {
        continue;
      }
      // The default stays for a definition that is neither a type nor a directive, and is printed
      // without quotes. A type named Dog gives: The "Dog" definition is not executable.
      std::string name = "schema";
      if (const auto* t = std::get_if<ast::TypeDefinition>(&def))
        name = "\"" + t->name.value + "\"";
      if (const auto* d = std::get_if<ast::DirectiveDefinition>(&def))
        name = "\"" + d->name.value + "\"";
      c_.Report(fmt::format("The {} definition is not executable.", name),
                {ast::DefinitionLocation(def)});
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> ExecutableDefinitions(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
