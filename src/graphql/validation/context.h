#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/error.h"
#include "graphql/language/ast.h"
#include "graphql/schema/schema.h"

/// Shared machinery of the validation rules: a walk over an executable document that keeps
/// track of the schema types at each point (as the reference's TypeInfo does) and calls a
/// visitor on entering and leaving each node.
namespace qv::graphql::validation {

class Context;

/// One rule, or any other walker of the document. Every hook is optional.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void EnterDocument(const ast::Document&) {}
  virtual void LeaveDocument(const ast::Document&) {}
  virtual void EnterDefinition(const ast::Definition&) {}
  virtual void EnterOperation(const ast::OperationDefinition&) {}
  virtual void LeaveOperation(const ast::OperationDefinition&) {}
  virtual void EnterFragment(const ast::FragmentDefinition&) {}
  virtual void LeaveFragment(const ast::FragmentDefinition&) {}
  virtual void EnterVariableDefinition(const ast::VariableDefinition&) {}
  virtual void EnterSelectionSet(const ast::SelectionSet&) {}
  virtual void EnterField(const ast::Selection&) {}
  virtual void LeaveField(const ast::Selection&) {}
  virtual void EnterInlineFragment(const ast::Selection&) {}
  virtual void EnterFragmentSpread(const ast::Selection&) {}
  /// `location` is where the directive stands: "QUERY", "FIELD", "FRAGMENT_SPREAD", …
  virtual void EnterDirective(const ast::Directive&, const char* location) {}
  virtual void LeaveDirective(const ast::Directive&) {}
  /// `directives` is the list the directive belongs to (for rules comparing siblings).
  virtual void EnterDirectives(const std::vector<ast::Directive>&) {}
  virtual void EnterArguments(const std::vector<ast::Argument>&) {}
  virtual void EnterArgument(const ast::Argument&) {}
  virtual void EnterValue(const ast::Value&) {}
  virtual void LeaveValue(const ast::Value&) {}
  virtual void EnterObjectField(const ast::ObjectField&) {}
  /// A type name written in the document (variable types, fragment type conditions).
  virtual void EnterNamedType(const ast::Name&) {}
};

/// A variable used somewhere, with the input type expected there and that position's default.
struct VariableUsage {
  const ast::Value* node;
  const TypeRef* type;
  const ast::Value* default_value;
};

class Context {
 public:
  Context(const Schema& schema, const ast::Document& document);
  /// A fresh walk state over the same document, sharing its fragment index.
  explicit Context(const Context& parent, int);

  const Schema& schema() const { return schema_; }
  const ast::Document& document() const { return document_; }
  /// Adds an error; past kMaxValidationErrors, adds the reference's final error and throws
  /// Aborted, which ends the walk.
  void Report(std::string message, std::vector<ast::Location> locations);
  /// Reports each name that stands more than once among `names`: one error with all its places,
  /// in the order the names first appear; `message` words it.
  void ReportRepeated(const std::vector<const ast::Name*>& names,
                      const std::function<std::string(std::string_view name)>& message);
  struct Aborted {};
  std::vector<GraphQLError> TakeErrors() { return std::move(errors_); }

  const ast::FragmentDefinition* Fragment(std::string_view name) const;
  /// Fragments spread anywhere below `set`, directly (each spread node once).
  std::vector<const ast::Selection*> FragmentSpreads(const ast::SelectionSet& set) const;
  /// Fragments reachable from an operation, each once, in discovery order.
  std::vector<const ast::FragmentDefinition*> RecursivelyReferencedFragments(
      const ast::OperationDefinition& op) const;
  std::vector<VariableUsage> VariableUsages(const ast::OperationDefinition& op) const;
  std::vector<VariableUsage> RecursiveVariableUsages(const ast::OperationDefinition& op) const;
  std::vector<VariableUsage> VariableUsages(const ast::FragmentDefinition& fragment) const;

  // Type information at the current point of the walk (null when unknown).
  const NamedType* ParentType() const {
    return parent_types_.empty() ? nullptr : parent_types_.back();
  }
  const TypeRef* Type() const { return types_.empty() ? nullptr : types_.back(); }
  const Field* FieldDef() const { return fields_.empty() ? nullptr : fields_.back(); }
  const DirectiveDefinition* Directive() const { return directive_; }
  const InputValue* Argument() const { return argument_; }
  const TypeRef* InputType() const { return input_types_.empty() ? nullptr : input_types_.back(); }
  const TypeRef* ParentInputType() const {
    return input_types_.size() < 2 ? nullptr : input_types_[input_types_.size() - 2];
  }
  const ast::Value* DefaultValue() const { return defaults_.empty() ? nullptr : defaults_.back(); }

  /// Walks the whole document, calling every visitor at each node in order.
  void Walk(const std::vector<Visitor*>& visitors);

  /// A schema type for a type written in the document; nullptr when a name is unknown.
  const TypeRef* TypeFromAst(const ast::Type& t);
  const TypeRef* Named(const NamedType* t);
  const Field* FieldOn(const NamedType* parent, std::string_view name) const;

 private:
  friend class Walker;
  const Schema& schema_;
  const ast::Document& document_;
  StringMap<const ast::FragmentDefinition*> own_fragments_;
  const StringMap<const ast::FragmentDefinition*>* fragments_ = &own_fragments_;
  std::vector<GraphQLError> errors_;
  std::vector<const NamedType*> parent_types_;
  std::vector<const TypeRef*> types_;
  std::vector<const Field*> fields_;
  const DirectiveDefinition* directive_ = nullptr;
  const InputValue* argument_ = nullptr;
  std::vector<const TypeRef*> input_types_;
  std::vector<const ast::Value*> defaults_;
  std::deque<TypeRef> owned_types_;  // stable storage for types built during the walk
};

/// The rules, in the order the reference runs them.
using RuleFactory = std::unique_ptr<Visitor> (*)(Context&);
const std::vector<RuleFactory>& SpecifiedRules();

/// True when `sub` may be used where `super` is expected.
bool IsTypeSubTypeOf(const TypeRef& sub, const TypeRef& super);
/// True when some object type could be both `a` and `b`.
bool DoTypesOverlap(const NamedType* a, const NamedType* b);

}  // namespace qv::graphql::validation
