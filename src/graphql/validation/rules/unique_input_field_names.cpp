/*
 * Looks for repeated field names within one input object literal and reports each repeat along
 * with the first occurrence. Other kinds of value are ignored.
 */
#include <fmt/format.h>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.6.3 Input Object Field Uniqueness.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterValue(const ast::Value& v) override {
    if (v.kind != ast::Value::Kind::kObject) return;
    // Fresh for each object, so in {a: {a: 1}} the inner name does not clash with the outer.
    StringMap<ast::Location> seen;
    for (const auto& f : v.fields) {
      auto [it, fresh] = seen.emplace(f.name.value, f.name.loc);
      if (!fresh) {
        c_.Report(fmt::format("There can be only one input field named \"{}\".", f.name.value),
                  {it->second, f.name.loc});
      }
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> UniqueInputFieldNames(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
