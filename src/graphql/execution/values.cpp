/*
 * Turns client input into typed Values before fields run, and writes leaf results as JSON text
 * afterwards. CoerceVariableValues comes first: it resolves each declared type, walks the client's
 * JSON with VariableCoercer and builds a map of variables. CoerceArgumentValues then needs that
 * map, because FromLiteral and its helpers look variables up in it and take what they find as
 * already coerced. In both maps a missing name differs from an explicit null, and defaults fill in
 * just for the missing one. SerializeLeaf goes the other way, appending one scalar or enum to the
 * response.
 */
#include "graphql/execution/values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/json_string.h"
#include "graphql/language/printer.h"
#include "graphql/suggestions.h"

namespace qv::graphql {

// Declared ahead because VariableCoercer::CoerceObject needs it for field defaults, while the
// definition has to follow FromLiteral further down.
std::expected<Value, std::string> CoerceLiteral(const Schema& schema, const Executor::Impl& impl,
                                                const ast::Value& v, const TypeRef& type,
                                                const Value& variables);

namespace {

using Json = json::Node;

// Depth counts from 0 at the outermost value, so containers at depths 0 to 2 are opened and one at
// depth 3 is abbreviated: {a:{b:{c:{d:1}}}} prints as { a: { b: { c: [Object] } } }.
constexpr int kMaxInspectDepth = 2;
constexpr std::size_t kMaxInspectItems = 10;

// A value as the reference implementation's messages show it: { a: 1, b: [1, 2] }.
std::string Inspect(const Json& v, int depth = 0) {
  switch (v.kind()) {
    case Json::Kind::kObject: {
      // Tested before the depth limit, so an empty object prints as {} however deep it sits; empty
      // arrays get the same treatment below.
      if (v.Members().empty()) return "{}";
      if (depth > kMaxInspectDepth) return "[Object]";
      std::string out = "{ ";
      bool first = true;
      for (const auto& [k, x] : v.Members()) {
        if (!first) out += ", ";
        first = false;
        out += k + ": " + Inspect(x, depth + 1);
      }
      return out + " }";
    }
    case Json::Kind::kArray: {
      const auto& items = v.Items();
      if (items.empty()) return "[]";
      if (depth > kMaxInspectDepth) return "[Array]";
      std::string out = "[";
      // Long arrays are cut so that an error message stays short: 12 items print the first 10 and
      // then "... 2 more items", 11 items end in "... 1 more item".
      std::size_t n = std::min(items.size(), kMaxInspectItems);
      for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + Inspect(items[i], depth + 1);
      if (items.size() > n)
        out +=
            fmt::format(", ... {} more item{}", items.size() - n, items.size() - n == 1 ? "" : "s");
      return out + "]";
    }
    // Numbers go through the JavaScript formatter rather than Dump, so a double of 1.0 shows as 1.
    case Json::Kind::kNumber: return FormatJsNumber(v.AsDouble());
    default: return v.Dump();
  }
}

// The range of the Int type, shared by variables, literals and results so that all three accept
// the same numbers.
bool IsInt32(std::int64_t i) {
  return i >= std::numeric_limits<std::int32_t>::min() &&
         i <= std::numeric_limits<std::int32_t>::max();
}

// Where a variable's bad part sits, as the reference prints it: "v.field[0]".
struct InputPath {
  // Each part keeps its own punctuation, so joining the parts gives the printed path and Upload
  // can tell names from indexes by the first character.
  std::vector<std::string> parts;  // ".name" or "[i]"
  std::string Upload() const {     // "name.field.0" as the multipart map writes it
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty()) out += '.';
      // A name loses its dot and an index loses both brackets: the parts ".files" and "[0]" become
      // "files.0".
      out += p[0] == '.' ? p.substr(1) : p.substr(1, p.size() - 2);
    }
    return out;
  }
};

// The value pointer borrows from the client's JSON and points at the exact part that failed, so an
// InputError must be used while that JSON is alive. The path is already joined text and stays
// valid after the walk moves on.
struct InputError {
  std::string path;
  const Json* value;
  std::string message;
};

std::string_view KindName(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::kNull: return "null";
    case Json::Kind::kBoolean: return "bool";
    case Json::Kind::kNumber: return "number";
    case Json::Kind::kString: return "string";
    case Json::Kind::kArray: return "array";
    case Json::Kind::kObject: return "object";
  }
  return "value";
}

// Coerces one variable's JSON by recursion on its type, stopping at the first bad part. It holds
// references to the schema, the hooks and the uploads, so it must not outlive the call that
// supplied them.
class VariableCoercer {
 public:
  VariableCoercer(const Schema& schema, const Executor::Impl& impl,
                  const std::vector<std::pair<std::string, Value>>& uploads)
      : schema_(schema), impl_(impl), uploads_(uploads) {}

  // The path names the position of the value being coerced. Whoever recurses pushes a part before
  // the call and pops it straight after, before looking at the result, so the path is back to its
  // old state on failure too.
  std::expected<Value, InputError> Coerce(const Json& v, const TypeRef& type, InputPath& path) {
    // Uploads are matched by position ahead of the null test below, so a file takes the place of
    // whatever the JSON holds there, and a null placeholder is accepted even under a non-null
    // type.
    if (!uploads_.empty()) {
      std::string key = path.Upload();
      for (const auto& [p, file] : uploads_) {
        if (p == key) return file;
      }
    }
    if (type.IsNonNull()) {
      if (v.IsNull())
        return Error(
            path, v,
            fmt::format("Expected non-nullable type \"{}\" not to be null.", type.ToString()));
      // With null ruled out, the wrapped type is coerced at the same path, since a non-null
      // wrapper adds no level to the value.
      return Coerce(v, *type.of, path);
    }
    if (v.IsNull()) return Value();
    if (type.IsList()) {
      std::vector<Value> items;
      // A single value stands for a list of one: 5 for [Int] gives [5], and for [[Int]] gives
      // [[5]]. No index is pushed, because the client wrote none and an error should point at the
      // value as sent.
      if (!v.IsArray()) {
        auto item = Coerce(v, *type.of, path);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
        return Value::List(std::move(items));
      }
      items.reserve(v.Items().size());
      for (std::size_t i = 0; i < v.Items().size(); ++i) {
        path.parts.push_back(fmt::format("[{}]", i));
        auto item = Coerce(v.Items()[i], *type.of, path);
        path.parts.pop_back();
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
      return Value::List(std::move(items));
    }
    // Non-null and list wrappers have been peeled off and null has been handled, so from here on
    // the type is a named one and the value is not null.
    const NamedType& named = *type.named;
    if (named.kind == TypeKind::kInputObject) return CoerceObject(v, named, path);
    if (named.kind == TypeKind::kEnum) {
      if (!v.IsString()) return Error(path, v, "enums must be strings");
      const EnumValue* e = named.EnumValueNamed(v.AsString());
      if (!e) return Error(path, v, fmt::format("{} is not a valid {}", v.AsString(), named.name));
      // The view refers to the name in the type's definition, not to the client's text, so the
      // result does not depend on the request's JSON but does need the schema to stay alive.
      return Value::EnumView(e->name);
    }
    auto r = CoerceScalar(v, named);
    if (!r) return Error(path, v, std::move(r.error()));
    return std::move(*r);
  }

 private:
  // The joined path still starts with a dot, as in ".v.field[0]"; CoerceVariableValues strips it
  // and relies on it when measuring the length.
  std::unexpected<InputError> Error(const InputPath& path, const Json& v, std::string message) {
    std::string p;
    for (const auto& part : path.parts) p += part;
    return std::unexpected(InputError{std::move(p), &v, std::move(message)});
  }

  std::expected<Value, InputError> CoerceObject(const Json& v, const NamedType& type,
                                                InputPath& path) {
    if (!v.IsObject())
      return Error(path, v, fmt::format("Expected type \"{}\" to be an object.", type.name));
    Value::Members members;
    // Walking the definitions rather than the client's keys gives members in schema order, and
    // lets missing fields be found. A field sent as null becomes a null member, while an omitted
    // optional one without a default gets no member.
    for (const auto& f : type.input_fields) {
      const Json* given = v.Find(f.name);
      if (!given) {
        if (f.default_value) {
          // The empty map means that a default is coerced with no variables in sight, so it cannot
          // depend on the request.
          auto d = CoerceLiteral(schema_, impl_, *f.default_value, f.type, Value::Map({}));
          if (d) members.emplace_back(f.name, std::move(*d));
        } else if (f.type.IsNonNull()) {
          // The error carries the whole enclosing object, since the missing field has no value or
          // path of its own to show.
          return Error(path, v,
                       fmt::format("Field \"{}\" of required type \"{}\" was not provided.", f.name,
                                   f.type.ToString()));
        }
        continue;
      }
      path.parts.push_back("." + f.name);
      auto c = Coerce(*given, f.type, path);
      path.parts.pop_back();
      if (!c) return std::unexpected(c.error());
      members.emplace_back(f.name, std::move(*c));
    }
    // Unknown keys are looked for after the known fields, so a missing or bad known field is
    // reported first. The suggestions are drawn from the names this type does have.
    for (const auto& [key, _] : v.Members()) {
      if (!type.InputField(key)) {
        std::vector<std::string> names;
        for (const auto& f : type.input_fields) names.push_back(f.name);
        return Error(path, v,
                     fmt::format("Field \"{}\" is not defined by type \"{}\".{}", key, type.name,
                                 DidYouMean(SuggestionList(key, names))));
      }
    }
    return Value::Map(std::move(members));
  }

  // Built-in scalars are picked by name and are strict about the JSON kind: "5" is no Int and 1 is
  // no Boolean. ID is the lenient one, taking strings, numbers and booleans as text.
  std::expected<Value, std::string> CoerceScalar(const Json& v, const NamedType& type) {
    const std::string& name = type.name;
    if (name == "String") {
      if (!v.IsString())
        return std::unexpected("String cannot represent a non string value: " + Inspect(v));
      return Value::String(v.AsString());
    }
    if (name == "Boolean") {
      if (!v.IsBoolean())
        return std::unexpected("Boolean cannot represent a non boolean value: " + Inspect(v));
      return Value::Boolean(v.AsBool());
    }
    if (name == "Int") {
      if (!v.IsNumber())
        return std::unexpected("Int cannot represent non-integer value: " + Inspect(v));
      if (auto i = v.AsInteger()) {
        if (!IsInt32(*i))
          return std::unexpected("Int cannot represent non 32-bit signed integer value: " +
                                 Inspect(v));
        return Value::Int(*i);
      }
      // A number that AsInteger does not yield can still pass if it is whole. 2.5 differs from its
      // floor of 2 and fails, and NaN fails too because it is unequal to everything.
      double d = v.AsDouble();
      if (d != std::floor(d))
        return std::unexpected("Int cannot represent non-integer value: " + Inspect(v));
      // Infinity equals its own floor, so this range test is what stops it. It must also come
      // before the cast, because converting a double outside the target's range is undefined
      // behaviour.
      if (d < INT32_MIN || d > INT32_MAX) {
        return std::unexpected("Int cannot represent non 32-bit signed integer value: " +
                               Inspect(v));
      }
      return Value::Int(static_cast<std::int64_t>(d));
    }
    if (name == "Float") {
      if (!v.IsNumber() || !std::isfinite(v.AsDouble())) {
        return std::unexpected("Float cannot represent non numeric value: " + Inspect(v));
      }
      // Integers are widened here, so a Float argument arrives as kFloat whether the client wrote
      // 3 or 3.5.
      return Value::Float(v.AsDouble());
    }
    if (name == "ID") {
      if (v.IsString()) return Value::String(v.AsString());
      // A number from JSON text keeps the client's digits; a double built in code has none.
      if (v.IsNumber()) {
        if (!v.NumberText().empty()) return Value::String(std::string(v.NumberText()));
        return Value::String(fmt::format("{:.6f}", v.AsDouble()));
      }
      if (v.IsBoolean()) return Value::String(v.AsBool() ? "true" : "false");
      return std::unexpected(fmt::format("{} is not a string", KindName(v)));
    }
    // Hooks are keyed by the address of the type, so the lookup works with the schema's own
    // NamedType object and not with a copy of it.
    auto hooks = impl_.scalars.find(&type);
    if (hooks != impl_.scalars.end() && hooks->second.parse) {
      auto r = hooks->second.parse(v.ToJson());
      // The hook's own message is passed on and ends up after the semicolon in the "got invalid
      // value" error.
      if (!r) return std::unexpected(r.error().Message());
      return std::move(*r);
    }
    return FromJson(v);
  }

  // A custom scalar without a converter takes the value's natural form.
  static Value FromJson(const Json& v) {
    // Recursion follows the nesting of the JSON, which CoerceVariableValues has limited before any
    // coercion starts. Null falls to the default branch and becomes a null Value.
    switch (v.kind()) {
      case Json::Kind::kBoolean: return Value::Boolean(v.AsBool());
      case Json::Kind::kNumber:
        // Integers are tried first so that they keep all 64 bits; going through a double would
        // round those beyond 2^53.
        if (auto i = v.AsInteger()) return Value::Int(*i);
        return Value::Float(v.AsDouble());
      case Json::Kind::kString: return Value::String(v.AsString());
      case Json::Kind::kArray: {
        std::vector<Value> items;
        for (const auto& x : v.Items()) items.push_back(FromJson(x));
        return Value::List(std::move(items));
      }
      case Json::Kind::kObject: {
        Value::Members m;
        for (const auto& [k, x] : v.Members()) m.emplace_back(k, FromJson(x));
        return Value::Map(std::move(m));
      }
      default: return Value();
    }
  }

  const Schema& schema_;
  const Executor::Impl& impl_;
  const std::vector<std::pair<std::string, Value>>& uploads_;
};

}  // namespace

std::string FormatJsNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  if (d == 0) return "0";
  // Stripping the sign here lets the rest assume a positive number, and negative zero has already
  // become "0" above.
  if (d < 0) return "-" + FormatJsNumber(-d);
  // The shortest digits that read back as `d`, placed by ECMAScript's Number::toString rules.
  char buf[40];
  // Scientific form gives the digits and the exponent separately. The longest shortest form of a
  // positive double has 17 digits, a point and a three-digit exponent, 23 or 24 characters, so the
  // buffer has room to spare.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is skipped; a minus sign is left for it
  // to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  int k = static_cast<int>(digits.size());
  // n is where the decimal point falls, counted from the first digit, and k is the number of
  // digits. For 12.5 the text is 1.25e+01, so the digits are "125", k is 3 and n is 2.
  int n = exp + 1;
  // A whole number is padded with zeros: 1500 has the digits "15" and n = 4, so two zeros follow.
  if (k <= n && n <= 21) return digits + std::string(static_cast<std::size_t>(n - k), '0');
  // The point falls inside the digits: "125" with n = 2 splits into "12.5".
  if (0 < n && n <= 21)
    return digits.substr(0, static_cast<std::size_t>(n)) + "." +
           digits.substr(static_cast<std::size_t>(n));
  // Small fractions get leading zeros: 0.00125 has n = -2, giving "0." then "00" then "125". 1e-6
  // has n = -5 and is still written out, while 1e-7 has n = -6 and takes the exponent form below.
  if (-6 < n && n <= 0) return "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  // The exponent form puts the point after the first digit: 1.5e21 has n = 22, past the limit of
  // 21, and comes out as "1.5e+21". A single digit gets no point, as in "1e-7".
  std::string out = digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  return out + "e" + (n - 1 < 0 ? "-" : "+") + std::to_string(std::abs(n - 1));
}

// Builds the wrappers from the inside out, so [ID!]! becomes non-null of list of non-null of ID. A
// name the schema does not know makes the whole type nullopt, however deeply it is wrapped.
std::optional<TypeRef> TypeFromAst(const Schema& schema, const ast::Type& type) {
  TypeRef r;
  if (type.kind == ast::Type::Kind::kNamed) {
    r.named = schema.Type(type.name.value);
    if (!r.named) return std::nullopt;
    return r;
  }
  auto inner = TypeFromAst(schema, *type.of);
  if (!inner) return std::nullopt;
  r.kind = type.kind == ast::Type::Kind::kList ? TypeRef::Kind::kList : TypeRef::Kind::kNonNull;
  r.of = std::make_shared<TypeRef>(std::move(*inner));
  return r;
}

namespace {

// Carries no message on purpose: FromLiteral's callers word the error themselves, since they know
// the argument or variable concerned.
struct Invalid {};

// Declared ahead because lists and input objects call it for their elements and fields, and it
// calls them in turn.
std::expected<Value, Invalid> FromLiteral(const Schema& schema, const Executor::Impl& impl,
                                          const ast::Value& v, const TypeRef& type,
                                          const Value& variables);

/// A list literal, or a single value coerced as a list of one.
std::expected<Value, Invalid> ListFromLiteral(const Schema& schema, const Executor::Impl& impl,
                                              const ast::Value& v, const TypeRef& type,
                                              const Value& variables) {
  using K = ast::Value::Kind;
  std::vector<Value> items;
  // As with variables, a single literal is taken as a list of one. A bare variable does not get
  // here, since FromLiteral resolves it before looking at the type.
  if (v.kind != K::kList) {
    auto item = FromLiteral(schema, impl, v, *type.of, variables);
    if (!item) return item;
    items.push_back(std::move(*item));
    return Value::List(std::move(items));
  }
  for (const auto& x : v.list) {
    // A missing variable inside a list cannot just be left out without shifting the later items,
    // so it becomes null: [1, $x] gives [1, null]. Where the items are non-null, the whole list is
    // invalid instead.
    if (x.kind == K::kVariable && !variables.Member(x.text)) {
      if (type.of->IsNonNull()) return std::unexpected(Invalid{});
      items.emplace_back();
      continue;
    }
    auto item = FromLiteral(schema, impl, x, *type.of, variables);
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  return Value::List(std::move(items));
}

/// An object literal: each field given or defaulted, and no field the type does not have.
std::expected<Value, Invalid> InputObjectFromLiteral(const Schema& schema,
                                                     const Executor::Impl& impl,
                                                     const ast::Value& v, const NamedType& named,
                                                     const Value& variables) {
  using K = ast::Value::Kind;
  if (v.kind != K::kObject) return std::unexpected(Invalid{});
  Value::Members members;
  for (const auto& f : named.input_fields) {
    const ast::ObjectField* given = nullptr;
    for (const auto& of : v.fields) {
      // The loop runs on after a match, so if a name were repeated the last one would be used.
      if (of.name.value == f.name) given = &of;
    }
    // A field set to a variable with no value counts as not given, so its default applies just as
    // if it had been omitted. A variable that is null does have a value and goes through
    // FromLiteral below.
    if (!given || (given->value.kind == K::kVariable && !variables.Member(given->value.text))) {
      if (f.default_value) {
        auto d = FromLiteral(schema, impl, *f.default_value, f.type, Value::Map({}));
        if (!d) return d;
        members.emplace_back(f.name, std::move(*d));
      } else if (f.type.IsNonNull()) {
        return std::unexpected(Invalid{});
      }
      continue;
    }
    auto c = FromLiteral(schema, impl, given->value, f.type, variables);
    if (!c) return c;
    members.emplace_back(f.name, std::move(*c));
  }
  // The loop above visits defined fields and so cannot notice extra ones; this second pass rejects
  // them.
  for (const auto& of : v.fields) {
    if (!named.InputField(of.name.value)) return std::unexpected(Invalid{});
  }
  return Value::Map(std::move(members));
}

std::expected<Value, Invalid> IntFromLiteral(const ast::Value& v) {
  std::int64_t i = 0;
  auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), i);
  // Parsing into 64 bits first lets 3000000000 be read and then refused by range, while digits too
  // many even for 64 bits fail through ec.
  if (r.ec != std::errc() || !IsInt32(i)) return std::unexpected(Invalid{});
  return Value::Int(i);
}

/// A built-in scalar's literal, or a custom scalar's through its hook; without a hook, the
/// literal's natural value.
std::expected<Value, Invalid> ScalarFromLiteral(const Executor::Impl& impl, const ast::Value& v,
                                                const NamedType& named) {
  using K = ast::Value::Kind;
  const std::string& name = named.name;
  if (name == "Int") {
    if (v.kind != K::kInt) return std::unexpected(Invalid{});
    return IntFromLiteral(v);
  }
  if (name == "Float") {
    // An integer literal is fine for Float, so 3 gives 3.0. The reverse does not hold: Int above
    // refuses 3.0 by its literal kind.
    if (v.kind != K::kInt && v.kind != K::kFloat) return std::unexpected(Invalid{});
    double d = 0;
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
    // A literal too large for a double, such as 1e999, is reported by from_chars as out of range
    // and refused.
    if (r.ec != std::errc() || !std::isfinite(d)) return std::unexpected(Invalid{});
    return Value::Float(d);
  }
  if (name == "String") {
    if (v.kind != K::kString) return std::unexpected(Invalid{});
    return Value::String(v.text);
  }
  if (name == "Boolean") {
    if (v.kind != K::kBoolean) return std::unexpected(Invalid{});
    return Value::Boolean(v.boolean);
  }
  if (name == "ID") {
    if (v.kind != K::kString && v.kind != K::kInt) return std::unexpected(Invalid{});
    // An integer ID keeps its source text, so a long one is neither rounded nor held to the Int
    // range.
    return Value::String(v.text);
  }
  // The literal hook is separate from the one for variables because it receives the syntax node
  // rather than JSON. Its error text is dropped, as Invalid has no place for it.
  auto hooks = impl.scalars.find(&named);
  if (hooks != impl.scalars.end() && hooks->second.parse_literal) {
    auto r = hooks->second.parse_literal(v);
    if (!r) return std::unexpected(Invalid{});
    return std::move(*r);
  }
  // Without a hook the literal's own kind decides. An enum name becomes a plain string, and list
  // and object literals are refused.
  switch (v.kind) {
    case K::kInt: return IntFromLiteral(v);
    case K::kFloat: return Value::Float(std::strtod(v.text.c_str(), nullptr));
    case K::kString: return Value::String(v.text);
    case K::kBoolean: return Value::Boolean(v.boolean);
    case K::kEnum: return Value::String(v.text);
    default: return std::unexpected(Invalid{});
  }
}

// valueFromAST of the reference: its undefined (a failure, an absent variable among them) is
// Invalid. Recurses on the literal's nesting, which the parser bounds (kMaxParseDepth).
std::expected<Value, Invalid> FromLiteral(const Schema& schema, const Executor::Impl& impl,
                                          const ast::Value& v, const TypeRef& type,
                                          const Value& variables) {
  using K = ast::Value::Kind;
  // Variables come before the non-null branch, because unwrapping the type first would lose the
  // knowledge that null is forbidden. The value was coerced against the variable's declared type
  // earlier, so it is copied without another conversion.
  if (v.kind == K::kVariable) {
    const Value* var = variables.Member(v.text);
    if (!var) return std::unexpected(Invalid{});
    if (var->IsNull() && type.IsNonNull()) return std::unexpected(Invalid{});
    return *var;
  }
  if (type.IsNonNull()) {
    if (v.kind == K::kNull) return std::unexpected(Invalid{});
    return FromLiteral(schema, impl, v, *type.of, variables);
  }
  if (v.kind == K::kNull) return Value();
  if (type.IsList()) return ListFromLiteral(schema, impl, v, type, variables);
  const NamedType& named = *type.named;
  switch (named.kind) {
    case TypeKind::kInputObject: return InputObjectFromLiteral(schema, impl, v, named, variables);
    case TypeKind::kEnum: {
      if (v.kind != K::kEnum) return std::unexpected(Invalid{});
      const EnumValue* e = named.EnumValueNamed(v.text);
      if (!e) return std::unexpected(Invalid{});
      return Value::EnumView(e->name);
    }
    default: return ScalarFromLiteral(impl, v, named);
  }
}

}  // namespace

// Gives callers outside the literal functions an ordinary text error in place of Invalid.
std::expected<Value, std::string> CoerceLiteral(const Schema& schema, const Executor::Impl& impl,
                                                const ast::Value& v, const TypeRef& type,
                                                const Value& variables) {
  auto r = FromLiteral(schema, impl, v, type, variables);
  if (!r) return std::unexpected(std::string("invalid value"));
  return std::move(*r);
}

// Stops at the first bad argument, unlike CoerceVariableValues, which gathers errors over all
// variables. The result follows the order of the definitions, and an optional argument with
// neither value nor default is left out so that it can be told from null.
std::expected<Value, ArgumentError> CoerceArgumentValues(
    const Schema& schema, const Executor::Impl& impl, const std::vector<InputValue>& definitions,
    const std::vector<ast::Argument>& arguments, const Value& variables) {
  Value::Members out;
  for (const auto& def : definitions) {
    const ast::Argument* given = nullptr;
    for (const auto& a : arguments) {
      if (a.name.value == def.name) given = &a;
    }
    // Shared by the two ways an argument can lack a value: not written at all, or written as a
    // variable that has none. It returns an error just for a required argument without a default.
    auto use_default = [&]() -> std::optional<ArgumentError> {
      if (def.default_value) {
        auto d = FromLiteral(schema, impl, *def.default_value, def.type, Value::Map({}));
        if (d) out.emplace_back(def.name, std::move(*d));
      } else if (def.type.IsNonNull()) {
        return ArgumentError{
            def.name, fmt::format("Argument \"{}\" of required type \"{}\" was not provided.",
                                  def.name, def.type.ToString())};
      }
      return std::nullopt;
    };
    if (!given) {
      if (auto e = use_default()) return std::unexpected(*e);
      continue;
    }
    // A variable used as the whole argument is handled here rather than in FromLiteral, which
    // would report a missing one as plain Invalid; here it can fall back to the default or be
    // named in the message. Variables nested in lists or objects still go through FromLiteral.
    if (given->value.kind == ast::Value::Kind::kVariable) {
      const Value* var = variables.Member(given->value.text);
      if (!var) {
        if (!def.default_value && def.type.IsNonNull()) {
          return std::unexpected(ArgumentError{
              def.name,
              fmt::format(
                  "Argument \"{}\" of required type \"{}\" was provided the variable \"${}\" "
                  "which was not provided a runtime value.",
                  def.name, def.type.ToString(), given->value.text)});
        }
        if (auto e = use_default()) return std::unexpected(*e);
        continue;
      }
      // A nullable variable may feed a non-null argument when a default is present, so a null can
      // still turn up at run time and has to be caught here.
      if (var->IsNull() && def.type.IsNonNull()) {
        return std::unexpected(ArgumentError{
            def.name, fmt::format("Argument \"{}\" of non-null type \"{}\" must not be null.",
                                  def.name, def.type.ToString())});
      }
      // An explicit null is kept as a member and does not bring in the default.
      out.emplace_back(def.name, *var);
      continue;
    }
    auto v = FromLiteral(schema, impl, given->value, def.type, variables);
    if (!v) {
      return std::unexpected(ArgumentError{
          def.name,
          fmt::format("Argument \"{}\" has invalid value {}.", def.name, Print(given->value))});
    }
    out.emplace_back(def.name, std::move(*v));
  }
  return Value::Map(std::move(out));
}

// Each variable adds at most one error and the loop goes on, so the client sees all faulty
// variables at once. If there is any error, the variables that did coerce are discarded.
std::expected<Value, std::vector<GraphQLError>> CoerceVariableValues(
    const Schema& schema, const Executor::Impl& impl, const ast::OperationDefinition& op,
    const Json& inputs, const std::vector<std::pair<std::string, Value>>& uploads) {
  std::vector<GraphQLError> errors;
  Value::Members out;
  VariableCoercer coercer(schema, impl, uploads);
  static const Json kEmpty = Json::Object({});
  // Inputs that are not an object, such as null, are read as no variables given, so defaults and
  // the required check still apply.
  const Json& in = inputs.IsObject() ? inputs : kEmpty;
  // Values read from clients are bounded already; values built in code are held to the same
  // bound here, so that converting them may recurse.
  if (in.Depth() > json::kMaxClientJsonDepth) {
    return std::unexpected(std::vector<GraphQLError>{
        {fmt::format("Variables are nested deeper than {} levels.", json::kMaxClientJsonDepth),
         {},
         {}}});
  }
  for (const auto& def : op.variables) {
    const std::string& name = def.variable.value;
    auto type = TypeFromAst(schema, *def.type);
    // An unknown type name and an output type are reported alike, and the type is printed from the
    // syntax tree because there may be no resolved type to print.
    if (!type || !type->Named().IsInput()) {
      errors.push_back({fmt::format("Variable \"${}\" expected value of type \"{}\" which cannot "
                                    "be used as an input type.",
                                    name, Print(*def.type)),
                        {def.type->loc},
                        {}});
      continue;
    }
    const Json* given = in.Find(name);
    if (!given) {
      if (def.default_value) {
        auto d = FromLiteral(schema, impl, *def.default_value, *type, Value::Map({}));
        if (d) out.emplace_back(name, std::move(*d));
      } else if (type->IsNonNull()) {
        errors.push_back({fmt::format("Variable \"${}\" of required type \"{}\" was not provided.",
                                      name, type->ToString()),
                          {def.loc},
                          {}});
      }
      // An optional variable that was not sent gets no member, which is how CoerceArgumentValues
      // and the literal functions recognise it as absent.
      continue;
    }
    InputPath path;
    path.parts.push_back("." + name);
    bool is_upload = false;
    // Looks for a file that replaces the variable itself, whose JSON is then allowed to be null.
    // Files deeper inside, such as "files.0", are matched by Coerce as it reaches them.
    for (const auto& [p, _] : uploads) is_upload = is_upload || p == name;
    // Checked ahead of Coerce, which would also refuse the null but with its general wording for
    // nested values.
    if (given->IsNull() && type->IsNonNull() && !is_upload) {
      errors.push_back({fmt::format("Variable \"${}\" of non-null type \"{}\" must not be null.",
                                    name, type->ToString()),
                        {def.loc},
                        {}});
      continue;
    }
    auto v = coercer.Coerce(*given, *type, path);
    if (!v) {
      // At the top level the path is the dot plus the name, so for a variable v a length of 2
      // means there is no position worth adding. ".v.a[0]" is longer and yields at "v.a[0]", with
      // the leading dot cut off.
      std::string where = v.error().path.size() > name.size() + 1
                              ? fmt::format(" at \"{}\"", v.error().path.substr(1))
                              : "";
      errors.push_back({fmt::format("Variable \"${}\" got invalid value {}{}; {}", name,
                                    Inspect(*v.error().value), where, v.error().message),
                        {def.loc},
                        {}});
      continue;
    }
    out.emplace_back(name, std::move(*v));
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return Value::Map(std::move(out));
}

namespace {

// Plain strings are accepted as well as enum values, so a resolver may return either. Membership
// is checked before anything is appended, which leaves the output as it was on failure.
Status SerializeEnum(const NamedType& type, const Value& v, std::string& out) {
  if (v.kind() != Value::Kind::kEnum && v.kind() != Value::Kind::kString) {
    return Fail(fmt::format("Enum \"{}\" cannot represent non-string value.", type.name));
  }
  if (!type.EnumValueNamed(v.AsString())) {
    return Fail(fmt::format("Enum \"{}\" cannot represent value: \"{}\"", type.name, v.AsString()));
  }
  json::AppendString(out, v.AsString());
  return {};
}

/// Writes the common pairs of built-in type and value straight away; false for the others.
bool WriteCommonBuiltin(const Executor::Impl& impl, const NamedType& type, const Value& v,
                        std::string& out) {
  using K = Value::Kind;
  // Types are compared by address, which spares the name comparisons of the general path. Each
  // pair taken here must give the same text as that path, and false means nothing was written, so
  // the caller can carry on.
  if ((v.kind() == K::kString || v.kind() == K::kEnum) &&
      (&type == impl.string_type || &type == impl.id_type)) {
    json::AppendString(out, v.AsString());
    return true;
  }
  if (&type == impl.float_type && v.kind() == K::kFloat && std::isfinite(v.AsFloat())) {
    out += FormatFloat(v.AsFloat());
    return true;
  }
  if (&type == impl.boolean_type && v.kind() == K::kBoolean) {
    out += v.AsBool() ? "true" : "false";
    return true;
  }
  if (&type == impl.int_type && v.kind() == K::kInt && IsInt32(v.AsInt())) {
    // The range test has passed, so the longest text is -2147483648, 11 characters, and to_chars
    // cannot run out of room.
    char buf[16];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v.AsInt()).ptr);
    return true;
  }
  return false;
}

Status SerializeFloat(const Value& v, std::string& out) {
  if (v.kind() != Value::Kind::kFloat && v.kind() != Value::Kind::kInt) {
    return Fail(fmt::format("Float cannot represent non numeric value"));
  }
  double f = v.AsFloat();
  // JSON has no way to write infinity or NaN, so they must fail here rather than corrupt the
  // response.
  if (!std::isfinite(f)) return Fail("cannot marshal infinite no NaN float values");
  out += FormatFloat(f);
  return {};
}

Status SerializeInt(const Value& v, std::string& out) {
  using K = Value::Kind;
  if (v.kind() == K::kInt && IsInt32(v.AsInt())) {
    out += std::to_string(v.AsInt());
    return {};
  }
  // A whole double within range is written as an integer, so 3.0 gives 3. NaN fails the first
  // comparison and infinity the range, which also keeps the cast defined.
  if (v.kind() == K::kFloat && v.AsFloat() == std::floor(v.AsFloat()) && v.AsFloat() >= INT32_MIN &&
      v.AsFloat() <= INT32_MAX) {
    out += std::to_string(static_cast<std::int64_t>(v.AsFloat()));
    return {};
  }
  // Booleans are accepted as 1 and 0 on output, although the input side refuses them for Int.
  if (v.kind() == K::kBoolean) {
    out += v.AsBool() ? "1" : "0";
    return {};
  }
  if (v.kind() == K::kInt)
    return Fail(fmt::format("Int cannot represent non 32-bit signed integer value: {}", v.AsInt()));
  return Fail("Int cannot represent non-integer value");
}

/// String, Boolean, ID and custom scalars without a hook: the value as its kind writes it, in
/// quotes where the type is textual.
Status SerializeByValueKind(const std::string& name, const Value& v, std::string& out) {
  using K = Value::Kind;
  // The kind of the value leads and the type name then settles quoting: the integer 7 is written
  // as "7" for String and ID, but bare for a custom scalar.
  switch (v.kind()) {
    case K::kString:
    case K::kEnum: json::AppendString(out, v.AsString()); return {};
    case K::kInt:
      if (name == "String" || name == "ID") {
        out += '"' + std::to_string(v.AsInt()) + '"';
      } else {
        out += std::to_string(v.AsInt());
      }
      return {};
    // Quoted without looking at the name, because SerializeLeaf sends floats here for String and
    // ID alone.
    case K::kFloat: out += '"' + FormatFloat(v.AsFloat()) + '"'; return {};
    case K::kBoolean:
      if (name == "ID")
        return Fail("ID cannot represent value: " + std::string(v.AsBool() ? "true" : "false"));
      if (name == "String") {
        out += v.AsBool() ? "\"true\"" : "\"false\"";
      } else {
        out += v.AsBool() ? "true" : "false";
      }
      return {};
    // Null, lists, objects and maps have no leaf form, so they drop out of the switch to an error
    // worded for the type.
    default: break;
  }
  if (name == "String") return Fail("String cannot represent value");
  if (name == "Boolean") return Fail("Boolean cannot represent a non boolean value");
  if (name == "ID") return Fail("ID cannot represent value");
  return Fail(fmt::format("{} cannot represent value", name));
}

}  // namespace

// The order of the steps matters: enums first, then the quick path for built-ins, then a custom
// scalar's hook, and last the general rules, which also serve custom scalars that have no
// serialize hook.
Status SerializeLeaf(const Schema& schema, const Executor::Impl& impl, const NamedType& type,
                     const Value& v, std::string& out) {
  using K = Value::Kind;
  if (type.kind == TypeKind::kEnum) return SerializeEnum(type, v, out);
  if (type.builtin && WriteCommonBuiltin(impl, type, v, out)) return {};
  if (!type.builtin) {
    auto hooks = impl.scalars.find(&type);
    // The hook appends to the response itself and its status is returned unchanged, so it must
    // write valid JSON.
    if (hooks != impl.scalars.end() && hooks->second.serialize)
      return hooks->second.serialize(v, out);
  }
  const std::string& name = type.name;
  // A float value of a custom scalar without a hook is sent to SerializeFloat too, so it comes out
  // as a bare number. Int, String and ID are excluded because they have their own rules for
  // floats: 2.0 is 2 for Int and quoted text for the other two.
  if (name == "Float" ||
      ((v.kind() == K::kFloat) && name != "Int" && name != "String" && name != "ID")) {
    return SerializeFloat(v, out);
  }
  if (name == "Int") return SerializeInt(v, out);
  return SerializeByValueKind(name, v, out);
}

}  // namespace qv::graphql
