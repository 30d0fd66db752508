#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graphql/error.h"
#include "graphql/language/ast.h"

/// The schema model: named types, fields, arguments and directives, built from SDL text plus
/// the built-in scalars, directives and introspection types. Immutable after `Build`; one
/// instance is shared by every request and thread.
namespace qv::graphql {

enum class TypeKind : std::uint8_t { kScalar, kObject, kInterface, kUnion, kEnum, kInputObject };

/// "SCALAR", "OBJECT", … as introspection names them.
const char* TypeKindName(TypeKind kind);

struct NamedType;

/// A type as used by a field or argument: a named type wrapped in lists and non-null.
struct TypeRef {
  enum class Kind : std::uint8_t { kNamed, kList, kNonNull };
  Kind kind = Kind::kNamed;
  const NamedType* named = nullptr;   // kNamed
  std::shared_ptr<const TypeRef> of;  // kList, kNonNull

  bool IsNonNull() const { return kind == Kind::kNonNull; }
  bool IsList() const { return kind == Kind::kList; }
  /// The named type under all wrappers.
  const NamedType& Named() const;
  /// SDL form: "String", "[Element!]!".
  std::string ToString() const;
};

struct StringHash {
  using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard's name
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct InputValue {
  std::string name;
  std::optional<std::string> description;
  TypeRef type;
  std::optional<ast::Value> default_value;
  std::optional<std::string> deprecation_reason;
  std::vector<ast::Directive> directives;
  ast::Location loc;
};

struct Field {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> arguments;
  TypeRef type;
  std::optional<std::string> deprecation_reason;
  std::vector<ast::Directive> directives;  // as written on the definition (e.g. @hasRole)
  const NamedType* parent = nullptr;
  std::uint32_t id = 0;  // dense index over every field of the schema, for resolver tables
  ast::Location loc;

  const InputValue* Argument(std::string_view name) const;
};

struct EnumValue {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> deprecation_reason;
  std::vector<ast::Directive> directives;
  ast::Location loc;
};

struct NamedType {
  TypeKind kind = TypeKind::kScalar;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> specified_by_url;  // scalars
  std::vector<ast::Directive> directives;
  std::vector<Field> fields;                     // object, interface (declaration order)
  std::vector<const NamedType*> interfaces;      // object, interface
  std::vector<const NamedType*> possible_types;  // union members; objects implementing an interface
  std::vector<EnumValue> enum_values;            // enum
  std::vector<InputValue> input_fields;          // input object
  bool builtin = false;                          // built-in scalar or introspection type
  ast::Location loc;

  const Field* FieldNamed(std::string_view name) const;
  const EnumValue* EnumValueNamed(std::string_view name) const;
  const InputValue* InputField(std::string_view name) const;
  /// True when `object` is this type, a member of this union or implements this interface.
  bool IsPossibleType(const NamedType* object) const;

  bool IsLeaf() const { return kind == TypeKind::kScalar || kind == TypeKind::kEnum; }
  bool IsAbstract() const { return kind == TypeKind::kInterface || kind == TypeKind::kUnion; }
  bool IsComposite() const { return kind == TypeKind::kObject || IsAbstract(); }
  bool IsInput() const { return IsLeaf() || kind == TypeKind::kInputObject; }
  bool IsOutput() const { return kind != TypeKind::kInputObject; }

 private:
  friend class SchemaBuilder;
  StringMap<std::size_t> field_index_;
};

struct DirectiveDefinition {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> arguments;
  bool repeatable = false;
  std::vector<std::string> locations;  // "QUERY", "FIELD_DEFINITION", …
  bool builtin = false;
  ast::Location loc;

  const InputValue* Argument(std::string_view name) const;
  bool AllowedAt(std::string_view location) const;
};

class Schema {
 public:
  /// Parses and validates `sdl` and adds the built-ins. Every problem found is returned.
  static std::expected<std::shared_ptr<const Schema>, std::vector<GraphQLError>> Build(
      std::string_view sdl);

  const NamedType* Type(std::string_view name) const;
  const DirectiveDefinition* Directive(std::string_view name) const;
  const NamedType* QueryType() const { return query_; }
  const NamedType* MutationType() const { return mutation_; }
  const NamedType* SubscriptionType() const { return subscription_; }
  const NamedType* RootType(ast::OperationType op) const;
  const std::optional<std::string>& Description() const { return description_; }

  /// Every named type: user types in declaration order, then the built-ins.
  const std::vector<const NamedType*>& Types() const { return type_list_; }
  const std::vector<const DirectiveDefinition*>& Directives() const { return directive_list_; }
  /// Number of fields over all types; `Field::id` is below it.
  std::uint32_t FieldCount() const { return field_count_; }

  /// The meta fields `__typename`, `__schema` and `__type(name:)`.
  const Field& TypeNameField() const { return *typename_field_; }
  const Field& SchemaField() const { return *schema_field_; }
  const Field& TypeField() const { return *type_field_; }

 private:
  friend class SchemaBuilder;
  std::optional<std::string> description_;
  std::vector<std::unique_ptr<NamedType>> owned_types_;
  std::vector<std::unique_ptr<DirectiveDefinition>> owned_directives_;
  StringMap<const NamedType*> types_;
  StringMap<const DirectiveDefinition*> directives_;
  std::vector<const NamedType*> type_list_;
  std::vector<const DirectiveDefinition*> directive_list_;
  const NamedType* query_ = nullptr;
  const NamedType* mutation_ = nullptr;
  const NamedType* subscription_ = nullptr;
  std::unique_ptr<Field> typename_field_, schema_field_, type_field_;
  std::uint32_t field_count_ = 0;
};

}  // namespace qv::graphql
