#include <map>
#include <unordered_set>

#include "graphql/validation/rules/rules.h"

// Not a rule of the GraphQL specification: the reference implementation's guard against
// introspection queries that nest its list fields (fields, interfaces, possibleTypes,
// inputFields) three deep, whose answers grow exponentially with the schema.
namespace qv::graphql::validation {
namespace {

constexpr int kMaxListsDepth = 3;

bool IsIntrospectionList(std::string_view name) {
  return name == "fields" || name == "interfaces" || name == "possibleTypes" ||
         name == "inputFields";
}

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}

  void EnterField(const ast::Selection& f) override {
    // Below a reported field nothing more is reported, as the reference skips that subtree.
    if (reported_) {
      ++reported_;
      return;
    }
    if (f.name.value != "__schema" && f.name.value != "__type") return;
    if (!TooDeep(f.selection_set, 0)) return;
    c_.Report("Maximum introspection depth exceeded", {f.loc});
    reported_ = 1;
  }
  void LeaveField(const ast::Selection&) override {
    if (reported_) --reported_;
  }

 private:
  bool TooDeep(const ast::SelectionSet& set, int depth) {
    for (const auto& sel : set.selections) {
      switch (sel.kind) {
        case ast::Selection::Kind::kField: {
          int d = depth + (IsIntrospectionList(sel.name.value) ? 1 : 0);
          if (d >= kMaxListsDepth || TooDeep(sel.selection_set, d)) return true;
          break;
        }
        case ast::Selection::Kind::kInlineFragment:
          if (TooDeep(sel.selection_set, depth)) return true;
          break;
        case ast::Selection::Kind::kFragmentSpread:
          if (SpreadTooDeep(sel.name.value, depth)) return true;
          break;
      }
    }
    return false;
  }

  // A fragment's answer depends only on the depth it is entered at, so each is worked out once
  // per depth however many times it is spread. Cycles are another rule's error.
  bool SpreadTooDeep(const std::string& name, int depth) {
    const ast::FragmentDefinition* fragment = c_.Fragment(name);
    if (!fragment || entered_.contains(name)) return false;
    auto key = std::make_pair(fragment, depth);
    if (auto it = known_.find(key); it != known_.end()) return it->second;
    entered_.insert(name);
    bool deep = TooDeep(fragment->selection_set, depth);
    entered_.erase(name);
    known_.emplace(key, deep);
    return deep;
  }

  Context& c_;
  int reported_ = 0;  // depth of fields below the reported one, plus one
  std::unordered_set<std::string> entered_;
  std::map<std::pair<const ast::FragmentDefinition*, int>, bool> known_;
};

}  // namespace

std::unique_ptr<Visitor> MaxIntrospectionDepth(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
