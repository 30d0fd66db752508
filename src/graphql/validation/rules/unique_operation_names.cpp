/*
 * Remembers the first location of each operation name for the length of the walk, and reports
 * later operations that reuse it.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.2.1.1 Operation Name Uniqueness.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterOperation(const ast::OperationDefinition& op) override {
    // Anonymous operations have no name to compare and are not recorded.
    if (!op.name) return;
    auto [it, fresh] = seen_.emplace(op.name->value, op.name->loc);
    if (!fresh) {
      c_.Report(fmt::format("There can be only one operation named \"{}\".", op.name->value),
                {it->second, op.name->loc});
    }
  }

 private:
  Context& c_;
  // Must outlive a single EnterOperation call, since each call sees one operation only.
  StringMap<ast::Location> seen_;
};

}  // namespace

std::unique_ptr<Visitor> UniqueOperationNames(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
