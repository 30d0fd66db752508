#include "graphql/validation/rules/merge_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "graphql/execution/plan.h"
#include "graphql/language/printer.h"

namespace qv::graphql::validation {

const Field* DeclaredField(const NamedType* parent, std::string_view name) {
  if (!parent || (parent->kind != TypeKind::kObject && parent->kind != TypeKind::kInterface))
    return nullptr;
  return parent->FieldNamed(name);
}

std::string MergeReason::Message() const {
  if (subreasons.empty()) return text;
  std::string out;
  for (const auto& [name, sub] : subreasons) {
    if (!out.empty()) out += " and ";
    out += fmt::format("subfields \"{}\" conflict because {}", name, sub.Message());
  }
  return out;
}

namespace {

// Fields visited by one check; a document needing more is treated as holding a conflict, so
// that the pairwise rule decides within its own bound.
constexpr std::size_t kMaxMergeWork = 1'000'000;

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

struct Item {
  const ast::Selection* node;
  const NamedType* parent;
  const Field* def;
};
using Group = std::vector<Item>;
using SetRef = std::pair<const NamedType*, const ast::SelectionSet*>;

class Merger {
 public:
  explicit Merger(const Context& c) : c_(c) {}

  // Every selection set the pairwise rule would visit is checked, or one whose fields include
  // its fields with the same parents: a field's sub-selection is checked on its own, so a field
  // alone under its name needs no more; a fragment is checked where it is spread (its fields
  // are part of that set), and on its own only when no checked set reaches it.
  std::optional<MergeConflict> Run(const ast::Document& doc) {
    struct Pending {
      const NamedType* parent;
      const ast::SelectionSet* set;
      bool check;  // inline fragments and fragments are checked as part of the sets around them
    };
    std::vector<Pending> pending;
    std::vector<const ast::FragmentDefinition*> fragments;
    for (const auto& def : doc.definitions) {
      if (const auto* op = std::get_if<ast::OperationDefinition>(&def)) {
        pending.push_back({c_.schema().RootType(op->operation), &op->selection_set, true});
      } else if (const auto* f = std::get_if<ast::FragmentDefinition>(&def)) {
        pending.push_back({FragmentType(*f), &f->selection_set, false});
        fragments.push_back(f);
      }
    }
    std::unordered_set<const ast::FragmentDefinition*> covered;
    while (!pending.empty()) {
      Pending p = pending.back();
      pending.pop_back();
      if (p.check) {
        if (auto found = CheckSets({{p.parent, p.set}}, false, 0)) return found;
        Cover(*p.set, covered);
      }
      for (const auto& sel : p.set->selections) {
        if (sel.kind == ast::Selection::Kind::kField && !sel.selection_set.empty()) {
          const Field* def = c_.FieldOn(p.parent, sel.name.value);
          pending.push_back({def ? &def->type.Named() : nullptr, &sel.selection_set, true});
        } else if (sel.kind == ast::Selection::Kind::kInlineFragment) {
          pending.push_back(
              {sel.type_condition ? c_.schema().Type(sel.type_condition->value) : p.parent,
               &sel.selection_set, false});
        }
      }
    }
    for (const auto* f : fragments) {
      if (covered.contains(f)) continue;
      if (auto found = CheckSets({{FragmentType(*f), &f->selection_set}}, false, 0)) return found;
      covered.insert(f);
      Cover(f->selection_set, covered);
    }
    return std::nullopt;
  }

 private:
  const NamedType* FragmentType(const ast::FragmentDefinition& f) const {
    const NamedType* t = c_.schema().Type(f.type_condition.value);
    return t && t->IsComposite() ? t : nullptr;
  }

  // Calls `f` for each field and each fragment spread in `set` or its inline fragments.
  template <typename F>
  void SameLevel(const ast::SelectionSet& set, F f) const {
    std::vector<const ast::SelectionSet*> stack{&set};
    while (!stack.empty()) {
      const ast::SelectionSet* s = stack.back();
      stack.pop_back();
      for (const auto& sel : s->selections) {
        if (sel.kind == ast::Selection::Kind::kInlineFragment) {
          stack.push_back(&sel.selection_set);
        } else {
          f(sel);
        }
      }
    }
  }

  // What decides the fields of `sets`: their own field nodes and the fragments they spread.
  // Sets that agree on it hold the same fields, so one check serves them all.
  std::vector<const void*> Key(const std::vector<SetRef>& sets) const {
    std::vector<const void*> key;
    for (const auto& [parent, set] : sets) {
      SameLevel(*set, [&](const ast::Selection& sel) {
        if (sel.kind == ast::Selection::Kind::kField) {
          key.push_back(&sel);
        } else if (const ast::FragmentDefinition* f = c_.Fragment(sel.name.value)) {
          key.push_back(f);
        }
      });
    }
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    return key;
  }

  // Marks the fragments whose fields a check of `set` included.
  void Cover(const ast::SelectionSet& set,
             std::unordered_set<const ast::FragmentDefinition*>& covered) const {
    std::vector<const ast::SelectionSet*> pending{&set};
    while (!pending.empty()) {
      const ast::SelectionSet* s = pending.back();
      pending.pop_back();
      SameLevel(*s, [&](const ast::Selection& sel) {
        if (sel.kind != ast::Selection::Kind::kFragmentSpread) return;
        const ast::FragmentDefinition* f = c_.Fragment(sel.name.value);
        if (f && covered.insert(f).second) pending.push_back(&f->selection_set);
      });
    }
  }

  // The fields of `sets` grouped by response name, with every fragment they spread (once).
  std::vector<std::pair<std::string_view, Group>> Expand(const std::vector<SetRef>& sets) {
    std::vector<std::pair<std::string_view, Group>> groups;
    std::unordered_map<std::string_view, std::size_t> index;
    std::unordered_set<std::string_view> visited;
    struct Frame {
      const NamedType* parent;
      const ast::SelectionSet* set;
      std::size_t next;
    };
    std::vector<Frame> stack;
    for (auto it = sets.rbegin(); it != sets.rend(); ++it)
      stack.push_back({it->first, it->second, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.set->selections.size()) {
        stack.pop_back();
        continue;
      }
      const NamedType* parent = top.parent;
      const ast::Selection& sel = top.set->selections[top.next++];
      ++work_;
      switch (sel.kind) {
        case ast::Selection::Kind::kField: {
          auto [it, added] = index.emplace(sel.ResponseKey(), groups.size());
          if (added) groups.push_back({sel.ResponseKey(), {}});
          groups[it->second].second.push_back(
              {&sel, parent, DeclaredField(parent, sel.name.value)});
          break;
        }
        case ast::Selection::Kind::kInlineFragment:
          stack.push_back(
              {sel.type_condition ? c_.schema().Type(sel.type_condition->value) : parent,
               &sel.selection_set, 0});
          break;
        case ast::Selection::Kind::kFragmentSpread: {
          const ast::FragmentDefinition* f = c_.Fragment(sel.name.value);
          if (!f || !visited.insert(sel.name.value).second) break;
          stack.push_back({c_.schema().Type(f->type_condition.value), &f->selection_set, 0});
          break;
        }
      }
    }
    return groups;
  }

  // Every pair of fields drawn from `sets` (pairs of exclusive parents, when `exclusive`).
  // Beyond kMaxPlanDepth levels nothing is compared: such an operation is refused when planned.
  std::optional<MergeConflict> CheckSets(const std::vector<SetRef>& sets, bool exclusive,
                                         int depth) {
    if (depth > kMaxPlanDepth) return std::nullopt;
    std::vector<const void*> key = Key(sets);
    if (clean_[exclusive].contains(key) || (exclusive && clean_[false].contains(key)))
      return std::nullopt;
    for (auto& [name, group] : Expand(sets)) {
      if (auto c = CheckGroup(name, group, exclusive, depth)) return c;
    }
    clean_[exclusive].insert(std::move(key));
    return std::nullopt;
  }

  // Fields of one response name split by their parent: those of each object type, in first-seen
  // order, and those whose parent is not an object type.
  struct ByParent {
    std::vector<std::pair<const NamedType*, std::vector<const Item*>>> by_object;
    std::vector<const Item*> others;
  };

  static ByParent SplitByParent(const Group& items) {
    ByParent out;
    for (const auto& it : items) {
      if (!it.parent || it.parent->kind != TypeKind::kObject) {
        out.others.push_back(&it);
        continue;
      }
      auto group = std::find_if(out.by_object.begin(), out.by_object.end(),
                                [&](const auto& g) { return g.first == it.parent; });
      if (group == out.by_object.end()) group = out.by_object.insert(group, {it.parent, {}});
      group->second.push_back(&it);
    }
    return out;
  }

  static MergeConflict Conflict(std::string_view name, const Item& a, const Item& b,
                                std::string reason) {
    return MergeConflict{std::string(name), MergeReason{std::move(reason), {}}, {a.node}, {b.node}};
  }

  // Two fields that must be the same field with the same arguments.
  std::optional<MergeConflict> SameHead(std::string_view name, const Item& a, const Item& b) {
    if (&a == &b) return std::nullopt;
    if (a.node->name.value != b.node->name.value) {
      return Conflict(name, a, b,
                      fmt::format("\"{}\" and \"{}\" are different fields", a.node->name.value,
                                  b.node->name.value));
    }
    bool differ = a.node->arguments.empty() != b.node->arguments.empty() ||
                  (!a.node->arguments.empty() && ArgumentsKey(*a.node) != ArgumentsKey(*b.node));
    if (differ) return Conflict(name, a, b, "they have differing arguments");
    return std::nullopt;
  }

  // Fields of the same object type, or any field whose parent is not an object type, must be the
  // same field with the same arguments.
  std::optional<MergeConflict> CheckHeads(std::string_view name, const Group& items,
                                          const ByParent& parents) {
    if (!parents.others.empty()) {
      for (const auto& it : items) {
        if (auto c = SameHead(name, items[0], it)) return c;
      }
      return std::nullopt;
    }
    for (const auto& [parent, group] : parents.by_object) {
      for (const Item* it : group) {
        if (auto c = SameHead(name, *group[0], *it)) return c;
      }
    }
    return std::nullopt;
  }

  // Mergeable types are an equivalence, so each field is compared with the first one typed.
  static std::optional<MergeConflict> CheckTypes(std::string_view name, const Group& items) {
    const Item* typed = nullptr;
    for (const auto& it : items) {
      if (!it.def) continue;
      if (!typed) {
        typed = &it;
      } else if (DoTypesConflict(typed->def->type, it.def->type)) {
        return Conflict(name, *typed, it,
                        fmt::format("they return conflicting types \"{}\" and \"{}\"",
                                    typed->def->type.ToString(), it.def->type.ToString()));
      }
    }
    return std::nullopt;
  }

  static std::vector<SetRef> SetsOf(const std::vector<const Item*>& group) {
    std::vector<SetRef> sets;
    for (const Item* it : group) {
      if (!it->node->selection_set.empty())
        sets.push_back({it->def ? &it->def->type.Named() : nullptr, &it->node->selection_set});
    }
    return sets;
  }

  // Sub-selections: those of fields whose pair is not exclusive are merged and checked in full;
  // across different object types, all of them once more for types only. With fields of other
  // parents among several object types, all are merged in full, which may find more conflicts
  // than there are (never fewer).
  std::optional<MergeConflict> CheckSubSelections(std::string_view name, const Group& items,
                                                  const ByParent& parents, bool exclusive,
                                                  int depth) {
    std::vector<const Item*> all;
    for (const auto& it : items) all.push_back(&it);
    std::vector<SetRef> all_sets = SetsOf(all);
    if (all_sets.size() < 2) return std::nullopt;
    std::optional<MergeConflict> sub;
    if (exclusive || !parents.others.empty() || parents.by_object.size() < 2) {
      sub = CheckSets(all_sets, exclusive, depth + 1);
    } else {
      for (const auto& [parent, group] : parents.by_object) {
        if (auto sets = SetsOf(group); sets.size() > 1 && (sub = CheckSets(sets, false, depth + 1)))
          break;
      }
      if (!sub) sub = CheckSets(all_sets, true, depth + 1);
    }
    if (!sub) return std::nullopt;
    MergeConflict c{std::string(name), {}, {items[0].node}, {items.back().node}};
    c.reason.subreasons.emplace_back(sub->response_name, std::move(sub->reason));
    c.fields1.insert(c.fields1.end(), sub->fields1.begin(), sub->fields1.end());
    c.fields2.insert(c.fields2.end(), sub->fields2.begin(), sub->fields2.end());
    return c;
  }

  // The fields of one response name. A pair is exclusive when `exclusive` says so or when their
  // parents are two different object types; exclusive pairs only need mergeable types.
  std::optional<MergeConflict> CheckGroup(std::string_view name, const Group& items, bool exclusive,
                                          int depth) {
    if (work_ > kMaxMergeWork)
      return Conflict(name, items[0], items[0], "they are too many to compare");
    ByParent parents = SplitByParent(items);
    if (!exclusive) {
      if (auto c = CheckHeads(name, items, parents)) return c;
    }
    if (auto c = CheckTypes(name, items)) return c;
    return CheckSubSelections(name, items, parents, exclusive, depth);
  }

  // The arguments in a form equal exactly when SameArguments holds.
  const std::string& ArgumentsKey(const ast::Selection& node) {
    auto [it, added] = argument_keys_.try_emplace(&node);
    if (added) {
      std::vector<std::string> parts;
      for (const auto& a : node.arguments)
        parts.push_back(a.name.value + ":" + Print(Sorted(a.value)));
      std::sort(parts.begin(), parts.end());
      for (const auto& p : parts) it->second += p + "\n";
    }
    return it->second;
  }

  const Context& c_;
  std::size_t work_ = 0;
  std::set<std::vector<const void*>> clean_[2];
  std::unordered_map<const ast::Selection*, std::string> argument_keys_;
};

}  // namespace

std::optional<MergeConflict> FindMergeConflict(const Context& context,
                                               const ast::Document& document) {
  return Merger(context).Run(document);
}

bool SameArguments(const ast::Selection& a, const ast::Selection& b) {
  if (a.arguments.size() != b.arguments.size()) return false;
  for (const auto& arg1 : a.arguments) {
    auto it = std::find_if(b.arguments.begin(), b.arguments.end(),
                           [&](const ast::Argument& x) { return x.name.value == arg1.name.value; });
    if (it == b.arguments.end() || Print(Sorted(arg1.value)) != Print(Sorted(it->value)))
      return false;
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

}  // namespace qv::graphql::validation
