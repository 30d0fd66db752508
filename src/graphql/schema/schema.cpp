/*
 * Turns schema text into a linked graph of types, fields and directives, and answers lookups by
 * name on the result. The builder parses the user's text and the built-in definitions, creates an
 * entry for each name, then fills in the bodies, so types may refer to each other in any order.
 * After that it picks the root types, derives the data that needs the whole graph (possible types,
 * field ids, listing order) and validates. Problems are gathered in one shared list that is tested
 * after the bodies and again after validation, and a schema is handed out only when it is empty.
 * The later steps follow type pointers without null checks, so they rely on the first of these
 * tests.
 */
#include "graphql/schema/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "graphql/language/parser.h"
#include "graphql/schema/builtins.h"
#include "graphql/suggestions.h"

namespace qv::graphql {
namespace {

// The first of `items` named `name`; the schema's short lists are searched in order.
template <typename T>
const T* FirstNamed(const std::vector<T>& items, std::string_view name) {
  // Searches by the `name` member and returns a pointer into the vector, so the result holds only
  // until the vector grows or is destroyed.
  auto it = std::ranges::find(items, name, &T::name);
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

// The spellings are the values of introspection's __TypeKind enum, which clients compare
// literally.
const char* TypeKindName(TypeKind kind) {
  switch (kind) {
    case TypeKind::kScalar: return "SCALAR";
    case TypeKind::kObject: return "OBJECT";
    case TypeKind::kInterface: return "INTERFACE";
    case TypeKind::kUnion: return "UNION";
    case TypeKind::kEnum: return "ENUM";
    case TypeKind::kInputObject: return "INPUT_OBJECT";
  }
  return "";
}

// Strips list and non-null wrappers until the named type is reached: for `[String!]!` it passes
// non-null, list and non-null, then returns String. The name must have been resolved, because the
// final pointer is dereferenced unchecked.
const NamedType& TypeRef::Named() const {
  const TypeRef* t = this;
  while (t->kind != Kind::kNamed) t = t->of.get();
  return *t->named;
}

// Rebuilds the source notation from the inside out: non-null around a list around Int gives "Int",
// then "[Int]", then "[Int]!". A name that was not resolved prints as "?".
std::string TypeRef::ToString() const {
  switch (kind) {
    case Kind::kNamed: return named ? named->name : "?";
    case Kind::kList: return "[" + of->ToString() + "]";
    case Kind::kNonNull: return of->ToString() + "!";
  }
  return {};
}

const InputValue* Field::Argument(std::string_view n) const { return FirstNamed(arguments, n); }

const InputValue* DirectiveDefinition::Argument(std::string_view n) const {
  return FirstNamed(arguments, n);
}

bool DirectiveDefinition::AllowedAt(std::string_view location) const {
  return std::find(locations.begin(), locations.end(), location) != locations.end();
}

// The index maps a name to a position in `fields`, which keeps declaration order for listing while
// lookups avoid a scan.
const Field* NamedType::FieldNamed(std::string_view n) const {
  auto it = field_index_.find(n);
  return it == field_index_.end() ? nullptr : &fields[it->second];
}

const EnumValue* NamedType::EnumValueNamed(std::string_view n) const {
  return FirstNamed(enum_values, n);
}

const InputValue* NamedType::InputField(std::string_view n) const {
  return FirstNamed(input_fields, n);
}

// A type counts as possible for itself, which lets callers pass an object type as well as an
// abstract one. Interfaces get their possible types in SchemaBuilder::Finish, so before that step
// they match nothing but themselves.
bool NamedType::IsPossibleType(const NamedType* object) const {
  if (object == this) return true;
  return std::find(possible_types.begin(), possible_types.end(), object) != possible_types.end();
}

// Returns nullptr for an unknown name, and also for a built-in scalar that the schema never
// references, since Finish drops those from the map.
const NamedType* Schema::Type(std::string_view name) const {
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second;
}

const DirectiveDefinition* Schema::Directive(std::string_view name) const {
  auto it = directives_.find(name);
  return it == directives_.end() ? nullptr : it->second;
}

// Returns nullptr when the schema does not offer this kind of operation, so callers must test the
// result.
const NamedType* Schema::RootType(ast::OperationType op) const {
  switch (op) {
    case ast::OperationType::kQuery: return query_;
    case ast::OperationType::kMutation: return mutation_;
    case ast::OperationType::kSubscription: return subscription_;
  }
  return nullptr;
}

namespace {

// Named types are compared by address, which works because Declare creates a single NamedType per
// name. The wrappers must match level by level, so `Int!` and `Int` differ.
bool SameType(const TypeRef& a, const TypeRef& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == TypeRef::Kind::kNamed) return a.named == b.named;
  return SameType(*a.of, *b.of);
}

// Covariance test of the GraphQL specification's IsValidImplementationFieldType.
bool IsSubType(const TypeRef& sub, const TypeRef& super) {
  // The order of the tests matters, as each one narrows what the next can meet. Take `[Dog!]!`
  // against `[Animal]`, with Dog implementing Animal: the outer non-null is dropped, both lists
  // are opened, the inner non-null is dropped, and Dog is found among Animal's possible types.
  if (SameType(sub, super)) return true;
  // A non-null promise must be kept by the subtype, so a nullable `sub` fails here.
  if (super.IsNonNull()) return sub.IsNonNull() && IsSubType(*sub.of, *super.of);
  // `super` is nullable from here on, and a stricter non-null `sub` still satisfies it, so the
  // wrapper is removed and the rest compared.
  if (sub.IsNonNull()) return IsSubType(*sub.of, super);
  if (super.IsList()) return sub.IsList() && IsSubType(*sub.of, *super.of);
  // `super` can only be a named type at this point, which a list never satisfies.
  if (sub.IsList()) return false;
  return super.named->IsAbstract() && sub.named->IsComposite() &&
         super.named->IsPossibleType(sub.named);
}

const char* KindWord(ast::TypeDefinition::Kind kind) {
  using K = ast::TypeDefinition::Kind;
  switch (kind) {
    case K::kScalar: return "scalar";
    case K::kObject: return "object";
    case K::kInterface: return "interface";
    case K::kUnion: return "union";
    case K::kEnum: return "enum";
    case K::kInputObject: return "input object";
  }
  return "";
}

// Converts by numeric position, so both enumerations must list the kinds in the same order.
// Inserting or moving a kind in one of them means doing the same in the other.
TypeKind KindOf(ast::TypeDefinition::Kind kind) {
  return static_cast<TypeKind>(static_cast<int>(kind));
}

std::optional<std::string> DescriptionOf(const std::optional<ast::Description>& d) {
  if (!d) return std::nullopt;
  return d->value;
}

const ast::Directive* FindDirective(const std::vector<ast::Directive>& ds, std::string_view name) {
  for (const auto& d : ds) {
    if (d.name.value == name) return &d;
  }
  return nullptr;
}

// Only a string literal counts: an argument that is absent, null or of another kind gives nullopt.
std::optional<std::string> StringArgument(const ast::Directive& d, std::string_view name) {
  for (const auto& a : d.arguments) {
    if (a.name.value == name && a.value.kind == ast::Value::Kind::kString) return a.value.text;
  }
  return std::nullopt;
}

// nullopt means not deprecated, so a bare `@deprecated` must still yield a text. It gets the
// default reason that the GraphQL specification gives the directive.
std::optional<std::string> DeprecationOf(const std::vector<ast::Directive>& ds) {
  const ast::Directive* d = FindDirective(ds, "deprecated");
  if (!d) return std::nullopt;
  return StringArgument(*d, "reason").value_or("No longer supported");
}

}  // namespace

// Holds the working state of a single build. Build moves the schema or the errors out at the end,
// so an instance serves one call.
class SchemaBuilder {
 public:
  // Runs the steps in a fixed order, each relying on the one before. Returns either a finished
  // schema or a non-empty list of errors.
  std::expected<std::shared_ptr<const Schema>, std::vector<GraphQLError>> Build(
      std::string_view sdl) {
    auto builtin = Parse(BuiltinSdl());
    auto user = Parse(sdl);
    // After a syntax error there is no tree to work on, so it is reported alone.
    if (!user) return std::unexpected(std::vector<GraphQLError>{user.error()});
    schema_ = std::make_shared<Schema>();
    // The user's document is declared first so that a built-in definition meets the user's entry
    // of the same name and can give way to it. Bodies are filled in the opposite order, so a
    // user's `extend` of a built-in type adds to a body that is already there.
    Declare(*user, false);
    Declare(*builtin, true);
    Define(*builtin);
    Define(*user);
    // Unresolved names leave null type pointers behind, each with an error recorded. Stopping here
    // keeps them away from Finish and Validate, which dereference those pointers.
    if (!errors_.empty()) return std::unexpected(std::move(errors_));
    RootTypes(*user);
    Finish();
    Validate();
    if (!errors_.empty()) return std::unexpected(std::move(errors_));
    return std::shared_ptr<const Schema>(std::move(schema_));
  }

 private:
  void Error(std::string message, std::vector<ast::Location> locations = {}) {
    errors_.push_back(GraphQLError{std::move(message), std::move(locations), {}});
  }

  // Creates every named type and directive so that references can be resolved in any order.
  void Declare(const ast::Document& doc, bool builtin) {
    for (const auto& def : doc.definitions) {
      if (auto* t = std::get_if<ast::TypeDefinition>(&def)) {
        // Extensions create no entry. Define applies them once all names exist, so an extension
        // may stand before the definition it extends.
        if (t->extension) continue;
        if (auto it = schema_->types_.find(t->name.value); it != schema_->types_.end()) {
          if (builtin) {
            // A user declaration of a built-in scalar stands for the built-in one.
            auto* existing = const_cast<NamedType*>(it->second);
            // Only a scalar may take the built-in's place: `type String { ... }` falls through to
            // the duplicate error. Marking the entry as built-in exempts it from Validate's checks
            // and lets Finish list it only where it is referenced, and `skipped_` makes Define
            // ignore its definitions.
            if (existing->kind == TypeKind::kScalar && IsBuiltinScalarName(t->name.value)) {
              existing->builtin = true;
              skipped_.insert(existing);
              continue;
            }
          }
          Error(fmt::format("There can be only one type named \"{}\".", t->name.value),
                {it->second->loc, t->loc});
          continue;
        }
        auto type = std::make_unique<NamedType>();
        type->kind = KindOf(t->kind);
        type->name = t->name.value;
        type->builtin = builtin;
        type->loc = t->name.loc;
        // The map holds plain pointers while `owned_types_` owns the objects. Each type has its
        // own allocation, so its address stays the same as the vector grows, and references from
        // other types depend on that.
        schema_->types_.emplace(type->name, type.get());
        schema_->owned_types_.push_back(std::move(type));
      } else if (auto* d = std::get_if<ast::DirectiveDefinition>(&def)) {
        if (auto it = schema_->directives_.find(d->name.value); it != schema_->directives_.end()) {
          // The user's document was declared earlier, so its version of the directive is already
          // in the map and stays.
          if (builtin) continue;  // the schema redefines a built-in directive
          Error(fmt::format("There can be only one directive named \"@{}\".", d->name.value),
                {it->second->loc, d->name.loc});
          continue;
        }
        auto dir = std::make_unique<DirectiveDefinition>();
        dir->name = d->name.value;
        dir->builtin = builtin;
        dir->loc = d->name.loc;
        schema_->directives_.emplace(dir->name, dir.get());
        schema_->owned_directives_.push_back(std::move(dir));
      } else if (std::holds_alternative<ast::OperationDefinition>(def) ||
                 std::holds_alternative<ast::FragmentDefinition>(def)) {
        Error("A schema text may not hold operations or fragments.",
              {ast::DefinitionLocation(def)});
      }
    }
  }

  // Lookups return const pointers, but the builder created these objects as non-const, so the cast
  // is legitimate while the schema is being built. The result is nullptr for an undeclared name.
  NamedType* Mutable(const std::string& name) {
    return const_cast<NamedType*>(schema_->Type(name));
  }

  void Define(const ast::Document& doc) {
    // Marks the types whose definition was handled in this document, so the body of a duplicate is
    // not merged into the first.
    std::unordered_set<const NamedType*> defined;
    for (const auto& def : doc.definitions) {
      if (auto* t = std::get_if<ast::TypeDefinition>(&def)) {
        NamedType* type = Mutable(t->name.value);
        if (!t->extension) {
          if (!type || skipped_.count(type) || !defined.insert(type).second) continue;
          if (type->kind != KindOf(t->kind)) continue;  // reported as a duplicate
          // The description comes from the definition alone. An extension skips this branch and
          // contributes only through DefineBody.
          type->description = DescriptionOf(t->description);
        } else if (!type) {
          Error(fmt::format("Cannot extend type \"{}\" because it is not defined.", t->name.value),
                {t->name.loc});
          continue;
        } else if (type->kind != KindOf(t->kind)) {
          Error(fmt::format("Cannot extend non-{} type \"{}\".", KindWord(t->kind), t->name.value),
                {t->name.loc});
          continue;
        }
        // Reached by a definition and by each valid extension, so the members of a type accumulate
        // in document order.
        DefineBody(*type, *t);
      } else if (auto* d = std::get_if<ast::DirectiveDefinition>(&def)) {
        auto* dir = const_cast<DirectiveDefinition*>(schema_->Directive(d->name.value));
        // Declare stored the name's location of the definition it accepted. A definition whose
        // name sits elsewhere was turned down there, and its body is left out.
        if (!dir || dir->loc != d->name.loc) continue;
        dir->description = DescriptionOf(d->description);
        dir->repeatable = d->repeatable;
        for (const auto& l : d->locations) dir->locations.push_back(l.value);
        dir->arguments = InputValues(d->arguments, "@" + dir->name, true);
      }
    }
  }

  // Appends to what the type already holds instead of replacing it, because it runs once for the
  // definition and once per extension. The duplicate checks look at the accumulated type, so a
  // field repeated in an extension is caught too.
  void DefineBody(NamedType& type, const ast::TypeDefinition& t) {
    type.directives.insert(type.directives.end(), t.directives.begin(), t.directives.end());
    if (const auto* sb = FindDirective(t.directives, "specifiedBy"))
      type.specified_by_url = StringArgument(*sb, "url");
    for (const auto& name : t.interfaces) {
      if (const NamedType* i = Resolve(name)) {
        type.interfaces.push_back(i);
        // Kept for ValidateInterfaces, whose errors point at the name in the `implements` list. If
        // an interface is listed twice, the later place overwrites the earlier one.
        interface_locs_[{&type, i}] = name.loc;
      }
    }
    for (const auto& f : t.fields) {
      if (type.field_index_.count(f.name.value)) {
        Error(fmt::format("Field \"{}.{}\" can only be defined once.", type.name, f.name.value),
              {type.fields[type.field_index_[f.name.value]].loc, f.name.loc});
        continue;
      }
      Field field;
      field.name = f.name.value;
      field.description = DescriptionOf(f.description);
      field.arguments = InputValues(f.arguments, type.name + "." + f.name.value, true);
      field.type = TypeOf(*f.type);
      field.deprecation_reason = DeprecationOf(f.directives);
      field.directives = f.directives;
      field.loc = f.name.loc;
      // Must come before the push: the current size is the position the field is about to take, so
      // the third field is stored under 2.
      type.field_index_.emplace(field.name, type.fields.size());
      type.fields.push_back(std::move(field));
    }
    for (const auto& m : t.union_members) {
      if (const NamedType* member = Resolve(m)) {
        // For a union, `possible_types` is simply its member list, filled here. Interfaces receive
        // theirs in Finish.
        if (std::find(type.possible_types.begin(), type.possible_types.end(), member) !=
            type.possible_types.end()) {
          Error(fmt::format("Union type {} can only include type {} once.", type.name, m.value),
                {m.loc});
          continue;
        }
        type.possible_types.push_back(member);
      }
    }
    for (const auto& e : t.enum_values) {
      if (type.EnumValueNamed(e.name.value)) {
        Error(
            fmt::format("Enum value \"{}.{}\" can only be defined once.", type.name, e.name.value),
            {e.name.loc});
        continue;
      }
      type.enum_values.push_back(EnumValue{e.name.value, DescriptionOf(e.description),
                                           DeprecationOf(e.directives), e.directives, e.name.loc});
    }
    // Duplicates are let through by the `false` and tested below against the whole type, which
    // also covers fields from earlier definitions or extensions and words the error for a field,
    // not an argument.
    auto inputs = InputValues(t.input_fields, type.name, false);
    for (auto& in : inputs) {
      if (type.InputField(in.name)) {
        Error(fmt::format("Field \"{}.{}\" can only be defined once.", type.name, in.name),
              {in.loc});
        continue;
      }
      type.input_fields.push_back(std::move(in));
    }
  }

  // Converts argument definitions or input fields. `arguments` turns on the duplicate check, where
  // `owner` gives the message its context: "Query.user" and `id` produce "Query.user(id:)".
  std::vector<InputValue> InputValues(const std::vector<ast::InputValueDefinition>& defs,
                                      const std::string& owner, bool arguments) {
    std::vector<InputValue> out;
    for (const auto& d : defs) {
      if (arguments && std::any_of(out.begin(), out.end(),
                                   [&](const InputValue& v) { return v.name == d.name.value; })) {
        Error(fmt::format("Argument \"{}({}:)\" can only be defined once.", owner, d.name.value),
              {d.name.loc});
        continue;
      }
      InputValue v;
      v.name = d.name.value;
      v.description = DescriptionOf(d.description);
      v.type = TypeOf(*d.type);
      v.default_value = d.default_value;
      v.deprecation_reason = DeprecationOf(d.directives);
      v.directives = d.directives;
      v.loc = d.name.loc;
      out.push_back(std::move(v));
    }
    return out;
  }

  // Returns nullptr only after recording an error, so callers may drop the reference or store the
  // null without reporting it themselves.
  const NamedType* Resolve(const ast::Name& name) {
    if (const NamedType* t = schema_->Type(name.value)) return t;
    std::vector<std::string> names;
    for (const auto& [n, _] : schema_->types_) names.push_back(n);
    // Sorted so that the suggestions do not depend on the map's iteration order.
    std::sort(names.begin(), names.end());
    Error(fmt::format("Unknown type \"{}\".{}", name.value,
                      DidYouMean(SuggestionList(name.value, names))),
          {name.loc});
    return nullptr;
  }

  // Builds the reference recursively: `[Int!]` becomes a list holding a non-null holding Int. The
  // named case sets no kind and relies on the default kind of TypeRef being the named one.
  TypeRef TypeOf(const ast::Type& t) {
    TypeRef r;
    switch (t.kind) {
      case ast::Type::Kind::kNamed: r.named = Resolve(t.name); break;
      case ast::Type::Kind::kList:
      case ast::Type::Kind::kNonNull:
        r.kind = t.kind == ast::Type::Kind::kList ? TypeRef::Kind::kList : TypeRef::Kind::kNonNull;
        r.of = std::make_shared<TypeRef>(TypeOf(*t.of));
        break;
    }
    return r;
  }

  // Reads the roots from the user's `schema` definition and its extensions. Errors found here do
  // not stop the build at once; they are returned after Validate, together with its own.
  void RootTypes(const ast::Document& doc) {
    const ast::SchemaDefinition* schema_def = nullptr;
    for (const auto& def : doc.definitions) {
      auto* s = std::get_if<ast::SchemaDefinition>(&def);
      if (!s) continue;
      if (!s->extension) {
        if (schema_def) {
          Error("Must provide only one schema definition.", {s->loc});
          continue;
        }
        schema_def = s;
        schema_->description_ = DescriptionOf(s->description);
      }
      for (const auto& op : s->operation_types) {
        // `slot` is a reference to the schema's own pointer, so the test and the assignment below
        // act on the chosen root directly. The first type given for an operation is kept and a
        // second one is an error.
        const NamedType*& slot = op.operation == ast::OperationType::kQuery ? schema_->query_
                                 : op.operation == ast::OperationType::kMutation
                                     ? schema_->mutation_
                                     : schema_->subscription_;
        if (slot) {
          Error(fmt::format("There can be only one {} type in schema.",
                            ast::OperationTypeName(op.operation)),
                {op.loc});
          continue;
        }
        slot = Resolve(op.type);
      }
    }
    // The conventional names apply only without a `schema` definition. When there is one, a type
    // that happens to be called Mutation is not a root unless listed. Types that do not exist
    // leave a null root, which Validate accepts for all but the query.
    if (!schema_def) {
      schema_->query_ = schema_->Type("Query");
      schema_->mutation_ = schema_->Type("Mutation");
      schema_->subscription_ = schema_->Type("Subscription");
    }
  }

  // Interface implementations, field identifiers, meta fields and the introspection order.
  void Finish() {
    // Inverts the `implements` lists: each object type adds itself to its interfaces. Interfaces
    // that implement other interfaces are not added, since a concrete value always has an object
    // type.
    for (const auto& t : schema_->owned_types_) {
      if (t->kind != TypeKind::kObject) continue;
      for (const NamedType* i : t->interfaces) {
        if (i->IsAbstract()) const_cast<NamedType*>(i)->possible_types.push_back(t.get());
      }
    }
    // Ids are dense across all types, built-in ones included, so per-field tables can be plain
    // vectors indexed by id. With 5 fields in all they get 0 to 4, the three meta fields get 5, 6
    // and 7, and `field_count_` becomes 8.
    std::uint32_t id = 0;
    for (const auto& t : schema_->owned_types_) {
      for (auto& f : t->fields) {
        f.parent = t.get();
        f.id = id++;
      }
    }
    auto meta = [&](std::string name, TypeRef type) {
      auto f = std::make_unique<Field>();
      f->name = std::move(name);
      f->type = std::move(type);
      f->id = id++;
      return f;
    };
    auto named = [&](const char* n) {
      return TypeRef{TypeRef::Kind::kNamed, schema_->Type(n), nullptr};
    };
    auto non_null = [](TypeRef t) {
      return TypeRef{TypeRef::Kind::kNonNull, nullptr, std::make_shared<TypeRef>(std::move(t))};
    };
    schema_->typename_field_ = meta("__typename", non_null(named("String")));
    schema_->schema_field_ = meta("__schema", non_null(named("__Schema")));
    // Nullable, unlike the other two meta fields, because a query may ask for a type name that
    // does not exist.
    schema_->type_field_ = meta("__type", named("__Type"));
    InputValue name_arg;
    name_arg.name = "name";
    name_arg.type = non_null(named("String"));
    schema_->type_field_->arguments.push_back(std::move(name_arg));
    schema_->field_count_ = id;

    // Types in the order the reference collects them: declared types in document order, each
    // followed by the built-in types it is first to reference; then those of the directives
    // and the introspection types.
    std::unordered_set<const NamedType*> seen;
    // `visit` and `children` call each other, so this one is declared as a std::function first and
    // assigned once `children` exists.
    std::function<void(const NamedType*)> visit;
    auto children = [&](const NamedType* t) {
      if (t->kind == TypeKind::kUnion) {
        for (const NamedType* m : t->possible_types) visit(m);
      }
      for (const NamedType* i : t->interfaces) visit(i);
      for (const auto& f : t->fields) {
        visit(&f.type.Named());
        for (const auto& a : f.arguments) visit(&a.type.Named());
      }
      for (const auto& f : t->input_fields) visit(&f.type.Named());
    };
    visit = [&](const NamedType* t) {
      // Marking the type before descending ends the recursion on types that refer to themselves or
      // to each other.
      if (!t || !seen.insert(t).second) return;
      schema_->type_list_.push_back(t);
      children(t);
    };
    // User types are marked up front so that `visit` adds only built-in ones, while the next loop
    // lists the user types in declaration order. For `type Query { a: Int b: User } type User {
    // id: ID }` the list begins Query, Int, User, ID.
    for (const auto& t : schema_->owned_types_) {
      if (!t->builtin) seen.insert(t.get());
    }
    for (const auto& t : schema_->owned_types_) {
      if (t->builtin) continue;
      schema_->type_list_.push_back(t.get());
      children(t.get());
    }
    // The schema's own directives come first, then the built-in ones.
    for (const auto& d : schema_->owned_directives_) {
      if (!d->builtin) schema_->directive_list_.push_back(d.get());
    }
    for (const char* builtin_directive :
         {"include", "skip", "deprecated", "specifiedBy", "defer"}) {
      const auto* d = schema_->Directive(builtin_directive);
      // A built-in directive that the user redefined is not flagged as built-in and was listed by
      // the loop above, so it is not added twice.
      if (d && d->builtin) schema_->directive_list_.push_back(d);
    }
    for (const auto* d : schema_->directive_list_) {
      for (const auto& a : d->arguments) visit(&a.type.Named());
    }
    visit(schema_->Type("__Schema"));
    // As in the reference, built-in scalars that nothing references are not part of the schema.
    for (auto it = schema_->types_.begin(); it != schema_->types_.end();) {
      // Only built-in types can be dropped, as all user types were marked as seen. The objects
      // stay in `owned_types_`, so their field ids and addresses remain valid; just the lookup by
      // name stops finding them.
      it = seen.count(it->second) ? std::next(it) : schema_->types_.erase(it);
    }
  }

  // Collects every violation it finds instead of stopping at the first. It must follow Finish,
  // because the subtype test needs the interfaces' possible types.
  void Validate() {
    if (!schema_->query_) {
      Error("Query root type must be provided.");
    } else if (schema_->query_->kind != TypeKind::kObject) {
      Error(fmt::format("Query root type must be Object type, it cannot be {}.",
                        schema_->query_->name),
            {schema_->query_->loc});
    }
    if (schema_->mutation_ && schema_->mutation_->kind != TypeKind::kObject) {
      Error(fmt::format("Mutation root type must be Object type if provided, it cannot be {}.",
                        schema_->mutation_->name),
            {schema_->mutation_->loc});
    }
    if (schema_->subscription_ && schema_->subscription_->kind != TypeKind::kObject) {
      Error(fmt::format("Subscription root type must be Object type if provided, it cannot be {}.",
                        schema_->subscription_->name),
            {schema_->subscription_->loc});
    }
    for (const auto& d : schema_->owned_directives_) {
      for (const auto& a : d->arguments) {
        if (!a.type.Named().IsInput()) {
          Error(fmt::format("The type of @{}({}:) must be Input Type but got: {}.", d->name, a.name,
                            a.type.ToString()),
                {a.loc});
        }
      }
    }
    for (const auto& t : schema_->owned_types_) {
      // Built-in types are exempt, among them the introspection types, whose names start with the
      // reserved "__".
      if (t->builtin) continue;
      if (t->name.starts_with("__")) {
        Error(fmt::format("Name \"{}\" must not begin with \"__\", which is reserved by GraphQL "
                          "introspection.",
                          t->name),
              {t->loc});
      }
      switch (t->kind) {
        case TypeKind::kObject:
        case TypeKind::kInterface:
          ValidateFields(*t);
          ValidateInterfaces(*t);
          break;
        case TypeKind::kUnion:
          if (t->possible_types.empty()) {
            Error(fmt::format("Union type {} must define one or more member types.", t->name),
                  {t->loc});
          }
          for (const NamedType* m : t->possible_types) {
            if (m->kind != TypeKind::kObject) {
              Error(
                  fmt::format("Union type {} can only include Object types, it cannot include {}.",
                              t->name, m->name),
                  {t->loc});
            }
          }
          break;
        case TypeKind::kEnum:
          if (t->enum_values.empty())
            Error(fmt::format("Enum type {} must define one or more values.", t->name), {t->loc});
          break;
        case TypeKind::kInputObject:
          if (t->input_fields.empty()) {
            Error(fmt::format("Input Object type {} must define one or more fields.", t->name),
                  {t->loc});
          }
          for (const auto& f : t->input_fields) {
            // The check looks through the wrappers while the message prints the whole reference: a
            // field of type `[User]`, with User an object type, is refused because of User and
            // shown as "[User]".
            if (!f.type.Named().IsInput()) {
              Error(fmt::format("The type of {}.{} must be Input Type but got: {}.", t->name,
                                f.name, f.type.ToString()),
                    {f.loc});
            }
          }
          break;
        case TypeKind::kScalar: break;
      }
    }
  }

  void ValidateFields(const NamedType& t) {
    if (t.fields.empty())
      Error(fmt::format("Type {} must define one or more fields.", t.name), {t.loc});
    for (const auto& f : t.fields) {
      if (f.name.starts_with("__")) {
        Error(fmt::format("Name \"{}\" must not begin with \"__\", which is reserved by GraphQL "
                          "introspection.",
                          f.name),
              {f.loc});
      }
      if (!f.type.Named().IsOutput()) {
        Error(fmt::format("The type of {}.{} must be Output Type but got: {}.", t.name, f.name,
                          f.type.ToString()),
              {f.loc});
      }
      for (const auto& a : f.arguments) {
        if (!a.type.Named().IsInput()) {
          Error(fmt::format("The type of {}.{}({}:) must be Input Type but got: {}.", t.name,
                            f.name, a.name, a.type.ToString()),
                {a.loc});
        }
      }
    }
  }

  // Each failed check moves on to the next interface, so fields are compared only with a real
  // interface, other than the type itself, that has not been handled yet.
  void ValidateInterfaces(const NamedType& t) {
    std::unordered_set<const NamedType*> seen;
    for (const NamedType* i : t.interfaces) {
      // DefineBody stores a location whenever it adds an interface, so the entry exists.
      ast::Location loc = interface_locs_[{&t, i}];
      if (i->kind != TypeKind::kInterface) {
        Error(fmt::format("Type {} must only implement Interface types, it cannot implement {}.",
                          t.name, i->name),
              {loc});
        continue;
      }
      if (i == &t) {
        Error(fmt::format(
                  "Type {} cannot implement itself because it would create a circular reference.",
                  t.name),
              {loc});
        continue;
      }
      if (!seen.insert(i).second) {
        Error(fmt::format("Type {} can only implement {} once.", t.name, i->name), {loc});
        continue;
      }
      // If Resource implements Node, a type that implements Resource must list Node as well. One
      // level is enough here, because Resource is checked in the same way against its own
      // interfaces.
      for (const NamedType* transitive : i->interfaces) {
        if (std::find(t.interfaces.begin(), t.interfaces.end(), transitive) == t.interfaces.end()) {
          Error(fmt::format("Type {} must implement {} because it is implemented by {}.", t.name,
                            transitive->name, i->name),
                {loc});
        }
      }
      ValidateImplementation(t, *i);
    }
  }

  // Checks that `t` can stand in wherever `iface` is expected: it has every field, returns types
  // at least as specific and accepts the same arguments.
  void ValidateImplementation(const NamedType& t, const NamedType& iface) {
    for (const auto& ifield : iface.fields) {
      const Field* field = t.FieldNamed(ifield.name);
      if (!field) {
        Error(fmt::format("Interface field {}.{} expected but {} does not provide it.", iface.name,
                          ifield.name, t.name),
              {ifield.loc, t.loc});
        continue;
      }
      if (!IsSubType(field->type, ifield.type)) {
        Error(fmt::format("Interface field {}.{} expects type {} but {}.{} is type {}.", iface.name,
                          ifield.name, ifield.type.ToString(), t.name, field->name,
                          field->type.ToString()),
              {ifield.loc, field->loc});
      }
      for (const auto& iarg : ifield.arguments) {
        const InputValue* arg = field->Argument(iarg.name);
        if (!arg) {
          Error(fmt::format(
                    "Interface field argument {}.{}({}:) expected but {}.{} does not provide it.",
                    iface.name, ifield.name, iarg.name, t.name, field->name),
                {iarg.loc, field->loc});
        } else if (!SameType(arg->type, iarg.type)) {
          Error(
              fmt::format(
                  "Interface field argument {}.{}({}:) expects type {} but {}.{}({}:) is type {}.",
                  iface.name, ifield.name, iarg.name, iarg.type.ToString(), t.name, field->name,
                  arg->name, arg->type.ToString()),
              {iarg.loc, arg->loc});
        }
      }
      for (const auto& arg : field->arguments) {
        // Extra arguments are allowed as long as a query written against the interface can leave
        // them out: `first: Int` and `first: Int! = 10` pass, `first: Int!` does not.
        if (!ifield.Argument(arg.name) && arg.type.IsNonNull() && !arg.default_value) {
          Error(fmt::format("Object field {}.{} includes required argument {} that is missing from "
                            "the Interface field {}.{}.",
                            t.name, field->name, arg.name, iface.name, ifield.name),
                {arg.loc, ifield.loc});
        }
      }
    }
  }

  // The standard library has no hash for pairs. Shifting the second hash makes the order of the
  // two types count, as (A, B) and (B, A) are different keys.
  struct PairHash {
    std::size_t operator()(const std::pair<const NamedType*, const NamedType*>& p) const {
      return std::hash<const void*>{}(p.first) ^ (std::hash<const void*>{}(p.second) << 1);
    }
  };

  std::shared_ptr<Schema> schema_;
  std::vector<GraphQLError> errors_;
  // Built-in scalars that the user's text declares as well; Define passes over their definitions
  // in both documents.
  std::unordered_set<const NamedType*> skipped_;
  // Where each (type, interface) pair was written, filled by DefineBody and read by
  // ValidateInterfaces.
  std::unordered_map<std::pair<const NamedType*, const NamedType*>, ast::Location, PairHash>
      interface_locs_;
};

std::expected<std::shared_ptr<const Schema>, std::vector<GraphQLError>> Schema::Build(
    std::string_view sdl) {
  // A fresh builder per call, so no state carries over from one schema to the next.
  return SchemaBuilder().Build(sdl);
}

}  // namespace qv::graphql
