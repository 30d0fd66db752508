/*
 * Checks literal values against the input type the context expects at their position. EnterValue
 * handles lists, objects and null itself and passes the rest to CheckLeaf, which asks ParseError
 * whether a scalar or enum accepts the literal. When a list or object is wrong as a whole, skip_
 * silences the checks on everything inside it until LeaveValue sees that same value again.
 * Variables are not checked here.
 */
#include <fmt/format.h>

#include <charconv>

#include "graphql/language/printer.h"
#include "graphql/suggestions.h"
#include "graphql/validation/rules/rules.h"

// GraphQL specification, 5.6.1 Values of Correct Type.
namespace qv::graphql::validation {
namespace {

using K = ast::Value::Kind;

// Removes one outer non-null layer only: [Int!]! becomes [Int!]. The pointer must not be null.
TypeRef Nullable(const TypeRef* t) { return t->IsNonNull() ? *t->of : *t; }

class Rule : public Visitor {
 public:
  explicit Rule(Context& c) : c_(c) {}

  void EnterValue(const ast::Value& v) override {
    if (skip_) return;
    const TypeRef* type = c_.InputType();
    switch (v.kind) {
      case K::kList:
        // A list literal at a position that takes no list is reported once as a whole; its items
        // would only add errors that follow from the first. With no known type the items are still
        // visited.
        if (type && !Nullable(type).IsList()) {
          CheckLeaf(v, type ? Nullable(type) : TypeRef{});
          skip_ = &v;
        }
        return;
      case K::kObject: {
        // Named looks through the wrappers, so a single object written where a list of input
        // objects is expected is checked as one item.
        const NamedType* object = type ? &type->Named() : nullptr;
        if (!object || object->kind != TypeKind::kInputObject) {
          if (type) CheckLeaf(v, *type);
          skip_ = &v;
          return;
        }
        for (const auto& f : object->input_fields) {
          bool given = std::any_of(v.fields.begin(), v.fields.end(),
                                   [&](const auto& x) { return x.name.value == f.name; });
          // Walks the type's fields, not the literal's, to find required ones left out. A field
          // given as null counts as given here, and the null case reports it when its own value is
          // entered.
          if (!given && f.type.IsNonNull() && !f.default_value) {
            c_.Report(fmt::format("Field \"{}.{}\" of required type \"{}\" was not provided.",
                                  object->name, f.name, f.type.ToString()),
                      {v.loc});
          }
        }
        return;
      }
      case K::kNull:
        if (type && type->IsNonNull()) {
          c_.Report(fmt::format("Expected value of type \"{}\", found null.", type->ToString()),
                    {v.loc});
        }
        return;
      case K::kVariable: return;
      default:
        if (type) CheckLeaf(v, *type);
    }
  }

  void LeaveValue(const ast::Value& v) override {
    // Compared by address, so leaving a nested value does not end the skipping early.
    if (skip_ == &v) skip_ = nullptr;
  }

  void EnterObjectField(const ast::ObjectField& f) override {
    if (skip_) return;
    const TypeRef* parent = c_.ParentInputType();
    const NamedType* object = parent ? &parent->Named() : nullptr;
    // An input type at this point means the field is known. Only an unknown field of a real input
    // object is reported, with suggestions drawn from that object's fields.
    if (c_.InputType() || !object || object->kind != TypeKind::kInputObject) return;
    std::vector<std::string> names;
    for (const auto& x : object->input_fields) names.push_back(x.name);
    c_.Report(fmt::format("Field \"{}\" is not defined by type \"{}\".{}", f.name.value,
                          object->name, DidYouMean(SuggestionList(f.name.value, names))),
              {f.loc});
  }

 private:
  // The reference's isValidValueNode: the literal must parse as the position's leaf type.
  void CheckLeaf(const ast::Value& v, const TypeRef& location) {
    // A type reference that names no type gives nothing to check against.
    if (!location.named && location.kind == TypeRef::Kind::kNamed) return;
    const NamedType& type = location.Named();
    // A plain literal such as 5 where an input object is expected ends up here, as does a list
    // literal.
    if (!type.IsLeaf()) {
      c_.Report(
          fmt::format("Expected value of type \"{}\", found {}.", location.ToString(), Print(v)),
          {v.loc});
      return;
    }
    // The scalar's own parse error is reported as it is.
    std::string why = ParseError(v, type);
    if (!why.empty()) c_.Report(why, {v.loc});
  }

  // Returns the error text, or an empty string when the literal is accepted.
  static std::string ParseError(const ast::Value& v, const NamedType& type) {
    const std::string& name = type.name;
    if (type.kind == TypeKind::kEnum) {
      std::vector<std::string> names;
      for (const auto& e : type.enum_values) names.push_back(e.name);
      std::string text = Print(v);
      std::string hint = DidYouMean(SuggestionList(text, names), "the enum value");
      // The kind is tested before the name, so the string "RED" is refused even if RED is a value
      // of the enum.
      if (v.kind != K::kEnum)
        return fmt::format("Enum \"{}\" cannot represent non-enum value: {}.{}", name, text, hint);
      if (!type.EnumValueNamed(v.text))
        return fmt::format("Value \"{}\" does not exist in \"{}\" enum.{}", text, name, hint);
      return {};
    }
    if (name == "Int") {
      if (v.kind != K::kInt) return "Int cannot represent non-integer value: " + Print(v);
      std::int64_t i = 0;
      // Parsed as 64 bits so that 2147483648 is read whole and then fails the 32-bit range test; a
      // number too large even for 64 bits is caught through the error code.
      auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), i);
      if (r.ec != std::errc() || i > INT32_MAX || i < INT32_MIN) {
        return "Int cannot represent non 32-bit signed integer value: " + v.text;
      }
      return {};
    }
    if (name == "Float") {
      // An integer literal is a valid Float, but the reverse does not hold: Int refuses 1.0 by its
      // kind.
      return v.kind == K::kInt || v.kind == K::kFloat
                 ? ""
                 : "Float cannot represent non numeric value: " + Print(v);
    }
    if (name == "String")
      return v.kind == K::kString ? "" : "String cannot represent a non string value: " + Print(v);
    if (name == "Boolean")
      return v.kind == K::kBoolean ? ""
                                   : "Boolean cannot represent a non boolean value: " + Print(v);
    if (name == "ID") {
      return v.kind == K::kString || v.kind == K::kInt
                 ? ""
                 : "ID cannot represent a non-string and non-integer value: " + Print(v);
    }
    return {};  // custom scalars take any literal
  }

  Context& c_;
  const ast::Value* skip_ = nullptr;
};

}  // namespace

std::unique_ptr<Visitor> ValuesOfCorrectType(Context& c) { return std::make_unique<Rule>(c); }

}  // namespace qv::graphql::validation
