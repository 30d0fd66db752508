#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "graphql/language/printer.h"
#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.3.2 Field Selection Merging. Follows the reference's algorithm,
// with its caches of collected fields per selection set and of compared fragment pairs.
namespace qv::graphql::validation {
namespace {

struct FieldEntry {
  const NamedType* parent;
  const ast::Selection* node;
  const Field* def;
};
// Response name → fields, in first-seen order.
using FieldMap = std::vector<std::pair<std::string_view, std::vector<FieldEntry>>>;
using Collected = std::pair<FieldMap, std::vector<std::string>>;

// A reason is a text, or the list of sub-field conflicts that caused it.
struct Reason {
  std::string text;
  std::vector<std::pair<std::string, Reason>> subreasons;
};
struct Conflict {
  std::string response_name;
  Reason reason;
  std::vector<const ast::Selection*> fields1, fields2;
};

std::string ReasonMessage(const Reason& r) {
  if (r.subreasons.empty()) return r.text;
  std::string out;
  for (const auto& [name, sub] : r.subreasons) {
    if (!out.empty()) out += " and ";
    out += fmt::format("subfields \"{}\" conflict because {}", name, ReasonMessage(sub));
  }
  return out;
}

ast::Value Sorted(const ast::Value& v) {
  ast::Value out = v;
  if (v.kind == ast::Value::Kind::kObject) {
    for (auto& f : out.fields) f.value = Sorted(f.value);
    std::stable_sort(out.fields.begin(), out.fields.end(),
                     [](const auto& a, const auto& b) { return a.name.value < b.name.value; });
  } else if (v.kind == ast::Value::Kind::kList) {
    for (auto& x : out.list) x = Sorted(x);
  }
  return out;
}

bool SameArguments(const ast::Selection& a, const ast::Selection& b) {
  if (a.arguments.size() != b.arguments.size()) return false;
  for (const auto& arg1 : a.arguments) {
    auto it = std::find_if(b.arguments.begin(), b.arguments.end(),
                           [&](const ast::Argument& x) { return x.name.value == arg1.name.value; });
    if (it == b.arguments.end() || Print(Sorted(arg1.value)) != Print(Sorted(it->value))) return false;
  }
  return true;
}

bool DoTypesConflict(const TypeRef& a, const TypeRef& b) {
  if (a.IsList()) return b.IsList() ? DoTypesConflict(*a.of, *b.of) : true;
  if (b.IsList()) return true;
  if (a.IsNonNull()) return b.IsNonNull() ? DoTypesConflict(*a.of, *b.of) : true;
  if (b.IsNonNull()) return true;
  if (a.named->IsLeaf() || b.named->IsLeaf()) return a.named != b.named;
  return false;
}

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}

  void EnterSelectionSet(const ast::SelectionSet& set) override {
    std::vector<Conflict> conflicts;
    const auto& [fields, fragments] = FieldsAndFragmentNames(c_.ParentType(), set);
    CollectWithin(conflicts, fields);
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      BetweenFieldsAndFragment(conflicts, false, fields, fragments[i]);
      for (std::size_t j = i + 1; j < fragments.size(); ++j) BetweenFragments(conflicts, false, fragments[i], fragments[j]);
    }
    for (const auto& conflict : conflicts) {
      std::vector<ast::Location> locs;
      for (const auto* f : conflict.fields1) locs.push_back(f->loc);
      for (const auto* f : conflict.fields2) locs.push_back(f->loc);
      c_.Report(fmt::format("Fields \"{}\" conflict because {}. Use different aliases on the fields to fetch both if this "
                            "was intentional.",
                            conflict.response_name, ReasonMessage(conflict.reason)),
                locs);
    }
  }

 private:
  const Collected& FieldsAndFragmentNames(const NamedType* parent, const ast::SelectionSet& set) {
    auto it = cache_.find(&set);
    if (it != cache_.end()) return it->second;
    Collected result;
    Collect(parent, set, result.first, result.second);
    return cache_.emplace(&set, std::move(result)).first->second;
  }

  const Collected* ReferencedFieldsAndFragmentNames(const ast::FragmentDefinition& f) {
    return &FieldsAndFragmentNames(c_.schema().Type(f.type_condition.value), f.selection_set);
  }

  void Collect(const NamedType* parent, const ast::SelectionSet& set, FieldMap& fields, std::vector<std::string>& fragments) {
    for (const auto& sel : set.selections) {
      switch (sel.kind) {
        case ast::Selection::Kind::kField: {
          const Field* def = nullptr;
          if (parent && (parent->kind == TypeKind::kObject || parent->kind == TypeKind::kInterface)) {
            def = parent->FieldNamed(sel.name.value);
          }
          std::string_view key = sel.ResponseKey();
          auto entry = std::find_if(fields.begin(), fields.end(), [&](const auto& e) { return e.first == key; });
          if (entry == fields.end()) {
            fields.push_back({key, {}});
            entry = fields.end() - 1;
          }
          entry->second.push_back({parent, &sel, def});
          break;
        }
        case ast::Selection::Kind::kFragmentSpread:
          if (std::find(fragments.begin(), fragments.end(), sel.name.value) == fragments.end()) {
            fragments.push_back(sel.name.value);
          }
          break;
        case ast::Selection::Kind::kInlineFragment:
          Collect(sel.type_condition ? c_.schema().Type(sel.type_condition->value) : parent, sel.selection_set, fields,
                  fragments);
          break;
      }
    }
  }

  void CollectWithin(std::vector<Conflict>& conflicts, const FieldMap& fields) {
    for (const auto& [name, entries] : fields) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
          if (auto c = FindConflict(false, name, entries[i], entries[j])) conflicts.push_back(std::move(*c));
        }
      }
    }
  }

  void CollectBetween(std::vector<Conflict>& conflicts, bool exclusive, const FieldMap& a, const FieldMap& b) {
    for (const auto& [name, entries1] : a) {
      auto other = std::find_if(b.begin(), b.end(), [&](const auto& e) { return e.first == name; });
      if (other == b.end()) continue;
      for (const auto& f1 : entries1) {
        for (const auto& f2 : other->second) {
          if (auto c = FindConflict(exclusive, name, f1, f2)) conflicts.push_back(std::move(*c));
        }
      }
    }
  }

  void BetweenFieldsAndFragment(std::vector<Conflict>& conflicts, bool exclusive, const FieldMap& fields,
                                const std::string& fragment_name) {
    const auto* fragment = c_.Fragment(fragment_name);
    if (!fragment) return;
    const Collected* referenced = ReferencedFieldsAndFragmentNames(*fragment);
    if (&fields == &referenced->first) return;
    CollectBetween(conflicts, exclusive, fields, referenced->first);
    for (const auto& name : referenced->second) {
      if (Compared(name, fragment_name, exclusive)) continue;
      MarkCompared(name, fragment_name, exclusive);
      BetweenFieldsAndFragment(conflicts, exclusive, fields, name);
    }
  }

  void BetweenFragments(std::vector<Conflict>& conflicts, bool exclusive, const std::string& name1,
                        const std::string& name2) {
    if (name1 == name2 || Compared(name1, name2, exclusive)) return;
    MarkCompared(name1, name2, exclusive);
    const auto* f1 = c_.Fragment(name1);
    const auto* f2 = c_.Fragment(name2);
    if (!f1 || !f2) return;
    const Collected* c1 = ReferencedFieldsAndFragmentNames(*f1);
    const Collected* c2 = ReferencedFieldsAndFragmentNames(*f2);
    CollectBetween(conflicts, exclusive, c1->first, c2->first);
    for (const auto& n2 : c2->second) BetweenFragments(conflicts, exclusive, name1, n2);
    for (const auto& n1 : c1->second) BetweenFragments(conflicts, exclusive, n1, name2);
  }

  std::vector<Conflict> BetweenSubSelectionSets(bool exclusive, const NamedType* p1, const ast::SelectionSet& s1,
                                                const NamedType* p2, const ast::SelectionSet& s2) {
    std::vector<Conflict> conflicts;
    const Collected& c1 = FieldsAndFragmentNames(p1, s1);
    const Collected& c2 = FieldsAndFragmentNames(p2, s2);
    CollectBetween(conflicts, exclusive, c1.first, c2.first);
    for (const auto& n2 : c2.second) BetweenFieldsAndFragment(conflicts, exclusive, c1.first, n2);
    for (const auto& n1 : c1.second) BetweenFieldsAndFragment(conflicts, exclusive, c2.first, n1);
    for (const auto& n1 : c1.second) {
      for (const auto& n2 : c2.second) BetweenFragments(conflicts, exclusive, n1, n2);
    }
    return conflicts;
  }

  std::optional<Conflict> FindConflict(bool parents_exclusive, std::string_view name, const FieldEntry& f1,
                                       const FieldEntry& f2) {
    bool exclusive = parents_exclusive || (f1.parent != f2.parent && f1.parent && f2.parent &&
                                           f1.parent->kind == TypeKind::kObject && f2.parent->kind == TypeKind::kObject);
    auto conflict = [&](std::string reason) {
      return Conflict{std::string(name), Reason{std::move(reason), {}}, {f1.node}, {f2.node}};
    };
    if (!exclusive) {
      if (f1.node->name.value != f2.node->name.value) {
        return conflict(fmt::format("\"{}\" and \"{}\" are different fields", f1.node->name.value, f2.node->name.value));
      }
      if (!SameArguments(*f1.node, *f2.node)) return conflict("they have differing arguments");
    }
    const TypeRef* t1 = f1.def ? &f1.def->type : nullptr;
    const TypeRef* t2 = f2.def ? &f2.def->type : nullptr;
    if (t1 && t2 && DoTypesConflict(*t1, *t2)) {
      return conflict(fmt::format("they return conflicting types \"{}\" and \"{}\"", t1->ToString(), t2->ToString()));
    }
    if (!f1.node->selection_set.empty() && !f2.node->selection_set.empty()) {
      auto subs = BetweenSubSelectionSets(exclusive, t1 ? &t1->Named() : nullptr, f1.node->selection_set,
                                          t2 ? &t2->Named() : nullptr, f2.node->selection_set);
      if (subs.empty()) return std::nullopt;
      Conflict c{std::string(name), {}, {f1.node}, {f2.node}};
      for (auto& s : subs) {
        c.reason.subreasons.emplace_back(s.response_name, std::move(s.reason));
        c.fields1.insert(c.fields1.end(), s.fields1.begin(), s.fields1.end());
        c.fields2.insert(c.fields2.end(), s.fields2.begin(), s.fields2.end());
      }
      return c;
    }
    return std::nullopt;
  }

  // Pairs of fragments already compared; a pair compared as not mutually exclusive covers both.
  bool Compared(const std::string& a, const std::string& b, bool exclusive) const {
    auto it = compared_.find(a < b ? std::make_pair(a, b) : std::make_pair(b, a));
    if (it == compared_.end()) return false;
    return exclusive || it->second == exclusive;
  }
  void MarkCompared(const std::string& a, const std::string& b, bool exclusive) {
    compared_[a < b ? std::make_pair(a, b) : std::make_pair(b, a)] = exclusive;
  }

  Context& c_;
  std::unordered_map<const ast::SelectionSet*, Collected> cache_;
  std::map<std::pair<std::string, std::string>, bool> compared_;
};

}  // namespace

std::unique_ptr<Visitor> OverlappingFieldsCanBeMerged(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
