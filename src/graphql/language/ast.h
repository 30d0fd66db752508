#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

/// Syntax tree of GraphQL documents: executable definitions and the type-system language.
/// Every node records where it starts in the source (1-based line and column). Trees are
/// immutable once parsed and may be shared between threads.
namespace qv::graphql::ast {

struct Location {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

struct Name {
  std::string value;
  Location loc;
};

struct ObjectField;

/// A literal or variable as written in the document. Scalars keep their source text
/// (numbers unparsed, strings already unescaped).
struct Value {
  enum class Kind : std::uint8_t {
    kVariable,
    kInt,
    kFloat,
    kString,
    kBoolean,
    kNull,
    kEnum,
    kList,
    kObject
  };
  Kind kind = Kind::kNull;
  Location loc;
  std::string text;  // variable name (without '$'), number text, string value or enum name
  bool boolean = false;
  bool block = false;  // string written as a block string
  std::vector<Value> list;
  std::vector<ObjectField> fields;
};

struct ObjectField {
  Name name;
  Value value;
  Location loc;
};

struct Argument {
  Name name;
  Value value;
  Location loc;
};

struct Directive {
  Name name;
  std::vector<Argument> arguments;
  Location loc;
};

/// A type reference: `Name`, `[T]` or `T!`.
struct Type {
  enum class Kind : std::uint8_t { kNamed, kList, kNonNull };
  Kind kind = Kind::kNamed;
  Name name;                       // kNamed
  std::shared_ptr<const Type> of;  // kList, kNonNull
  Location loc;
};

struct Selection;

struct SelectionSet {
  std::vector<Selection> selections;
  Location loc;
  bool empty() const { return selections.empty(); }
};

/// A field, fragment spread or inline fragment; `kind` says which members apply.
struct Selection {
  enum class Kind : std::uint8_t { kField, kFragmentSpread, kInlineFragment };
  Kind kind = Kind::kField;
  Location loc;
  std::optional<Name> alias;        // kField
  Name name;                        // kField: field name; kFragmentSpread: fragment name
  std::vector<Argument> arguments;  // kField
  std::vector<Directive> directives;
  std::optional<Name> type_condition;  // kInlineFragment
  SelectionSet selection_set;          // kField (may be empty), kInlineFragment

  /// The response key: the alias when given, otherwise the field name.
  const std::string& ResponseKey() const { return alias ? alias->value : name.value; }
};

enum class OperationType : std::uint8_t { kQuery, kMutation, kSubscription };

struct VariableDefinition {
  Name variable;  // without '$'
  std::shared_ptr<const Type> type;
  std::optional<Value> default_value;
  std::vector<Directive> directives;
  Location loc;
};

struct OperationDefinition {
  OperationType operation = OperationType::kQuery;
  std::optional<Name> name;
  std::vector<VariableDefinition> variables;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  bool shorthand = false;  // written as a bare `{ ... }`
  Location loc;
};

struct FragmentDefinition {
  Name name;
  Name type_condition;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Location loc;
};

struct Description {
  std::string value;
  bool block = false;
  Location loc;
};

struct InputValueDefinition {
  std::optional<Description> description;
  Name name;
  std::shared_ptr<const Type> type;
  std::optional<Value> default_value;
  std::vector<Directive> directives;
  Location loc;
};

struct FieldDefinition {
  std::optional<Description> description;
  Name name;
  std::vector<InputValueDefinition> arguments;
  std::shared_ptr<const Type> type;
  std::vector<Directive> directives;
  Location loc;
};

struct EnumValueDefinition {
  std::optional<Description> description;
  Name name;
  std::vector<Directive> directives;
  Location loc;
};

struct OperationTypeDefinition {
  OperationType operation = OperationType::kQuery;
  Name type;
  Location loc;
};

/// `schema { ... }` or `extend schema ...`.
struct SchemaDefinition {
  bool extension = false;
  std::optional<Description> description;
  std::vector<Directive> directives;
  std::vector<OperationTypeDefinition> operation_types;
  Location loc;
};

/// Any named type definition or extension; `kind` says which members apply.
struct TypeDefinition {
  enum class Kind : std::uint8_t { kScalar, kObject, kInterface, kUnion, kEnum, kInputObject };
  Kind kind = Kind::kScalar;
  bool extension = false;
  std::optional<Description> description;
  Name name;
  std::vector<Name> interfaces;  // kObject, kInterface
  std::vector<Directive> directives;
  std::vector<FieldDefinition> fields;             // kObject, kInterface
  std::vector<Name> union_members;                 // kUnion
  std::vector<EnumValueDefinition> enum_values;    // kEnum
  std::vector<InputValueDefinition> input_fields;  // kInputObject
  Location loc;
};

struct DirectiveDefinition {
  std::optional<Description> description;
  Name name;
  std::vector<InputValueDefinition> arguments;
  bool repeatable = false;
  std::vector<Name> locations;
  Location loc;
};

using Definition = std::variant<OperationDefinition, FragmentDefinition, SchemaDefinition,
                                TypeDefinition, DirectiveDefinition>;

struct Document {
  std::vector<Definition> definitions;
  Location loc;
  std::size_t token_count = 0;  // as parsed, <EOF> not counted
};

/// Source-form names used in messages ("query", "mutation", "subscription").
const char* OperationTypeName(OperationType op);

/// `Location` of any definition.
Location DefinitionLocation(const Definition& def);

}  // namespace qv::graphql::ast
