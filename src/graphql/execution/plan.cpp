/*
 * Turns an operation into a tree of selections, one for each concrete type and group of selection
 * sets that meet. CompilePlan starts Compiler at the root; Select collects the fields of one type,
 * Compile fills in each of them and calls Select again for the objects below. The parts are stored
 * in the plan's deques, and a memo lets equal subtrees share one selection. A plan over a bound is
 * given up by throwing Refused, which becomes the returned error. Plans point into the schema and
 * the document, and the variables read for @skip, @include and @defer are fixed in them, so they
 * suit only requests that decide these alike.
 */
#include "graphql/execution/plan.h"

#include <fmt/format.h>

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/json_string.h"
#include "graphql/execution/values.h"

namespace qv::graphql {

// A linear search comparing names; nullptr means that the type is not among those the field can
// return.
const PlanSelection* PlanField::BranchFor(std::string_view type_name) const {
  for (const auto& b : branches) {
    if (b.type->name == type_name) return b.selection;
  }
  return nullptr;
}

namespace {

// Refuses an operation whose plan would pass a bound; caught at the top of CompilePlan.
struct Refused {
  // Thrown from any depth of the recursion, so that the levels between need not pass an error
  // upwards.
  std::string message;
};

// Converting a literal of a built-in type needs no executor: its hooks are only for custom
// scalars, so constants are converted with none.
const Executor::Impl& NoHooks() {
  // Built on first use and shared by all threads afterwards; it stays empty and is only read.
  static const Executor::Impl kNone;
  return kNone;
}

// Looks inside lists and objects too, since `{a: [$x]}` depends on the request as much as a bare
// `$x` does.
bool HasVariables(const ast::Value& v) {
  switch (v.kind) {
    case ast::Value::Kind::kVariable: return true;
    case ast::Value::Kind::kList:
      for (const auto& x : v.list) {
        if (HasVariables(x)) return true;
      }
      return false;
    case ast::Value::Kind::kObject:
      for (const auto& f : v.fields) {
        if (HasVariables(f.value)) return true;
      }
      return false;
    default: return false;
  }
}

class Compiler {
 public:
  // Keeps references only, so the arguments must outlive the compiler; the plan is filled in
  // place.
  Compiler(const Schema& schema, const StringMap<const ast::FragmentDefinition*>& fragments,
           const ast::OperationDefinition& op, const PlanConditions& conditions,
           OperationPlan& plan)
      : schema_(schema), fragments_(fragments), op_(op), conditions_(conditions), plan_(plan) {}

  // The fields selected on `type` by `sets` (a field's selection sets when the same key is
  // selected more than once). Selections are shared wherever the same sets meet the same type.
  const PlanSelection* Select(const NamedType& type,
                              const std::vector<const ast::SelectionSet*>& sets, int depth) {
    // Sets are compared by address and order, not by content. A hit returns before the counting
    // below, so the fields of a shared selection count once towards the bound.
    auto key = std::make_pair(&type, sets);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    // The root is compiled at depth 1, so level 200 is still accepted and level 201 is refused.
    if (depth > kMaxPlanDepth) {
      throw Refused{fmt::format(
          "Selections nest deeper than {} levels once fragments are expanded.", kMaxPlanDepth)};
    }
    // The reference stays valid while the recursion below adds more selections, because a deque
    // does not move its elements when it grows at the end; a vector would.
    PlanSelection& selection = plan_.storage.emplace_back();
    selection.type = &type;
    json::AppendString(selection.type_name_json, type.name);
    std::vector<Entry> entries;
    std::vector<DeferredSet> deferred;
    Collect(type, sets, entries, deferred);

    // Counted before the fields are compiled, so an operation that is too large stops here instead
    // of first expanding the levels below.
    plan_.field_count += entries.size();
    if (plan_.field_count > kMaxPlanFields) {
      throw Refused{
          fmt::format("The operation selects more than {} fields once fragments are expanded.",
                      kMaxPlanFields)};
    }
    selection.fields.reserve(entries.size());
    // `fields.empty()` is evaluated before the push, so it is true for the first field only, the
    // one whose prefix opens the object.
    for (auto& e : entries)
      selection.fields.push_back(Compile(type, std::move(e), depth, selection.fields.empty()));
    // A deferred fragment belongs to the same object, so it is compiled for the same type and at
    // the same depth, but as a selection of its own.
    for (auto& d : deferred) {
      plan_.has_deferred = true;
      selection.deferred.push_back(PlanDeferred{Select(type, {d.set}, depth), std::move(d.label)});
    }
    plan_.bytes += sizeof(PlanSelection) + selection.fields.size() * sizeof(PlanField);
    memo_.emplace(std::move(key), &selection);
    return &selection;
  }

 private:
  // One response key and the nodes that select it, in the order they were met.
  struct Entry {
    std::string_view key;
    std::vector<const ast::Selection*> nodes;
  };
  struct DeferredSet {
    const ast::SelectionSet* set;
    std::optional<std::string> label;
  };

  // Field collection: fragments applied, @skip and @include honoured, @defer split off. Walks
  // with its own stack (fragments may chain as long as the document allows) and finds keys by
  // hash, so it is linear in the fields collected.
  void Collect(const NamedType& type, const std::vector<const ast::SelectionSet*>& sets,
               std::vector<Entry>& entries, std::vector<DeferredSet>& deferred) {
    // Maps a key to its position in `entries`; a pointer would dangle when that vector grows.
    std::unordered_map<std::string_view, std::size_t> index;
    std::unordered_set<std::string_view> visited;
    struct Frame {
      const ast::SelectionSet* set;
      std::size_t next;
    };
    std::vector<Frame> stack;
    // Pushed in reverse so that the first set is on top and is walked first, which keeps the
    // response in document order.
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) stack.push_back({*it, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.set->selections.size()) {
        stack.pop_back();
        continue;
      }
      // The position is advanced before anything is pushed: a push may move the frames and leave
      // `top` dangling, so it must not be used after one.
      const ast::Selection& sel = top.set->selections[top.next++];
      if (!ShouldInclude(sel.directives)) continue;
      switch (sel.kind) {
        case ast::Selection::Kind::kField: {
          std::string_view key = sel.ResponseKey();
          // A repeated key keeps its first place and only gains a node: `a { x } b a { y }` gives
          // the entries a and b, with two nodes for a.
          auto [it, added] = index.emplace(key, entries.size());
          if (added) {
            entries.push_back(Entry{key, {&sel}});
          } else {
            entries[it->second].nodes.push_back(&sel);
          }
          break;
        }
        case ast::Selection::Kind::kInlineFragment:
          // Here `continue` goes on with the enclosing while loop, so the fragment's fields are
          // passed over.
          if (sel.type_condition && !FragmentApplies(type, sel.type_condition->value)) continue;
          if (auto label = DeferLabel(sel.directives)) {
            deferred.push_back(DeferredSet{&sel.selection_set, std::move(*label)});
            continue;
          }
          stack.push_back({&sel.selection_set, 0});
          break;
        case ast::Selection::Kind::kFragmentSpread: {
          auto f = fragments_.find(sel.name.value);
          if (f == fragments_.end() || !FragmentApplies(type, f->second->type_condition.value))
            continue;
          // Tested before the fragment is marked as visited, so a deferred spread does not keep a
          // later plain spread of the same fragment from being expanded in place.
          if (auto label = DeferLabel(sel.directives)) {
            deferred.push_back(DeferredSet{&f->second->selection_set, std::move(*label)});
            continue;
          }
          // A second plain spread of a fragment would add only fields already collected for this
          // type, so it is passed over; this also ends a cycle of spreads.
          if (!visited.insert(sel.name.value).second) continue;
          stack.push_back({&f->second->selection_set, 0});
          break;
        }
      }
    }
  }

  PlanField Compile(const NamedType& type, Entry entry, int depth, bool first) {
    PlanField f;
    f.key = entry.key;
    // The four extra characters are the brace or comma, two quotes and the colon: `id` as first
    // field gives `{"id":`, a following `name` gives `,"name":`. GraphQL names need no JSON
    // escaping.
    f.prefix.reserve(entry.key.size() + 4);
    f.prefix += first ? '{' : ',';
    f.prefix += '"';
    f.prefix += entry.key;
    f.prefix += "\":";
    f.nodes = std::move(entry.nodes);
    // The first node speaks for all of them: in a validated document, nodes merged under one key
    // agree on field name and arguments.
    const ast::Selection& node = *f.nodes[0];
    f.field = FieldDefinition(type, node.name.value);
    // Without a definition only the key, prefix, nodes and kind are set; the other members keep
    // their defaults.
    if (!f.field) {
      f.kind =
          node.name.value == "__typename" ? PlanField::Kind::kTypename : PlanField::Kind::kUnknown;
      return f;
    }
    // The counter lives in a deque of the plan, so its address holds when the PlanField is moved
    // into its selection.
    f.member_hint = &plan_.member_hints.emplace_back(0);
    f.has_directives = !f.field->directives.empty();
    for (const auto* n : f.nodes) f.has_directives = f.has_directives || !n->directives.empty();
    // A failed conversion does not refuse the plan: the ArgumentError is stored in place of the
    // value. The variables passed are an empty map, because ConstantArguments has just ruled out
    // any use of them.
    if (!f.field->arguments.empty() && ConstantArguments(*f.field, node)) {
      f.arguments = &plan_.arguments.emplace_back(CoerceArgumentValues(
          schema_, NoHooks(), f.field->arguments, node.arguments, Value::Map({})));
      plan_.bytes += sizeof(*f.arguments);
    }
    const NamedType& named = f.field->type.Named();
    if (named.IsComposite()) {
      std::vector<const ast::SelectionSet*> sets;
      sets.reserve(f.nodes.size());
      // The sets of all nodes go down together, so `a { x } a { y }` yields one selection with x
      // and y.
      for (const auto* n : f.nodes) sets.push_back(&n->selection_set);
      if (named.IsAbstract()) {
        // Each member gets a selection of its own, as fragments may apply to one and not to
        // another.
        for (const NamedType* member : named.possible_types) {
          f.branches.push_back({member, Select(*member, sets, depth + 1)});
        }
      } else {
        f.branches.push_back({&named, Select(named, sets, depth + 1)});
      }
    }
    plan_.bytes += f.prefix.capacity() + f.nodes.capacity() * sizeof(void*) +
                   f.branches.capacity() * sizeof(PlanBranch);
    return f;
  }

  // nullptr for __typename (answered from the object's type) and for unknown fields.
  const Field* FieldDefinition(const NamedType& type, std::string_view name) const {
    // The two entry points exist only on the query type; under the same names on another type, the
    // ordinary lookup decides.
    if (name.size() > 2 && name[0] == '_' && name[1] == '_' && &type == schema_.QueryType()) {
      if (name == "__schema") return &schema_.SchemaField();
      if (name == "__type") return &schema_.TypeField();
    }
    return type.FieldNamed(name);
  }

  // Arguments convert ahead when they hold no variable and every input type they reach is
  // built in: the converters of custom scalars belong to an executor.
  bool ConstantArguments(const Field& field, const ast::Selection& node) {
    for (const auto& a : node.arguments) {
      if (HasVariables(a.value)) return false;
    }
    // All definitions are checked, not just the arguments written, because the conversion is given
    // all of them.
    for (const auto& def : field.arguments) {
      if (!BuiltInInput(def.type.Named())) return false;
    }
    return true;
  }

  // Scalars answer by their `builtin` flag, input objects by the types of their fields, and other
  // kinds, such as enums, need no converter.
  bool BuiltInInput(const NamedType& type) {
    if (type.kind == TypeKind::kScalar) return type.builtin;
    if (type.kind != TypeKind::kInputObject) return true;
    if (auto it = builtin_inputs_.find(&type); it != builtin_inputs_.end()) return it->second;
    builtin_inputs_[&type] = true;  // a cycle through this type decides nothing new
    bool all = true;
    for (const auto& f : type.input_fields) all = all && BuiltInInput(f.type.Named());
    builtin_inputs_[&type] = all;
    return all;
  }

  // A condition naming a type the schema lacks applies to nothing.
  bool FragmentApplies(const NamedType& type, std::string_view condition) const {
    const NamedType* t = schema_.Type(condition);
    return t && t->IsPossibleType(&type);
  }

  // Each directive can veto the selection, so `@skip(if: false) @include(if: false)` drops it. A
  // variable that is missing or not a boolean counts as false.
  bool ShouldInclude(const std::vector<ast::Directive>& directives) const {
    for (const auto& d : directives) {
      bool skip = d.name.value == "skip";
      if (!skip && d.name.value != "include") continue;
      for (const auto& a : d.arguments) {
        if (a.name.value != "if") continue;
        bool value = false;
        if (a.value.kind == ast::Value::Kind::kBoolean) {
          value = a.value.boolean;
        } else if (a.value.kind == ast::Value::Kind::kVariable) {
          const Value* v = conditions_.variables.Member(a.value.text);
          value = v && v->kind() == Value::Kind::kBoolean && v->AsBool();
        }
        // Drops the selection for skip with true and for include with false, the two cases where
        // the flags are equal.
        if (skip == value) return false;
      }
    }
    return true;
  }

  // When the selection is deferred, its label (nullopt inside: none given). Without a stream to
  // send further payloads on, or within a subscription, deferred fragments run in place.
  std::optional<std::optional<std::string>> DeferLabel(
      const std::vector<ast::Directive>& directives) const {
    if (!conditions_.incremental || op_.operation == ast::OperationType::kSubscription)
      return std::nullopt;
    for (const auto& d : directives) {
      if (d.name.value != "defer") continue;
      Value args = DirectiveArguments(d);
      const Value* on = args.Member("if");
      // Only an explicit false keeps the fragment in place; a missing or null `if` still defers
      // it.
      if (on && on->kind() == Value::Kind::kBoolean && !on->AsBool()) return std::nullopt;
      const Value* label = args.Member("label");
      if (label && label->kind() == Value::Kind::kString)
        return std::optional<std::string>(label->AsString());
      // The outer optional is set and the inner one empty: deferred without a label. Returning
      // nullopt would mean not deferred.
      return std::optional<std::string>();
    }
    return std::nullopt;
  }

  // An unknown directive or a failed conversion gives an empty map, which DeferLabel reads as
  // deferred without a label.
  Value DirectiveArguments(const ast::Directive& d) const {
    const DirectiveDefinition* def = schema_.Directive(d.name.value);
    if (!def) return Value::Map({});
    auto coerced = CoerceArgumentValues(schema_, NoHooks(), def->arguments, d.arguments,
                                        conditions_.variables);
    return coerced ? std::move(*coerced) : Value::Map({});
  }

  const Schema& schema_;
  const StringMap<const ast::FragmentDefinition*>& fragments_;
  const ast::OperationDefinition& op_;
  const PlanConditions& conditions_;
  OperationPlan& plan_;
  // An ordered map, because pairs and vectors compare out of the box but have no standard hash.
  std::map<std::pair<const NamedType*, std::vector<const ast::SelectionSet*>>, const PlanSelection*>
      memo_;
  std::unordered_map<const NamedType*, bool> builtin_inputs_;
};

}  // namespace

// On refusal the partly built plan is destroyed and the error points at the operation. Only
// Refused is caught; other exceptions, such as a failed allocation, reach the caller.
std::expected<std::unique_ptr<const OperationPlan>, GraphQLError> CompilePlan(
    const Schema& schema, const StringMap<const ast::FragmentDefinition*>& fragments,
    const ast::OperationDefinition& operation, const NamedType& root_type,
    const PlanConditions& conditions) {
  auto plan = std::make_unique<OperationPlan>();
  plan->schema = &schema;
  plan->operation = &operation;
  plan->root_type = &root_type;
  try {
    Compiler compiler(schema, fragments, operation, conditions, *plan);
    plan->root = compiler.Select(root_type, {&operation.selection_set}, 1);
  } catch (const Refused& r) {
    return std::unexpected(GraphQLError{r.message, {operation.loc}, {}});
  }
  plan->bytes += sizeof(OperationPlan);
  return std::unique_ptr<const OperationPlan>(std::move(plan));
}

}  // namespace qv::graphql
