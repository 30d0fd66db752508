/*
 * Runs a list of visitors over a GraphQL document in a single traversal while tracking which
 * schema types apply at the current node. Walker keeps types, fields and defaults on stacks held
 * by Context, pushing before a subtree and popping after it, so visitors can ask Context where
 * they are and report problems through it. An unknown type or field is pushed as null and the walk
 * continues below it. Variable lookups run another Walker on a nested Context that shares the
 * fragment table, which leaves the stacks of a walk in progress untouched. The free functions at
 * the end compare types without using that state.
 */
#include "graphql/validation/context.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "graphql/validation/validate.h"

namespace qv::graphql::validation {

Context::Context(const Schema& schema, const ast::Document& document)
    : schema_(schema), document_(document) {
  // Indexes fragments by name so that spreads can be resolved later. If a name is defined twice,
  // emplace keeps the first definition.
  for (const auto& def : document.definitions) {
    if (const auto* f = std::get_if<ast::FragmentDefinition>(&def))
      own_fragments_.emplace(f->name.value, f);
  }
}

// Nested context for a walk started during another walk: it takes over the schema, document and
// fragment table, but not the parent's type stacks or errors. The unnamed int only sets this
// constructor apart from the copy constructor.
Context::Context(const Context& parent, int)
    : schema_(parent.schema_), document_(parent.document_), fragments_(parent.fragments_) {}

// Once the limit is reached, the next report is replaced by a closing message and Aborted is
// thrown, which ends the walk. With a limit of 3, the fourth call loses its own message and
// errors_ ends up with four entries. Callers must not rely on code after Report being run.
void Context::Report(std::string message, std::vector<ast::Location> locations) {
  if (errors_.size() >= kMaxValidationErrors) {
    errors_.push_back(GraphQLError{
        "Too many validation errors, error limit reached. Validation aborted.", {}, {}});
    throw Aborted{};
  }
  errors_.push_back(GraphQLError{std::move(message), std::move(locations), {}});
}

// Groups names by value in order of first appearance and reports each group of two or more once,
// with all its locations. For a, b, a the groups are a with two locations and b with one, so only
// a is reported.
void Context::ReportRepeated(const std::vector<const ast::Name*>& names,
                             const std::function<std::string(std::string_view name)>& message) {
  std::vector<std::pair<std::string_view, std::vector<ast::Location>>> groups;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const ast::Name* name : names) {
    // The candidate slot is the index the next group would get. For a name already seen, emplace
    // ignores it and returns the earlier slot.
    auto [it, added] = index.emplace(name->value, groups.size());
    if (added) groups.push_back({name->value, {}});
    groups[it->second].second.push_back(name->loc);
  }
  for (auto& [name, locs] : groups) {
    if (locs.size() > 1) Report(message(name), std::move(locs));
  }
}

const ast::FragmentDefinition* Context::Fragment(std::string_view name) const {
  auto it = fragments_->find(name);
  return it == fragments_->end() ? nullptr : it->second;
}

// The pointer returned is kept on the walk's stacks while more types are added, so owned_types_
// must not move its elements as it grows.
const TypeRef* Context::Named(const NamedType* t) {
  if (!t) return nullptr;
  return &owned_types_.emplace_back(TypeRef{TypeRef::Kind::kNamed, t, nullptr});
}

// Builds from the inside out and returns null if the innermost name is not in the schema.
// `[Int!]!` adds four entries to owned_types_: Int, Int!, [Int!] and [Int!]!.
const TypeRef* Context::TypeFromAst(const ast::Type& t) {
  if (t.kind == ast::Type::Kind::kNamed) return Named(schema_.Type(t.name.value));
  const TypeRef* inner = TypeFromAst(*t.of);
  if (!inner) return nullptr;
  TypeRef r;
  r.kind = t.kind == ast::Type::Kind::kList ? TypeRef::Kind::kList : TypeRef::Kind::kNonNull;
  // A wrapper shares ownership of what it wraps, so the inner type is copied instead of being
  // pointed to inside owned_types_.
  r.of = std::make_shared<TypeRef>(*inner);
  return &owned_types_.emplace_back(std::move(r));
}

// Resolves meta fields before declared ones. `__typename` works on any composite type, including
// unions, which offer no other field here; `__schema` and `__type` resolve only on the query root.
const Field* Context::FieldOn(const NamedType* parent, std::string_view name) const {
  if (!parent) return nullptr;
  if (name == "__typename" && parent->IsComposite()) return &schema_.TypeNameField();
  if (parent == schema_.QueryType()) {
    if (name == "__schema") return &schema_.SchemaField();
    if (name == "__type") return &schema_.TypeField();
  }
  if (parent->kind != TypeKind::kObject && parent->kind != TypeKind::kInterface) return nullptr;
  return parent->FieldNamed(name);
}

// Walks nodes in the reference visitor's order, keeping the type information current.
class Walker {
 public:
  // Keeps references to both arguments, so the context and the visitor list must outlive the
  // walker.
  Walker(Context& ctx, const std::vector<Visitor*>& visitors) : c_(ctx), vs_(visitors) {}

  template <typename F>
  void Each(F f) {
    for (Visitor* v : vs_) f(*v);
  }

  void Document(const ast::Document& doc) {
    Each([&](Visitor& v) { v.EnterDocument(doc); });
    for (const auto& def : doc.definitions) {
      Each([&](Visitor& v) { v.EnterDefinition(def); });
      if (const auto* op = std::get_if<ast::OperationDefinition>(&def)) Operation(*op);
      if (const auto* f = std::get_if<ast::FragmentDefinition>(&def)) Fragment(*f);
    }
    Each([&](Visitor& v) { v.LeaveDocument(doc); });
  }

  void Operation(const ast::OperationDefinition& op) {
    // Pushes null when the schema has no root type for this operation; the fields below then
    // resolve to null too.
    c_.types_.push_back(c_.Named(c_.schema_.RootType(op.operation)));
    Each([&](Visitor& v) { v.EnterOperation(op); });
    for (const auto& var : op.variables) VariableDefinition(var);
    Directives(op.directives, op.operation == ast::OperationType::kQuery      ? "QUERY"
                              : op.operation == ast::OperationType::kMutation ? "MUTATION"
                                                                              : "SUBSCRIPTION");
    SelectionSet(op.selection_set);
    Each([&](Visitor& v) { v.LeaveOperation(op); });
    c_.types_.pop_back();
  }

  void Fragment(const ast::FragmentDefinition& f) {
    const NamedType* t = c_.schema_.Type(f.type_condition.value);
    c_.types_.push_back(t && t->IsOutput() ? c_.Named(t) : nullptr);
    Each([&](Visitor& v) { v.EnterFragment(f); });
    Each([&](Visitor& v) { v.EnterNamedType(f.type_condition); });
    Directives(f.directives, "FRAGMENT_DEFINITION");
    SelectionSet(f.selection_set);
    Each([&](Visitor& v) { v.LeaveFragment(f); });
    c_.types_.pop_back();
  }

  // The enter hook runs before the variable's own type is pushed, so InputType() does not describe
  // it yet at that point. An unknown or non-input type is pushed as null.
  void VariableDefinition(const ast::VariableDefinition& var) {
    Each([&](Visitor& v) { v.EnterVariableDefinition(var); });
    const TypeRef* t = c_.TypeFromAst(*var.type);
    c_.input_types_.push_back(t && t->Named().IsInput() ? t : nullptr);
    c_.defaults_.push_back(nullptr);
    // Strips the list and non-null wrappers so that visitors get the bare name: Foo for `[Foo!]!`.
    const ast::Type* named = var.type.get();
    while (named->kind != ast::Type::Kind::kNamed) named = named->of.get();
    Each([&](Visitor& v) { v.EnterNamedType(named->name); });
    if (var.default_value) Value(*var.default_value);
    Directives(var.directives, "VARIABLE_DEFINITION");
    c_.defaults_.pop_back();
    c_.input_types_.pop_back();
  }

  void SelectionSet(const ast::SelectionSet& set) {
    // The enclosing field, fragment or operation has left its type on top of the stack. A scalar
    // or enum there gives a null parent, so selections under it resolve to no field.
    const TypeRef* t = c_.Type();
    const NamedType* parent = t ? &t->Named() : nullptr;
    c_.parent_types_.push_back(parent && parent->IsComposite() ? parent : nullptr);
    Each([&](Visitor& v) { v.EnterSelectionSet(set); });
    for (const auto& sel : set.selections) Selection(sel);
    c_.parent_types_.pop_back();
  }

  void Selection(const ast::Selection& sel) {
    switch (sel.kind) {
      case ast::Selection::Kind::kField: {
        const Field* f = c_.FieldOn(c_.ParentType(), sel.name.value);
        c_.fields_.push_back(f);
        c_.types_.push_back(f ? &f->type : nullptr);
        Each([&](Visitor& v) { v.EnterField(sel); });
        Arguments(sel.arguments, f ? &f->arguments : nullptr);
        Directives(sel.directives, "FIELD");
        if (!sel.selection_set.empty()) SelectionSet(sel.selection_set);
        Each([&](Visitor& v) { v.LeaveField(sel); });
        c_.types_.pop_back();
        c_.fields_.pop_back();
        break;
      }
      case ast::Selection::Kind::kInlineFragment: {
        const TypeRef* t = c_.Type();
        if (sel.type_condition) {
          const NamedType* cond = c_.schema_.Type(sel.type_condition->value);
          t = cond && cond->IsOutput() ? c_.Named(cond) : nullptr;
        } else if (t) {
          // Without a condition the fragment applies to the enclosing type minus its wrappers:
          // inside a field of type `[Dog!]!` that is Dog.
          t = c_.Named(&t->Named());
        }
        c_.types_.push_back(t);
        Each([&](Visitor& v) { v.EnterInlineFragment(sel); });
        if (sel.type_condition) Each([&](Visitor& v) { v.EnterNamedType(*sel.type_condition); });
        Directives(sel.directives, "INLINE_FRAGMENT");
        SelectionSet(sel.selection_set);
        c_.types_.pop_back();
        break;
      }
      // The spread is not followed, so a fragment's body is visited only through its own
      // definition and cyclic spreads cannot cause endless recursion.
      case ast::Selection::Kind::kFragmentSpread:
        Each([&](Visitor& v) { v.EnterFragmentSpread(sel); });
        Directives(sel.directives, "FRAGMENT_SPREAD");
        break;
    }
  }

  void Directives(const std::vector<ast::Directive>& ds, const char* location) {
    // No hook fires for an empty list, so a check for something absent has to sit in the hooks of
    // the enclosing node. Arguments behaves the same way.
    if (ds.empty()) return;
    Each([&](Visitor& v) { v.EnterDirectives(ds); });
    for (const auto& d : ds) {
      c_.directive_ = c_.schema_.Directive(d.name.value);
      Each([&](Visitor& v) { v.EnterDirective(d, location); });
      const DirectiveDefinition* def = c_.directive_;
      Arguments(d.arguments, def ? &def->arguments : nullptr);
      c_.directive_ = def;
      Each([&](Visitor& v) { v.LeaveDirective(d); });
      // Cleared so that arguments visited later are not attributed to this directive.
      c_.directive_ = nullptr;
    }
  }

  void Arguments(const std::vector<ast::Argument>& args, const std::vector<InputValue>* defs) {
    if (args.empty()) return;
    Each([&](Visitor& v) { v.EnterArguments(args); });
    for (const auto& a : args) {
      const InputValue* def = nullptr;
      if (defs) {
        for (const auto& d : *defs) {
          if (d.name == a.name.value) def = &d;
        }
      }
      // The definition, type and default are in place before EnterArgument and stay until the
      // value has been walked. All are null for an argument the field or directive does not
      // define.
      c_.argument_ = def;
      c_.input_types_.push_back(def ? &def->type : nullptr);
      c_.defaults_.push_back(def && def->default_value ? &*def->default_value : nullptr);
      Each([&](Visitor& v) { v.EnterArgument(a); });
      Value(a.value);
      c_.defaults_.pop_back();
      c_.input_types_.pop_back();
      c_.argument_ = nullptr;
    }
  }

  void Value(const ast::Value& value) {
    Each([&](Visitor& v) { v.EnterValue(value); });
    if (value.kind == ast::Value::Kind::kList) {
      const TypeRef* t = c_.InputType();
      // Drops an outer non-null, then takes the item type: under `[Int!]!` each item expects Int!.
      // If the expected type is no list, items keep that type without its non-null wrapper.
      if (t && t->IsNonNull()) t = t->of.get();
      const TypeRef* item = t && t->IsList() ? t->of.get() : t;
      c_.input_types_.push_back(item);
      // List items have no default, and the null hides the default of the surrounding argument or
      // field.
      c_.defaults_.push_back(nullptr);
      for (const auto& x : value.list) Value(x);
      c_.defaults_.pop_back();
      c_.input_types_.pop_back();
    } else if (value.kind == ast::Value::Kind::kObject) {
      const TypeRef* t = c_.InputType();
      // Looks through list wrappers as well, so an object literal given where `[Point!]` is
      // expected is still matched against Point.
      const NamedType* object = t ? &t->Named() : nullptr;
      for (const auto& f : value.fields) {
        const InputValue* field = object && object->kind == TypeKind::kInputObject
                                      ? object->InputField(f.name.value)
                                      : nullptr;
        c_.input_types_.push_back(field ? &field->type : nullptr);
        c_.defaults_.push_back(field && field->default_value ? &*field->default_value : nullptr);
        Each([&](Visitor& v) { v.EnterObjectField(f); });
        Value(f.value);
        c_.defaults_.pop_back();
        c_.input_types_.pop_back();
      }
    }
    Each([&](Visitor& v) { v.LeaveValue(value); });
  }

 private:
  Context& c_;
  const std::vector<Visitor*>& vs_;
};

void Context::Walk(const std::vector<Visitor*>& visitors) {
  Walker(*this, visitors).Document(document_);
}

namespace {

// The reference's order: a stack of selection sets, spreads of each set in order.
void CollectSpreads(const ast::SelectionSet& root, std::vector<const ast::Selection*>& out) {
  // Spreads directly in a set come before those in nested sets, and the last nested set is taken
  // first. `{ a { ...A } b { ...B } ...C }` yields C, B, A. Repeated spreads are kept.
  std::vector<const ast::SelectionSet*> sets{&root};
  while (!sets.empty()) {
    const ast::SelectionSet* set = sets.back();
    sets.pop_back();
    for (const auto& sel : set->selections) {
      if (sel.kind == ast::Selection::Kind::kFragmentSpread) {
        out.push_back(&sel);
      } else if (!sel.selection_set.empty()) {
        sets.push_back(&sel.selection_set);
      }
    }
  }
}

class UsageCollector : public Visitor {
 public:
  UsageCollector(Context& c, std::vector<VariableUsage>& out) : c_(c), out_(out) {}
  void EnterValue(const ast::Value& v) override {
    // Records the type and default expected at the variable's position, which the walker has
    // pushed by now. Variables inside lists and objects thus get the item or field type.
    if (v.kind == ast::Value::Kind::kVariable)
      out_.push_back({&v, c_.InputType(), c_.DefaultValue()});
  }

 private:
  Context& c_;
  std::vector<VariableUsage>& out_;
};

}  // namespace

std::vector<const ast::Selection*> Context::FragmentSpreads(const ast::SelectionSet& set) const {
  std::vector<const ast::Selection*> out;
  CollectSpreads(set, out);
  return out;
}

// Follows spreads transitively and lists each fragment once.
std::vector<const ast::FragmentDefinition*> Context::RecursivelyReferencedFragments(
    const ast::OperationDefinition& op) const {
  std::vector<const ast::FragmentDefinition*> out;
  std::unordered_set<std::string_view> seen;
  std::vector<const ast::SelectionSet*> pending{&op.selection_set};
  while (!pending.empty()) {
    const ast::SelectionSet* set = pending.back();
    pending.pop_back();
    for (const auto* spread : FragmentSpreads(*set)) {
      // Names are marked before lookup, so fragments that spread each other end the loop and an
      // undefined name is skipped.
      if (!seen.insert(spread->name.value).second) continue;
      if (const auto* f = Fragment(spread->name.value)) {
        out.push_back(f);
        pending.push_back(&f->selection_set);
      }
    }
  }
  return out;
}

std::vector<VariableUsage> Context::VariableUsages(const ast::OperationDefinition& op) const {
  std::vector<VariableUsage> out;
  // A separate context lets a visitor call this in the middle of a walk. The result is computed
  // anew on each call.
  Context sub(*this, 0);
  UsageCollector collector(sub, out);
  std::vector<Visitor*> vs{&collector};
  Walker(sub, vs).Operation(op);
  return out;
}

std::vector<VariableUsage> Context::VariableUsages(const ast::FragmentDefinition& fragment) const {
  std::vector<VariableUsage> out;
  Context sub(*this, 0);
  UsageCollector collector(sub, out);
  std::vector<Visitor*> vs{&collector};
  Walker(sub, vs).Fragment(fragment);
  return out;
}

// The operation's own usages come first, then those of the fragments it reaches. A fragment spread
// in several places contributes its usages once.
std::vector<VariableUsage> Context::RecursiveVariableUsages(
    const ast::OperationDefinition& op) const {
  auto out = VariableUsages(op);
  for (const auto* f : RecursivelyReferencedFragments(op)) {
    auto more = VariableUsages(*f);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Tells whether a value of type sub fits where super is expected. For `[Dog!]!` against
// `[Animal]`, the outer non-null is dropped, the lists are matched, the inner non-null is dropped,
// and Dog must then be a possible type of Animal.
bool IsTypeSubTypeOf(const TypeRef& sub, const TypeRef& super) {
  // Must come before sub is unwrapped; otherwise Int! against Int! would turn into Int against
  // Int! and fail.
  if (super.IsNonNull()) return sub.IsNonNull() && IsTypeSubTypeOf(*sub.of, *super.of);
  if (sub.IsNonNull()) return IsTypeSubTypeOf(*sub.of, super);
  if (super.IsList()) return sub.IsList() && IsTypeSubTypeOf(*sub.of, *super.of);
  // super is a plain named type by now. Returning here also keeps a list, which has no named type,
  // from reaching the comparisons below.
  if (sub.IsList()) return false;
  if (sub.named == super.named) return true;
  return super.named->IsAbstract() && sub.named->IsComposite() &&
         super.named->IsPossibleType(sub.named);
}

// True when some object could belong to both types. An interface implemented by Dog and Cat
// overlaps a union of Cat and Fish through Cat, while two different object types never overlap.
bool DoTypesOverlap(const NamedType* a, const NamedType* b) {
  if (a == b) return true;
  if (a->IsAbstract()) {
    if (b->IsAbstract()) {
      for (const auto* t : a->possible_types) {
        if (b->IsPossibleType(t)) return true;
      }
      return false;
    }
    return a->IsPossibleType(b);
  }
  if (b->IsAbstract()) return b->IsPossibleType(a);
  return false;
}

}  // namespace qv::graphql::validation
