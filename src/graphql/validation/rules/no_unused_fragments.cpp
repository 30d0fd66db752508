/*
 * Works in two passes once the document has been walked: it first gathers the names of fragments
 * reached from operations, then reports the definitions whose name was not reached.
 */
#include <fmt/format.h>

#include <unordered_set>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.5.1.4 Fragments Must Be Used.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void LeaveDocument(const ast::Document& doc) override {
    std::unordered_set<std::string_view> used;
    for (const auto& def : doc.definitions) {
      if (const auto* op = std::get_if<ast::OperationDefinition>(&def)) {
        // Only operations add names. If A spreads B and no operation reaches A, both are reported,
        // since a spread inside an unused fragment counts for nothing.
        for (const auto* f : c_.RecursivelyReferencedFragments(*op)) used.insert(f->name.value);
      }
    }
    for (const auto& def : doc.definitions) {
      const auto* f = std::get_if<ast::FragmentDefinition>(&def);
      if (f && !used.count(f->name.value))
        c_.Report(fmt::format("Fragment \"{}\" is never used.", f->name.value), {f->loc});
    }
  }

 private:
  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> NoUnusedFragments(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
