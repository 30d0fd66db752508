/*
 * Answers introspection queries straight from the schema model: each resolver borrows a pointer
 * into the schema, or wraps a list of such pointers, as its result, and the resolvers of the next
 * level read that pointer back from `i.parent`. Data enters at `__schema` and `__type` on the
 * query type, and the C++ type borrowed there or by a later resolver must be the one the child
 * resolvers ask for with `As`. Nothing of the model is rebuilt, so the schema has to outlive the
 * values. Printed default values are the exception, being new strings built from the literal.
 */
#include <fmt/format.h>

#include "graphql/execution/executor_impl.h"
#include "graphql/language/printer.h"

// Resolvers of the introspection types, reading the schema model directly. A `__Type` value
// is either a NamedType or a wrapping TypeRef (list or non-null).
namespace qv::graphql {
namespace {

// Both C++ types that can stand behind a `__Type` value are borrowed under this one name, so one
// set of resolvers serves them and tells them apart with `TryAs<NamedType>`.
constexpr std::string_view kType = "__Type";

// A null pointer becomes a null value, which is how a schema without a mutation type or an unknown
// name given to `__type` is answered.
Value TypeValue(const NamedType* t) { return t ? Value::Borrow(t, kType) : Value(); }
// A plain reference is replaced by the type it names, so a TypeRef behind a `__Type` value is a
// list or non-null wrapper. The `kind` and `ofType` resolvers depend on this. The wrapper is
// borrowed by address, so pass a reference held by the schema, not a temporary.
Value TypeValue(const TypeRef& t) {
  if (t.kind == TypeRef::Kind::kNamed) return TypeValue(t.named);
  return Value::Borrow(&t, kType);
}

// Absent text becomes null, while text that is present but empty stays an empty string.
Value OptionalText(const std::optional<std::string>& s) {
  return s ? Value::StringView(*s) : Value();
}

// A missing argument, a null or a value of another kind counts as false, so deprecated members are
// hidden unless the query asks for them with true.
bool IncludeDeprecated(const ResolveInfo& info) {
  const Value* v = info.Arg("includeDeprecated");
  return v && v->kind() == Value::Kind::kBoolean && v->AsBool();
}

// Works for element types that have a `deprecation_reason`, and keeps their order. The loop must
// go by reference: the address of the schema's own element is borrowed, and a copy would be gone
// after each step.
template <typename T>
Value ListOf(const std::vector<T>& xs, const ResolveInfo& info) {
  bool all = IncludeDeprecated(info);
  std::vector<Value> items;
  for (const auto& x : xs) {
    if (all || !x.deprecation_reason) items.push_back(Value::Borrow(&x));
  }
  return Value::List(std::move(items));
}

// Unlike ListOf this filters nothing, and it goes through TypeValue so that the items carry the
// `__Type` name.
Value Types(const std::vector<const NamedType*>& types) {
  std::vector<Value> items;
  items.reserve(types.size());
  for (const auto* t : types) items.push_back(TypeValue(t));
  return Value::List(std::move(items));
}

// A default value as the reference prints it after coercion: input object members in the
// type's order with their own defaults filled in; nullopt when the literal does not fit.
std::optional<std::string> PrintDefault(const ast::Value& v, const TypeRef& type) {
  using K = ast::Value::Kind;
  // Null is settled before the non-null wrapper is removed below; afterwards it could no longer be
  // seen that the type forbids it.
  if (v.kind == K::kNull)
    return type.IsNonNull() ? std::nullopt : std::optional<std::string>("null");
  if (type.IsNonNull()) return PrintDefault(v, *type.of);
  if (type.IsList()) {
    // Wrapping happens once per list level: the literal 5 for `[[Int]]` recurses twice and prints
    // as `[[5]]`.
    if (v.kind != K::kList) {
      auto item = PrintDefault(v, *type.of);  // a single value coerces to a list of one
      return item ? std::optional<std::string>("[" + *item + "]") : std::nullopt;
    }
    std::string out = "[";
    // One item that does not fit rejects the whole list: `[1, null]` prints as it is for `[Int]`,
    // but gives nullopt for `[Int!]`.
    for (std::size_t i = 0; i < v.list.size(); ++i) {
      auto item = PrintDefault(v.list[i], *type.of);
      if (!item) return std::nullopt;
      out += (i ? ", " : "") + *item;
    }
    return out + "]";
  }
  const NamedType& named = *type.named;
  if (named.kind != TypeKind::kInputObject) {
    // Only the digits a canonical integer would have lose their quotes: "42" prints as 42 and "0"
    // as 0, while "042", "-5" and the empty string keep their quotes.
    if (named.name == "ID" && v.kind == K::kString && !v.text.empty() &&
        v.text.find_first_not_of("0123456789") == std::string::npos &&
        (v.text == "0" || v.text[0] != '0')) {
      return v.text;  // an integer-like ID prints as an Int
    }
    return Print(v);
  }
  if (v.kind != K::kObject) return std::nullopt;
  std::string out;
  // Going through the type's fields rather than the literal's gives the type's order. With fields
  // `a: Int = 1` and `b: Int`, the literal `{b: 2}` prints as `{a: 1, b: 2}`.
  for (const auto& f : named.input_fields) {
    const ast::Value* given = nullptr;
    for (const auto& of : v.fields) {
      if (of.name.value == f.name) given = &of.value;
    }
    // A member written as null counts as given, so the field's default does not replace it.
    if (!given) given = f.default_value ? &*f.default_value : nullptr;
    if (!given) {
      // A required field with neither a value nor a default makes the whole object unfit; an
      // optional one is simply left out.
      if (f.type.IsNonNull()) return std::nullopt;
      continue;
    }
    auto member = PrintDefault(*given, f.type);
    if (!member) return std::nullopt;
    // The separator depends on what has been written, not on the field's position, because earlier
    // fields may have been left out.
    out += (out.empty() ? "" : ", ") + f.name + ": " + *member;
  }
  return "{" + out + "}";
}

// Turns a failed registration into an exception, so that it cannot pass unnoticed.
void Must(Status s) {
  if (!s) throw Panic(s.error().Message());
}

using R = Result<Value>;

/// Adds resolvers to `ex`; a type or field the schema lacks is a bug of this file.
auto Adder(Executor& ex) {
  // The returned function holds the executor by reference and must not outlive it; the functions
  // below use it only while they run.
  return [&ex](std::string_view type, std::string_view field, Resolver r) {
    Must(ex.Resolve(type, field, std::move(r)));
  };
}

/// __schema and __type on the query type.
void RegisterEntryPoints(Executor& ex) {
  const Schema& schema = ex.schema();
  // Without a query type there is no object to attach the two fields to.
  if (!schema.QueryType()) return;
  const std::string& query = schema.QueryType()->name;
  auto on = Adder(ex);
  on(query, "__schema", [](const ResolveInfo& i) -> R { return Value::Borrow(&i.schema); });
  // The argument is dereferenced without a check, which relies on `name` being a required String
  // that was converted before the resolver runs.
  on(query, "__type",
     [](const ResolveInfo& i) -> R { return TypeValue(i.schema.Type(i.Arg("name")->AsString())); });
}

void RegisterSchemaFields(Executor& ex) {
  auto on = Adder(ex);
  on("__Schema", "description",
     [](const ResolveInfo& i) -> R { return OptionalText(i.parent.As<Schema>().Description()); });
  on("__Schema", "types",
     [](const ResolveInfo& i) -> R { return Types(i.parent.As<Schema>().Types()); });
  on("__Schema", "queryType",
     [](const ResolveInfo& i) -> R { return TypeValue(i.parent.As<Schema>().QueryType()); });
  on("__Schema", "mutationType",
     [](const ResolveInfo& i) -> R { return TypeValue(i.parent.As<Schema>().MutationType()); });
  on("__Schema", "subscriptionType",
     [](const ResolveInfo& i) -> R { return TypeValue(i.parent.As<Schema>().SubscriptionType()); });
  on("__Schema", "directives", [](const ResolveInfo& i) -> R {
    std::vector<Value> items;
    for (const auto* d : i.parent.As<Schema>().Directives()) items.push_back(Value::Borrow(d));
    return Value::List(std::move(items));
  });
}

/// __Type: wrappers answer only kind and ofType.
void RegisterTypeFields(Executor& ex) {
  auto on = Adder(ex);
  // Gives null for a wrapper, so the resolvers below test the result first and answer null for
  // fields that only named types have.
  auto named = [](const ResolveInfo& i) { return i.parent.TryAs<NamedType>(); };
  on("__Type", "kind", [named](const ResolveInfo& i) -> R {
    if (const auto* t = named(i)) return Value::EnumView(TypeKindName(t->kind));
    return Value::EnumView(i.parent.As<TypeRef>().IsList() ? "LIST" : "NON_NULL");
  });
  on("__Type", "name", [named](const ResolveInfo& i) -> R {
    const auto* t = named(i);
    return t ? Value::StringView(t->name) : Value();
  });
  on("__Type", "description", [named](const ResolveInfo& i) -> R {
    const auto* t = named(i);
    return t ? OptionalText(t->description) : Value();
  });
  on("__Type", "specifiedByURL", [named](const ResolveInfo& i) -> R {
    const auto* t = named(i);
    return t ? OptionalText(t->specified_by_url) : Value();
  });
  on("__Type", "fields", [named](const ResolveInfo& i) -> R {
    const auto* t = named(i);
    // Null and an empty list mean different things here: a scalar has no `fields` at all, while an
    // object type whose fields are all deprecated yields an empty list.
    if (!t || (t->kind != TypeKind::kObject && t->kind != TypeKind::kInterface)) return Value();
    return ListOf(t->fields, i);
  });
  on("__Type", "interfaces", [named](const ResolveInfo& i) -> R {
    const auto* t = named(i);
    if (!t || (t->kind != TypeKind::kObject && t->kind != TypeKind::kInterface)) return Value();
    return Types(t->interfaces);
  });
  on("__Type", "possibleTypes", [named](const ResolveInfo& i) -> R {
    const auto* t = named(i);
    if (!t || !t->IsAbstract()) return Value();
    return Types(t->possible_types);
  });
  on("__Type", "enumValues", [named](const ResolveInfo& i) -> R {
    const auto* t = named(i);
    if (!t || t->kind != TypeKind::kEnum) return Value();
    return ListOf(t->enum_values, i);
  });
  on("__Type", "inputFields", [named](const ResolveInfo& i) -> R {
    const auto* t = named(i);
    if (!t || t->kind != TypeKind::kInputObject) return Value();
    return ListOf(t->input_fields, i);
  });
  // Removes one wrapper per step: `[Int!]!` is read as NON_NULL, LIST, NON_NULL and then the
  // scalar Int, whose own `ofType` is null and ends the chain.
  on("__Type", "ofType", [named](const ResolveInfo& i) -> R {
    if (named(i)) return Value();
    return TypeValue(*i.parent.As<TypeRef>().of);
  });
}

void RegisterFieldFields(Executor& ex) {
  auto on = Adder(ex);
  on("__Field", "name",
     [](const ResolveInfo& i) -> R { return Value::StringView(i.parent.As<Field>().name); });
  on("__Field", "description",
     [](const ResolveInfo& i) -> R { return OptionalText(i.parent.As<Field>().description); });
  on("__Field", "args",
     [](const ResolveInfo& i) -> R { return ListOf(i.parent.As<Field>().arguments, i); });
  // Borrows the reference stored in the field itself when it is a wrapper, so the parent must be
  // the schema's own Field and not a copy.
  on("__Field", "type",
     [](const ResolveInfo& i) -> R { return TypeValue(i.parent.As<Field>().type); });
  on("__Field", "isDeprecated", [](const ResolveInfo& i) -> R {
    return Value::Boolean(i.parent.As<Field>().deprecation_reason.has_value());
  });
  on("__Field", "deprecationReason", [](const ResolveInfo& i) -> R {
    return OptionalText(i.parent.As<Field>().deprecation_reason);
  });
}

void RegisterInputValueFields(Executor& ex) {
  auto on = Adder(ex);
  on("__InputValue", "name",
     [](const ResolveInfo& i) -> R { return Value::StringView(i.parent.As<InputValue>().name); });
  on("__InputValue", "description",
     [](const ResolveInfo& i) -> R { return OptionalText(i.parent.As<InputValue>().description); });
  on("__InputValue", "type",
     [](const ResolveInfo& i) -> R { return TypeValue(i.parent.As<InputValue>().type); });
  // A default of null and no default differ: the first gives the string "null", the second a null
  // value. The printed text is local to this call, so it is moved into the value instead of being
  // viewed.
  on("__InputValue", "defaultValue", [](const ResolveInfo& i) -> R {
    const auto& v = i.parent.As<InputValue>();
    if (!v.default_value) return Value();
    auto printed = PrintDefault(*v.default_value, v.type);
    return printed ? Value::String(std::move(*printed)) : Value();
  });
  on("__InputValue", "isDeprecated", [](const ResolveInfo& i) -> R {
    return Value::Boolean(i.parent.As<InputValue>().deprecation_reason.has_value());
  });
  on("__InputValue", "deprecationReason", [](const ResolveInfo& i) -> R {
    return OptionalText(i.parent.As<InputValue>().deprecation_reason);
  });
}

void RegisterEnumValueFields(Executor& ex) {
  auto on = Adder(ex);
  on("__EnumValue", "name",
     [](const ResolveInfo& i) -> R { return Value::StringView(i.parent.As<EnumValue>().name); });
  on("__EnumValue", "description",
     [](const ResolveInfo& i) -> R { return OptionalText(i.parent.As<EnumValue>().description); });
  on("__EnumValue", "isDeprecated", [](const ResolveInfo& i) -> R {
    return Value::Boolean(i.parent.As<EnumValue>().deprecation_reason.has_value());
  });
  on("__EnumValue", "deprecationReason", [](const ResolveInfo& i) -> R {
    return OptionalText(i.parent.As<EnumValue>().deprecation_reason);
  });
}

void RegisterDirectiveFields(Executor& ex) {
  auto on = Adder(ex);
  on("__Directive", "name", [](const ResolveInfo& i) -> R {
    return Value::StringView(i.parent.As<DirectiveDefinition>().name);
  });
  on("__Directive", "description", [](const ResolveInfo& i) -> R {
    return OptionalText(i.parent.As<DirectiveDefinition>().description);
  });
  on("__Directive", "isRepeatable", [](const ResolveInfo& i) -> R {
    return Value::Boolean(i.parent.As<DirectiveDefinition>().repeatable);
  });
  // Locations are answered as enum values, not strings, and each one views the entry in the
  // schema's directive definition.
  on("__Directive", "locations", [](const ResolveInfo& i) -> R {
    std::vector<Value> items;
    for (const auto& l : i.parent.As<DirectiveDefinition>().locations)
      items.push_back(Value::EnumView(l));
    return Value::List(std::move(items));
  });
  on("__Directive", "args", [](const ResolveInfo& i) -> R {
    return ListOf(i.parent.As<DirectiveDefinition>().arguments, i);
  });
}

}  // namespace

// The first registration that fails throws out of here and leaves the later ones uninstalled, so
// do not go on using the executor after an exception.
void RegisterIntrospection(Executor& ex) {
  RegisterEntryPoints(ex);
  RegisterSchemaFields(ex);
  RegisterTypeFields(ex);
  RegisterFieldFields(ex);
  RegisterInputValueFields(ex);
  RegisterEnumValueFields(ex);
  RegisterDirectiveFields(ex);
}

}  // namespace qv::graphql
