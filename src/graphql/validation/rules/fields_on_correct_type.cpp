/*
 * Reports a selected field that its parent type lacks, with a hint at the likely mistake. On an
 * abstract parent the hint first names types that do have the field, to be reached by an inline
 * fragment. When that yields nothing, similarly spelled fields of the parent are offered instead.
 */
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "graphql/suggestions.h"
#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.3.1 Field Selections.
namespace qv::graphql::validation {
namespace {

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}
  void EnterField(const ast::Selection& f) override {
    const NamedType* type = c_.ParentType();
    if (!type || c_.FieldDef()) return;
    const std::string& name = f.name.value;
    std::string hint = DidYouMean(SuggestedTypes(*type, name), "to use an inline fragment on");
    // A union gets no spelling hint, as it declares no fields of its own.
    if (hint.empty() && (type->kind == TypeKind::kObject || type->kind == TypeKind::kInterface)) {
      std::vector<std::string> names;
      for (const auto& field : type->fields) names.push_back(field.name);
      hint = DidYouMean(SuggestionList(name, names));
    }
    c_.Report(fmt::format("Cannot query field \"{}\" on type \"{}\".{}", name, type->name, hint),
              {f.loc});
  }

 private:
  // Types that do have the field: the most used interfaces first, then by name.
  std::vector<std::string> SuggestedTypes(const NamedType& type, const std::string& name) {
    if (!type.IsAbstract()) return {};
    std::vector<const NamedType*> types;
    std::unordered_map<const NamedType*, int> usage;
    for (const NamedType* possible : type.possible_types) {
      if (!possible->FieldNamed(name)) continue;
      if (!usage.count(possible)) types.push_back(possible);
      usage[possible] = 1;
      // A possible type counts once, an interface once for each such type that implements it. If
      // Dog and Cat implement Pet and all three have the field, Pet scores 2 and comes first, then
      // Cat and Dog with 1 each, by name.
      for (const NamedType* i : possible->interfaces) {
        if (!i->FieldNamed(name)) continue;
        if (!usage.count(i)) types.push_back(i);
        ++usage[i];
      }
    }
    std::stable_sort(types.begin(), types.end(), [&](const NamedType* a, const NamedType* b) {
      if (usage[a] != usage[b]) return usage[a] > usage[b];
      // On equal counts an interface precedes its own possible types: with Dog as the one
      // implementer of Pet, Pet still comes first.
      if (a->kind == TypeKind::kInterface && a->IsPossibleType(b)) return true;
      if (b->kind == TypeKind::kInterface && b->IsPossibleType(a)) return false;
      return a->name < b->name;
    });
    std::vector<std::string> out;
    for (const auto* t : types) out.push_back(t->name);
    return out;
  }

  Context& c_;
};

}  // namespace

std::unique_ptr<Visitor> FieldsOnCorrectType(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
