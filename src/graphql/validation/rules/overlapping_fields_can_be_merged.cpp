#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.3.2 Field Selection Merging.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> OverlappingFieldsCanBeMerged(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
