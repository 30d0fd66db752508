/*
 * Checks that a subscription yields a single top-level field and that it is not an introspection
 * field. Collect flattens the root selection through fragments into groups by response key, and
 * EnterOperation then judges the groups. Other operations are ignored, as are subscriptions when
 * the schema has no subscription type.
 */
#include <fmt/format.h>

#include <unordered_set>

#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.2.3.1 Single Root Field.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterOperation(const ast::OperationDefinition& op) override {
    if (op.operation != ast::OperationType::kSubscription) return;
    const NamedType* root = c_.schema().SubscriptionType();
    if (!root) return;
    // Fields grouped by response key, as execution would collect them (no variables known).
    std::vector<std::pair<std::string, std::vector<const ast::Selection*>>> groups;
    std::unordered_set<std::string_view> visited;
    Collect(*root, op.selection_set, groups, visited);
    std::string who =
        op.name ? fmt::format("Subscription \"{}\"", op.name->value) : "Anonymous Subscription";
    if (groups.size() > 1) {
      std::vector<ast::Location> extra;
      // The first group is taken as the permitted field, so only the fields of later groups are
      // located. The same field written twice under one key forms one group and passes.
      for (std::size_t i = 1; i < groups.size(); ++i) {
        for (const auto* f : groups[i].second) extra.push_back(f->loc);
      }
      c_.Report(who + " must select only one top level field.", extra);
    }
    for (const auto& [key, fields] : groups) {
      // Tests the field's real name, not its alias, so "x: __typename" is caught. A group is
      // created with its first field, so index 0 exists.
      if (fields[0]->name.value.starts_with("__")) {
        std::vector<ast::Location> locs;
        for (const auto* f : fields) locs.push_back(f->loc);
        c_.Report(who + " must not select an introspection top level field.", locs);
      }
    }
  }

 private:
  // Groups keep the order in which their keys first appear. The type stays the root type through
  // all fragments, since a fragment is entered only if it applies to that type.
  void Collect(const NamedType& type, const ast::SelectionSet& set,
               std::vector<std::pair<std::string, std::vector<const ast::Selection*>>>& groups,
               std::unordered_set<std::string_view>& visited) {
    for (const auto& sel : set.selections) {
      if (Skipped(sel.directives)) continue;
      if (sel.kind == ast::Selection::Kind::kField) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == sel.ResponseKey(); });
        if (it == groups.end()) {
          groups.push_back({sel.ResponseKey(), {&sel}});
        } else {
          it->second.push_back(&sel);
        }
      } else if (sel.kind == ast::Selection::Kind::kInlineFragment) {
        if (sel.type_condition && !Applies(type, sel.type_condition->value)) continue;
        Collect(type, sel.selection_set, groups, visited);
      } else {
        // Inserted before the fragment is looked up or entered, which ends cycles and keeps
        // repeated spreads from adding their fields twice. Skipped spreads do not get this far, so
        // a later unskipped spread of the same fragment still counts.
        if (!visited.insert(sel.name.value).second) continue;
        const auto* f = c_.Fragment(sel.name.value);
        if (!f || !Applies(type, f->type_condition.value)) continue;
        Collect(type, f->selection_set, groups, visited);
      }
    }
  }
  bool Applies(const NamedType& type, std::string_view condition) {
    const NamedType* t = c_.schema().Type(condition);
    // A condition naming an unknown type never applies.
    return t && t->IsPossibleType(&type);
  }
  // Decides on literal booleans alone: @skip(if: true) and @include(if: false) drop the selection,
  // while a variable leaves it in, as its value is not known here. One such directive is enough.
  static bool Skipped(const std::vector<ast::Directive>& ds) {
    for (const auto& d : ds) {
      for (const auto& a : d.arguments) {
        if (a.name.value != "if" || a.value.kind != ast::Value::Kind::kBoolean) continue;
        if (d.name.value == "skip" && a.value.boolean) return true;
        if (d.name.value == "include" && !a.value.boolean) return true;
      }
    }
    return false;
  }

  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> SingleFieldSubscriptions(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
