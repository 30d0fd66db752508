/*
 * Reports each unnamed operation in a document that holds more than one operation. The count is
 * taken on entering the document, so that must happen before the first operation is entered.
 */
#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.2.2.1 Lone Anonymous Operation.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterDocument(const ast::Document& doc) override {
    for (const auto& def : doc.definitions)
      operations_ += std::holds_alternative<ast::OperationDefinition>(def);
  }
  void EnterOperation(const ast::OperationDefinition& op) override {
    if (!op.name && operations_ > 1)
      c_.Report("This anonymous operation must be the only defined operation.", {op.loc});
  }

 private:
  Context& c_;
  // Adds up and is not reset, so one rule object serves one document.
  int operations_ = 0;
};

}  // namespace

std::unique_ptr<Visitor> LoneAnonymousOperation(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
