/*
 * Reports selections with one response name that cannot be merged into one result. On entering the
 * document, the rule asks FindMergeConflict for a verdict; without a conflict the later visits do
 * nothing. Otherwise each selection set entered while comparisons last is collected into a
 * FieldMap and a list of spread fragment names. FindConflict then judges the pairs and descends
 * through BetweenSubSelectionSets, which leads back to it. The collected sets, the compared
 * fragment pairs and the comparison count carry over from one selection set to the next. Leaving
 * the document settles the case where the count ran out before anything was reported.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "graphql/execution/plan.h"
#include "graphql/language/printer.h"
#include "graphql/validation/rules/merge_check.h"
#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.3.2 Field Selection Merging. The reference's algorithm compares
// fields pairwise, which is quadratic in the fields that share a response name. So the whole
// document is first checked by merging (merge_check.h), linear in its fields; only a document
// found to hold a conflict there is walked the reference's way, for its exact errors, within a
// bounded number of comparisons.
namespace qv::graphql::validation {
namespace {

// Pairwise comparisons allowed to find the errors of a document that has conflicts.
constexpr std::size_t kMaxComparisons = 100'000;

// A selected field with the type it was selected on. Both parent and def may be null; the checks
// that need them are then skipped.
struct FieldEntry {
  const NamedType* parent;
  const ast::Selection* node;
  const Field* def;
};
// Response name → fields, in first-seen order, with an index by name.
struct FieldMap {
  std::vector<std::pair<std::string_view, std::vector<FieldEntry>>> entries;
  // Holds positions in entries, not pointers, because entries reallocates as names are added. The
  // keys are views, so the map must not outlive the text behind them.
  std::unordered_map<std::string_view, std::size_t> index;

  const std::vector<FieldEntry>* Find(std::string_view name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &entries[it->second].second;
  }
};
using Collected = std::pair<FieldMap, std::vector<std::string>>;

// Thrown by FindConflict to leave the whole recursion at once; EnterSelectionSet catches it.
struct OutOfComparisons {};

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}

  void EnterDocument(const ast::Document& doc) override {
    // One Rule serves one document: the cache is keyed by node address, and neither it nor the
    // comparison count is reset here.
    first_conflict_ = FindMergeConflict(c_, doc);
  }

  void EnterSelectionSet(const ast::SelectionSet& set) override {
    if (!first_conflict_ || out_of_comparisons_) return;
    std::vector<MergeConflict> conflicts;
    try {
      // The vector is filled in place so that conflicts already pushed survive the throw. Those
      // still being gathered inside BetweenSubSelectionSets are lost with its local vector.
      Check(set, conflicts);
    } catch (const OutOfComparisons&) {
      out_of_comparisons_ = true;
    }
    // Those found before running out of comparisons are reported all the same.
    for (const auto& conflict : conflicts) Report(conflict);
  }

  // A walk that ends within its limit and finds nothing reports nothing, since the merging check
  // may find too much. first_conflict_ holds a value whenever out_of_comparisons_ is set, because
  // EnterSelectionSet returns early without one.
  void LeaveDocument(const ast::Document&) override {
    // Out of comparisons before the pairwise walk met any conflict: report the one the merging
    // check found, so that the document is refused all the same.
    if (out_of_comparisons_ && reported_ == 0) Report(*first_conflict_);
  }

 private:
  void Check(const ast::SelectionSet& set, std::vector<MergeConflict>& conflicts) {
    const auto& [fields, fragments] = FieldsAndFragmentNames(c_.ParentType(), set);
    CollectWithin(conflicts, fields);
    // Each spread is compared with the direct fields, then with the spreads after it: for A, B and
    // C the pairs are A-B, A-C and B-C.
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      BetweenFieldsAndFragment(conflicts, false, fields, fragments[i]);
      for (std::size_t j = i + 1; j < fragments.size(); ++j)
        BetweenFragments(conflicts, false, fragments[i], fragments[j]);
    }
  }

  void Report(const MergeConflict& conflict) {
    ++reported_;
    std::vector<ast::Location> locs;
    for (const auto* f : conflict.fields1) locs.push_back(f->loc);
    for (const auto* f : conflict.fields2) locs.push_back(f->loc);
    c_.Report(fmt::format("Fields \"{}\" conflict because {}. Use different aliases on the fields "
                          "to fetch both if this "
                          "was intentional.",
                          conflict.response_name, conflict.reason.Message()),
              locs);
  }

  // Collects a set once and keeps the result. The key is the set alone, so the parent given in the
  // first call also holds for later ones. The references handed out stay valid while the recursion
  // adds sets, because an unordered_map does not move its elements when it rehashes.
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

  void Collect(const NamedType* parent, const ast::SelectionSet& set, FieldMap& fields,
               std::vector<std::string>& fragments) {
    for (const auto& sel : set.selections) {
      switch (sel.kind) {
        case ast::Selection::Kind::kField: {
          std::string_view key = sel.ResponseKey();
          // For the fields a, b, a the index becomes a at 0 and b at 1, and the third field joins
          // entry 0.
          auto [it, added] = fields.index.emplace(key, fields.entries.size());
          if (added) fields.entries.push_back({key, {}});
          fields.entries[it->second].second.push_back(
              {parent, &sel, DeclaredField(parent, sel.name.value)});
          break;
        }
        // A spread is noted by name, once, and followed later by the Between methods. An inline
        // fragment is flattened into the same map instead, its type condition becoming the parent
        // of its fields.
        case ast::Selection::Kind::kFragmentSpread:
          if (std::find(fragments.begin(), fragments.end(), sel.name.value) == fragments.end()) {
            fragments.push_back(sel.name.value);
          }
          break;
        case ast::Selection::Kind::kInlineFragment:
          Collect(sel.type_condition ? c_.schema().Type(sel.type_condition->value) : parent,
                  sel.selection_set, fields, fragments);
          break;
      }
    }
  }

  void CollectWithin(std::vector<MergeConflict>& conflicts, const FieldMap& fields) {
    for (const auto& [name, entries] : fields.entries) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
          if (auto c = FindConflict(false, name, entries[i], entries[j]))
            conflicts.push_back(std::move(*c));
        }
      }
    }
  }

  // A name found on one side only costs no comparison; one with 2 fields here and 3 there costs 6.
  void CollectBetween(std::vector<MergeConflict>& conflicts, bool exclusive, const FieldMap& a,
                      const FieldMap& b) {
    for (const auto& [name, entries1] : a.entries) {
      const auto* entries2 = b.Find(name);
      if (!entries2) continue;
      for (const auto& f1 : entries1) {
        for (const auto& f2 : *entries2) {
          if (auto c = FindConflict(exclusive, name, f1, f2)) conflicts.push_back(std::move(*c));
        }
      }
    }
  }

  void BetweenFieldsAndFragment(std::vector<MergeConflict>& conflicts, bool exclusive,
                                const FieldMap& fields, const std::string& fragment_name) {
    const auto* fragment = c_.Fragment(fragment_name);
    if (!fragment) return;
    const Collected* referenced = ReferencedFieldsAndFragmentNames(*fragment);
    // Equal addresses mean that these are the fragment's own cached fields, as when a fragment
    // spreads itself. Going on would compare each field with itself.
    if (&fields == &referenced->first) return;
    CollectBetween(conflicts, exclusive, fields, referenced->first);
    for (const auto& name : referenced->second) {
      // Marking the pair ends the recursion when fragments spread each other in a cycle.
      if (Compared(name, fragment_name, exclusive)) continue;
      MarkCompared(name, fragment_name, exclusive);
      BetweenFieldsAndFragment(conflicts, exclusive, fields, name);
    }
  }

  void BetweenFragments(std::vector<MergeConflict>& conflicts, bool exclusive,
                        const std::string& name1, const std::string& name2) {
    if (name1 == name2 || Compared(name1, name2, exclusive)) return;
    MarkCompared(name1, name2, exclusive);
    const auto* f1 = c_.Fragment(name1);
    const auto* f2 = c_.Fragment(name2);
    if (!f1 || !f2) return;
    const Collected* c1 = ReferencedFieldsAndFragmentNames(*f1);
    const Collected* c2 = ReferencedFieldsAndFragmentNames(*f2);
    CollectBetween(conflicts, exclusive, c1->first, c2->first);
    // Only the direct fields were compared above. The fragments nested in either side are now
    // paired with the other side's fragment; the mark set beforehand stops cycles.
    for (const auto& n2 : c2->second) BetweenFragments(conflicts, exclusive, name1, n2);
    for (const auto& n1 : c1->second) BetweenFragments(conflicts, exclusive, n1, name2);
  }

  std::vector<MergeConflict> BetweenSubSelectionSets(bool exclusive, const NamedType* p1,
                                                     const ast::SelectionSet& s1,
                                                     const NamedType* p2,
                                                     const ast::SelectionSet& s2) {
    std::vector<MergeConflict> conflicts;
    // Deeper than an operation may be planned, nothing is compared: it is refused then.
    if (depth_ >= kMaxPlanDepth) return conflicts;
    ++depth_;
    // Undoes the increment on every way out, the OutOfComparisons throw included.
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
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

  std::optional<MergeConflict> FindConflict(bool parents_exclusive, std::string_view name,
                                            const FieldEntry& f1, const FieldEntry& f2) {
    // The 100,000th comparison is still made and the next one throws. Nested fields count too,
    // since each level comes back through here.
    if (++comparisons_ > kMaxComparisons) throw OutOfComparisons{};
    // One value cannot have two different object types, so at most one of the fields applies to
    // it. With an interface on either side both may apply. The flag is passed down, so all that is
    // nested below exclusive parents stays exclusive.
    bool exclusive = parents_exclusive ||
                     (f1.parent != f2.parent && f1.parent && f2.parent &&
                      f1.parent->kind == TypeKind::kObject && f2.parent->kind == TypeKind::kObject);
    auto conflict = [&](std::string reason) {
      return MergeConflict{
          std::string(name), MergeReason{std::move(reason), {}}, {f1.node}, {f2.node}};
    };
    if (!exclusive) {
      if (f1.node->name.value != f2.node->name.value) {
        return conflict(fmt::format("\"{}\" and \"{}\" are different fields", f1.node->name.value,
                                    f2.node->name.value));
      }
      if (!SameArguments(*f1.node, *f2.node)) return conflict("they have differing arguments");
    }
    // Types are compared even below exclusive parents, where names and arguments may differ: two
    // object types may answer n from different fields, as long as the types can merge.
    const TypeRef* t1 = f1.def ? &f1.def->type : nullptr;
    const TypeRef* t2 = f2.def ? &f2.def->type : nullptr;
    if (t1 && t2 && DoTypesConflict(*t1, *t2)) {
      return conflict(fmt::format("they return conflicting types \"{}\" and \"{}\"", t1->ToString(),
                                  t2->ToString()));
    }
    if (!f1.node->selection_set.empty() && !f2.node->selection_set.empty()) {
      auto subs =
          BetweenSubSelectionSets(exclusive, t1 ? &t1->Named() : nullptr, f1.node->selection_set,
                                  t2 ? &t2->Named() : nullptr, f2.node->selection_set);
      if (subs.empty()) return std::nullopt;
      // Folds all sub-conflicts into one at this field. If a conflicts because of its leaves b and
      // c, the result has two subreasons and three fields on each side, which Report turns into
      // six locations.
      MergeConflict c{std::string(name), {}, {f1.node}, {f2.node}};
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
    // A pair compared only as exclusive does not answer a non-exclusive request, because names and
    // arguments went unchecked; it is compared again.
    return exclusive || it->second == exclusive;
  }
  void MarkCompared(const std::string& a, const std::string& b, bool exclusive) {
    // Callers ask Compared first, so an entry may change from exclusive to non-exclusive but never
    // back. Sorting the names gives A-B and B-A one key.
    compared_[a < b ? std::make_pair(a, b) : std::make_pair(b, a)] = exclusive;
  }

  Context& c_;
  std::optional<MergeConflict> first_conflict_;
  std::size_t reported_ = 0;
  std::size_t comparisons_ = 0;
  int depth_ = 0;
  bool out_of_comparisons_ = false;
  std::unordered_map<const ast::SelectionSet*, Collected> cache_;
  std::map<std::pair<std::string, std::string>, bool> compared_;
};

}  // namespace

std::unique_ptr<Visitor> OverlappingFieldsCanBeMerged(Context& c) {
  return std::make_unique<Rule>(c);
}

}  // namespace qv::graphql::validation
