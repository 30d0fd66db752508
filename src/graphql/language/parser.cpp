/*
 * Builds the syntax tree of a GraphQL document, value or type in one pass over the lexer's tokens.
 * Each entry point creates a fresh Parser, whose constructor loads the first token, and turns a
 * thrown SyntaxError into the error side of its result. A production is entered with its first
 * token current and leaves the token after it current, so productions chain without passing
 * positions. The current token settles most choices; described definitions and extensions look one
 * token further. Selection sets, values and types recurse, and they share one nesting depth.
 */
#include "graphql/language/parser.h"

#include <fmt/format.h>

#include "graphql/language/lexer.h"

namespace qv::graphql {
namespace {

using ast::Location;
using TK = TokenKind;

// Compares case-sensitively: "QUERY" is a location, "query" is not.
bool IsDirectiveLocation(std::string_view name) {
  static constexpr std::string_view kLocations[] = {"QUERY",
                                                    "MUTATION",
                                                    "SUBSCRIPTION",
                                                    "FIELD",
                                                    "FRAGMENT_DEFINITION",
                                                    "FRAGMENT_SPREAD",
                                                    "INLINE_FRAGMENT",
                                                    "VARIABLE_DEFINITION",
                                                    "SCHEMA",
                                                    "SCALAR",
                                                    "OBJECT",
                                                    "FIELD_DEFINITION",
                                                    "ARGUMENT_DEFINITION",
                                                    "INTERFACE",
                                                    "UNION",
                                                    "ENUM",
                                                    "ENUM_VALUE",
                                                    "INPUT_OBJECT",
                                                    "INPUT_FIELD_DEFINITION"};
  for (auto l : kLocations) {
    if (l == name) return true;
  }
  return false;
}

// Adds the value for the kinds whose text varies: a name is shown as Name "foo", while a brace is
// just "{".
std::string TokenDescription(const Token& t) {
  std::string desc = TokenKindDescription(t.kind);
  switch (t.kind) {
    case TK::kName:
    case TK::kInt:
    case TK::kFloat:
    case TK::kString:
    case TK::kBlockString: return fmt::format("{} \"{}\"", desc, t.value);
    default: return desc;
  }
}

// Recursive-descent parser with one method per grammar production, in the order of the
// GraphQL specification's grammar.
class Parser {
 public:
  explicit Parser(std::string_view source, std::size_t max_tokens = SIZE_MAX)
      : lexer_(source, max_tokens) {
    // The lexer starts on a placeholder token. Loading the first real one can already throw, so
    // the entry points construct the parser inside their try blocks.
    lexer_.Advance();
  }

  ast::Document ParseDocument() {
    ast::Document doc;
    doc.loc = Loc(0);
    // At least one definition is required: for an empty source the first ParseDefinition fails on
    // <EOF>.
    do {
      doc.definitions.push_back(ParseDefinition());
    } while (!Peek(TK::kEOF));
    // The loop has stopped at <EOF>, so the count now covers the whole document.
    doc.token_count = lexer_.count();
    return doc;
  }

  ast::Value ParseStandaloneValue(bool is_const) {
    auto v = ParseValueLiteral(is_const);
    // Without this, trailing text such as the 2 in "1 2" would be silently ignored.
    ExpectToken(TK::kEOF);
    return v;
  }

  ast::Type ParseStandaloneType() {
    auto t = ParseTypeReference();
    ExpectToken(TK::kEOF);
    // ParseTypeReference created the node as a non-const object and t is its sole owner, so
    // casting away const is permitted and moving out of it affects no other holder.
    return std::move(const_cast<ast::Type&>(*t));
  }

 private:
  // Tracks nesting depth for the productions that recurse.
  struct DepthGuard {
    // Constructed on entering a recursive production and destroyed on leaving it, so depth_ is the
    // number of such productions open. In { a(x: [[1]]) } it reaches 3: one selection set and two
    // lists. The limit makes deep nesting a syntax error instead of letting the call stack grow
    // with the input.
    explicit DepthGuard(Parser& p) : p(p) {
      if (++p.depth_ > kMaxParseDepth) {
        p.lexer_.Fail(
            p.Tok().start,
            fmt::format("Document nesting exceeds the maximum depth of {}.", kMaxParseDepth));
      }
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  const Token& Tok() const { return lexer_.token(); }
  Location Loc(std::uint32_t offset) { return lexer_.LocationAt(offset); }
  Location Here() { return Loc(Tok().start); }
  bool Peek(TK kind) const { return Tok().kind == kind; }
  // Keywords reach the parser as ordinary names and matter just where a production asks for them,
  // so a field may still be called type or on.
  bool PeekKeyword(std::string_view word) const { return Peek(TK::kName) && Tok().value == word; }

  Token ExpectToken(TK kind) {
    if (!Peek(kind)) {
      lexer_.Fail(Tok().start, fmt::format("Expected {}, found {}.", TokenKindDescription(kind),
                                           TokenDescription(Tok())));
    }
    // Copied because Advance overwrites the lexer's current token. Advancing scans the following
    // token as well, so a lexical error there is thrown from this call.
    Token t = Tok();
    lexer_.Advance();
    return t;
  }
  bool ExpectOptionalToken(TK kind) {
    if (!Peek(kind)) return false;
    lexer_.Advance();
    return true;
  }
  void ExpectKeyword(std::string_view word) {
    if (!PeekKeyword(word)) {
      lexer_.Fail(Tok().start,
                  fmt::format("Expected \"{}\", found {}.", word, TokenDescription(Tok())));
    }
    lexer_.Advance();
  }
  bool ExpectOptionalKeyword(std::string_view word) {
    if (!PeekKeyword(word)) return false;
    lexer_.Advance();
    return true;
  }
  // Takes the token as an argument so that one already consumed, or seen by lookahead, can be
  // reported at its own position.
  [[noreturn]] void Unexpected(const Token& t) {
    lexer_.Fail(t.start, fmt::format("Unexpected {}.", TokenDescription(t)));
  }
  [[noreturn]] void Unexpected() { Unexpected(Tok()); }

  // optionalMany: open item+ close, or nothing.
  template <typename F>
  void OptionalMany(TK open, TK close, F item) {
    if (!ExpectOptionalToken(open)) return;
    // The item runs before the first test for close, so an opened list needs at least one entry
    // and () is an error.
    do {
      item();
    } while (!ExpectOptionalToken(close));
  }
  // many: open item+ close.
  template <typename F>
  void Many(TK open, TK close, F item) {
    ExpectToken(open);
    // An unclosed list cannot loop for ever: at <EOF> the item finds nothing it can parse and
    // throws.
    do {
      item();
    } while (!ExpectOptionalToken(close));
  }
  // any: open item* close.
  template <typename F>
  void Any(TK open, TK close, F item) {
    // Here close is tested before the first item, which is what permits [] and {} as values.
    ExpectToken(open);
    while (!ExpectOptionalToken(close)) item();
  }
  // delimitedMany: optional leading delimiter, then item (delimiter item)*.
  template <typename F>
  void DelimitedMany(TK delimiter, F item) {
    ExpectOptionalToken(delimiter);
    // Each delimiter must be followed by another item, so a trailing one is an error.
    do {
      item();
    } while (ExpectOptionalToken(delimiter));
  }

  ast::Name ParseName() {
    // Taken before ExpectToken, which moves on to the next token.
    Location loc = Here();
    Token t = ExpectToken(TK::kName);
    return ast::Name{std::move(t.value), loc};
  }

  // Definition: ExecutableDefinition | TypeSystemDefinition | TypeSystemExtension
  ast::Definition ParseDefinition() {
    if (Peek(TK::kBraceL)) return ParseOperationDefinition();
    bool has_description = PeekDescription();
    // Looks past a description to the keyword without consuming anything, because each type-system
    // production parses the description itself and takes its location from it.
    Token keyword = has_description ? lexer_.Lookahead() : Tok();
    if (keyword.kind == TK::kName) {
      const auto& w = keyword.value;
      if (w == "schema") return ParseSchemaDefinition();
      if (w == "scalar") return ParseTypeDefinition(ast::TypeDefinition::Kind::kScalar);
      if (w == "type") return ParseTypeDefinition(ast::TypeDefinition::Kind::kObject);
      if (w == "interface") return ParseTypeDefinition(ast::TypeDefinition::Kind::kInterface);
      if (w == "union") return ParseTypeDefinition(ast::TypeDefinition::Kind::kUnion);
      if (w == "enum") return ParseTypeDefinition(ast::TypeDefinition::Kind::kEnum);
      if (w == "input") return ParseTypeDefinition(ast::TypeDefinition::Kind::kInputObject);
      if (w == "directive") return ParseDirectiveDefinition();
      // Placed after the kinds that may carry a description and before the others, so a string in
      // front of query, fragment, extend or an unknown word gets this message.
      if (has_description) {
        lexer_.Fail(Tok().start,
                    "Unexpected description, descriptions are supported only on type definitions.");
      }
      if (w == "query" || w == "mutation" || w == "subscription") return ParseOperationDefinition();
      if (w == "fragment") return ParseFragmentDefinition();
      if (w == "extend") return ParseTypeSystemExtension();
    }
    Unexpected(keyword);
  }

  // OperationDefinition: SelectionSet | OperationType Name? VariableDefinitions? Directives?
  // SelectionSet
  ast::OperationDefinition ParseOperationDefinition() {
    ast::OperationDefinition op;
    op.loc = Here();
    if (Peek(TK::kBraceL)) {
      // This form has no keyword; operation keeps its default of kQuery.
      op.shorthand = true;
      op.selection_set = ParseSelectionSet();
      return op;
    }
    op.operation = ParseOperationType();
    if (Peek(TK::kName)) op.name = ParseName();
    op.variables = ParseVariableDefinitions();
    op.directives = ParseDirectives(false);
    op.selection_set = ParseSelectionSet();
    return op;
  }

  ast::OperationType ParseOperationType() {
    // By the time the word proves wrong it has been consumed, so this copy supplies the text and
    // position for the error.
    Token t = ExpectToken(TK::kName);
    if (t.value == "query") return ast::OperationType::kQuery;
    if (t.value == "mutation") return ast::OperationType::kMutation;
    if (t.value == "subscription") return ast::OperationType::kSubscription;
    Unexpected(t);
  }

  std::vector<ast::VariableDefinition> ParseVariableDefinitions() {
    std::vector<ast::VariableDefinition> defs;
    OptionalMany(TK::kParenL, TK::kParenR, [&] { defs.push_back(ParseVariableDefinition()); });
    return defs;
  }

  // VariableDefinition: Variable : Type DefaultValue? Directives[Const]?
  ast::VariableDefinition ParseVariableDefinition() {
    ast::VariableDefinition def;
    def.loc = Here();
    def.variable = ParseVariable();
    ExpectToken(TK::kColon);
    def.type = ParseTypeReference();
    // Parsed as a constant, so a default value cannot refer to another variable. The same holds
    // for the directive arguments below.
    if (ExpectOptionalToken(TK::kEquals)) def.default_value = ParseValueLiteral(true);
    def.directives = ParseDirectives(true);
    return def;
  }

  // The name's own location is that of the name after '$'.
  ast::Name ParseVariable() {
    ExpectToken(TK::kDollar);
    return ParseName();
  }

  // SelectionSet: { Selection+ }
  ast::SelectionSet ParseSelectionSet() {
    // Declared before the brace is consumed, so a depth error points at the brace that exceeds the
    // limit.
    DepthGuard guard(*this);
    ast::SelectionSet set;
    set.loc = Here();
    Many(TK::kBraceL, TK::kBraceR, [&] { set.selections.push_back(ParseSelection()); });
    return set;
  }

  ast::Selection ParseSelection() { return Peek(TK::kSpread) ? ParseFragment() : ParseField(); }

  // Field: Alias? Name Arguments? Directives? SelectionSet?
  ast::Selection ParseField() {
    ast::Selection f;
    f.kind = ast::Selection::Kind::kField;
    f.loc = Here();
    // Whether this name is an alias shows only when a colon follows: small: picture has the alias
    // small and the name picture, while picture alone has no alias.
    ast::Name name_or_alias = ParseName();
    if (ExpectOptionalToken(TK::kColon)) {
      f.alias = std::move(name_or_alias);
      f.name = ParseName();
    } else {
      f.name = std::move(name_or_alias);
    }
    f.arguments = ParseArguments(false);
    f.directives = ParseDirectives(false);
    // A field without braces leaves the set empty. As ParseSelectionSet rejects {}, an empty set
    // means that no sub-selection was written.
    if (Peek(TK::kBraceL)) f.selection_set = ParseSelectionSet();
    return f;
  }

  std::vector<ast::Argument> ParseArguments(bool is_const) {
    std::vector<ast::Argument> args;
    OptionalMany(TK::kParenL, TK::kParenR, [&] {
      ast::Argument a;
      a.loc = Here();
      a.name = ParseName();
      ExpectToken(TK::kColon);
      a.value = ParseValueLiteral(is_const);
      args.push_back(std::move(a));
    });
    return args;
  }

  // FragmentSpread: ... FragmentName Directives?
  // InlineFragment: ... TypeCondition? Directives? SelectionSet
  ast::Selection ParseFragment() {
    ast::Selection s;
    s.loc = Here();
    ExpectToken(TK::kSpread);
    // This word decides the form. ...on User { id } is an inline fragment with a condition and
    // ...userFields is a spread. ... @include(if: $x) { id } has neither the word nor a name and
    // becomes an inline fragment without a condition.
    bool has_type_condition = ExpectOptionalKeyword("on");
    if (!has_type_condition && Peek(TK::kName)) {
      s.kind = ast::Selection::Kind::kFragmentSpread;
      s.name = ParseFragmentName();
      s.directives = ParseDirectives(false);
      return s;
    }
    s.kind = ast::Selection::Kind::kInlineFragment;
    if (has_type_condition) s.type_condition = ParseName();
    s.directives = ParseDirectives(false);
    s.selection_set = ParseSelectionSet();
    return s;
  }

  // FragmentDefinition: fragment FragmentName TypeCondition Directives? SelectionSet
  ast::FragmentDefinition ParseFragmentDefinition() {
    ast::FragmentDefinition f;
    f.loc = Here();
    ExpectKeyword("fragment");
    f.name = ParseFragmentName();
    ExpectKeyword("on");
    f.type_condition = ParseName();
    f.directives = ParseDirectives(false);
    f.selection_set = ParseSelectionSet();
    return f;
  }

  ast::Name ParseFragmentName() {
    // A fragment with this name could not be spread, since ParseFragment reads the word after the
    // dots as the start of a type condition. fragment on on User therefore fails at the first on.
    if (PeekKeyword("on")) Unexpected();
    return ParseName();
  }

  // Value[Const]: Variable | IntValue | FloatValue | StringValue | BooleanValue | NullValue
  //               | EnumValue | ListValue | ObjectValue
  ast::Value ParseValueLiteral(bool is_const) {
    using K = ast::Value::Kind;
    ast::Value v;
    v.loc = Here();
    // This reference follows the lexer's current token and so changes with each Advance; kind and
    // value must be read before advancing.
    const Token& t = Tok();
    switch (t.kind) {
      case TK::kBracketL: {
        // The guard sits inside the list and object cases, so scalars add no depth.
        DepthGuard guard(*this);
        v.kind = K::kList;
        // Handing is_const down refuses a variable at any level of a constant: [1, [$x]] fails as
        // a default value.
        Any(TK::kBracketL, TK::kBracketR, [&] { v.list.push_back(ParseValueLiteral(is_const)); });
        return v;
      }
      case TK::kBraceL: {
        DepthGuard guard(*this);
        v.kind = K::kObject;
        Any(TK::kBraceL, TK::kBraceR, [&] {
          ast::ObjectField f;
          f.loc = Here();
          f.name = ParseName();
          ExpectToken(TK::kColon);
          f.value = ParseValueLiteral(is_const);
          v.fields.push_back(std::move(f));
        });
        return v;
      }
      case TK::kInt:
      case TK::kFloat:
        v.kind = t.kind == TK::kInt ? K::kInt : K::kFloat;
        v.text = t.value;
        lexer_.Advance();
        return v;
      case TK::kString:
      case TK::kBlockString: return ParseStringLiteral();
      case TK::kName:
        // To the lexer these words are plain names. Any name other than true, false and null
        // becomes an enum value, with no check that such a value exists.
        if (t.value == "true" || t.value == "false") {
          v.kind = K::kBoolean;
          v.boolean = t.value == "true";
        } else if (t.value == "null") {
          v.kind = K::kNull;
        } else {
          v.kind = K::kEnum;
          v.text = t.value;
        }
        lexer_.Advance();
        return v;
      case TK::kDollar:
        if (is_const) {
          // Consumes the dollar to see whether a name follows, so that the message can show the
          // variable. The error still points at the dollar.
          Token dollar = ExpectToken(TK::kDollar);
          if (Peek(TK::kName)) {
            lexer_.Fail(dollar.start,
                        fmt::format("Unexpected variable \"${}\" in constant value.", Tok().value));
          }
          Unexpected(dollar);
        }
        v.kind = K::kVariable;
        v.text = ParseVariable().value;
        return v;
      default: Unexpected();
    }
  }

  // Must be called with a string or block string token current; it takes the value without
  // checking the kind.
  ast::Value ParseStringLiteral() {
    ast::Value v;
    v.kind = ast::Value::Kind::kString;
    v.loc = Here();
    v.block = Peek(TK::kBlockString);
    v.text = Tok().value;
    lexer_.Advance();
    return v;
  }

  // Keeps source order and duplicates. Whether a directive exists or may be repeated is not
  // examined here.
  std::vector<ast::Directive> ParseDirectives(bool is_const) {
    std::vector<ast::Directive> ds;
    while (Peek(TK::kAt)) {
      ast::Directive d;
      d.loc = Here();
      ExpectToken(TK::kAt);
      d.name = ParseName();
      d.arguments = ParseArguments(is_const);
      ds.push_back(std::move(d));
    }
    return ds;
  }

  // Type: NamedType | ListType | NonNullType
  std::shared_ptr<const ast::Type> ParseTypeReference() {
    // Each list level adds one to the depth and ! adds none: [Int!]! reaches 2 and yields a
    // non-null list of non-null Int.
    DepthGuard guard(*this);
    auto type = std::make_shared<ast::Type>();
    type->loc = Here();
    if (ExpectOptionalToken(TK::kBracketL)) {
      type->kind = ast::Type::Kind::kList;
      type->of = ParseTypeReference();
      ExpectToken(TK::kBracketR);
    } else {
      type->name = ParseName();
    }
    // Takes a single !, so in Int!! the second is left to the caller, where it matches nothing and
    // fails.
    if (ExpectOptionalToken(TK::kBang)) {
      auto outer = std::make_shared<ast::Type>();
      outer->kind = ast::Type::Kind::kNonNull;
      // Has to be read before the next statement moves type away.
      outer->loc = type->loc;
      outer->of = std::move(type);
      return outer;
    }
    return type;
  }

  // --- Type-system language ---

  bool PeekDescription() const { return Peek(TK::kString) || Peek(TK::kBlockString); }

  std::optional<ast::Description> ParseDescription() {
    if (!PeekDescription()) return std::nullopt;
    ast::Value v = ParseStringLiteral();
    return ast::Description{std::move(v.text), v.block, v.loc};
  }

  // SchemaDefinition: Description? schema Directives[Const]? { RootOperationTypeDefinition+ }
  ast::SchemaDefinition ParseSchemaDefinition() {
    ast::SchemaDefinition s;
    // Taken before the description, so a described definition is located at its description and
    // not at its keyword. The other described productions do the same.
    s.loc = Here();
    s.description = ParseDescription();
    ExpectKeyword("schema");
    s.directives = ParseDirectives(true);
    Many(TK::kBraceL, TK::kBraceR,
         [&] { s.operation_types.push_back(ParseOperationTypeDefinition()); });
    return s;
  }

  ast::OperationTypeDefinition ParseOperationTypeDefinition() {
    ast::OperationTypeDefinition d;
    d.loc = Here();
    d.operation = ParseOperationType();
    ExpectToken(TK::kColon);
    d.type = ParseName();
    return d;
  }

  // One production per kind, sharing the layout Description? keyword Name ... of the grammar.
  ast::TypeDefinition ParseTypeDefinition(ast::TypeDefinition::Kind kind) {
    ast::TypeDefinition t;
    t.kind = kind;
    t.loc = Here();
    t.description = ParseDescription();
    // ParseDefinition saw this keyword without consuming it; with the description gone it is now
    // the current token.
    ExpectKeyword(KindKeyword(kind));
    t.name = ParseName();
    ParseTypeBody(t);
    return t;
  }

  static const char* KindKeyword(ast::TypeDefinition::Kind kind) {
    using K = ast::TypeDefinition::Kind;
    switch (kind) {
      case K::kScalar: return "scalar";
      case K::kObject: return "type";
      case K::kInterface: return "interface";
      case K::kUnion: return "union";
      case K::kEnum: return "enum";
      case K::kInputObject: return "input";
    }
    return "";
  }

  // Shared by definitions and extensions. The calls follow source order: interfaces, then
  // directives, then members. A missing body is accepted, but an opened one needs at least one
  // entry, so type A passes and type A {} fails.
  void ParseTypeBody(ast::TypeDefinition& t) {
    using K = ast::TypeDefinition::Kind;
    switch (t.kind) {
      case K::kScalar: t.directives = ParseDirectives(true); break;
      case K::kObject:
      case K::kInterface:
        t.interfaces = ParseImplementsInterfaces();
        t.directives = ParseDirectives(true);
        OptionalMany(TK::kBraceL, TK::kBraceR, [&] { t.fields.push_back(ParseFieldDefinition()); });
        break;
      case K::kUnion:
        t.directives = ParseDirectives(true);
        // union U with no = has no members; once the = is present at least one must follow. A
        // leading pipe is allowed, so = | A | B gives A and B.
        if (ExpectOptionalToken(TK::kEquals)) {
          DelimitedMany(TK::kPipe, [&] { t.union_members.push_back(ParseName()); });
        }
        break;
      case K::kEnum:
        t.directives = ParseDirectives(true);
        OptionalMany(TK::kBraceL, TK::kBraceR,
                     [&] { t.enum_values.push_back(ParseEnumValueDefinition()); });
        break;
      case K::kInputObject:
        t.directives = ParseDirectives(true);
        OptionalMany(TK::kBraceL, TK::kBraceR,
                     [&] { t.input_fields.push_back(ParseInputValueDefinition()); });
        break;
    }
  }

  std::vector<ast::Name> ParseImplementsInterfaces() {
    std::vector<ast::Name> names;
    if (ExpectOptionalKeyword("implements")) {
      // A leading & is accepted, so implements & A & B gives the same names as implements A & B.
      DelimitedMany(TK::kAmp, [&] { names.push_back(ParseName()); });
    }
    return names;
  }

  // FieldDefinition: Description? Name ArgumentsDefinition? : Type Directives[Const]?
  ast::FieldDefinition ParseFieldDefinition() {
    ast::FieldDefinition f;
    f.loc = Here();
    f.description = ParseDescription();
    f.name = ParseName();
    f.arguments = ParseArgumentDefinitions();
    ExpectToken(TK::kColon);
    f.type = ParseTypeReference();
    f.directives = ParseDirectives(true);
    return f;
  }

  std::vector<ast::InputValueDefinition> ParseArgumentDefinitions() {
    std::vector<ast::InputValueDefinition> args;
    OptionalMany(TK::kParenL, TK::kParenR, [&] { args.push_back(ParseInputValueDefinition()); });
    return args;
  }

  // InputValueDefinition: Description? Name : Type DefaultValue? Directives[Const]?
  ast::InputValueDefinition ParseInputValueDefinition() {
    ast::InputValueDefinition v;
    v.loc = Here();
    v.description = ParseDescription();
    v.name = ParseName();
    ExpectToken(TK::kColon);
    v.type = ParseTypeReference();
    if (ExpectOptionalToken(TK::kEquals)) v.default_value = ParseValueLiteral(true);
    v.directives = ParseDirectives(true);
    return v;
  }

  ast::EnumValueDefinition ParseEnumValueDefinition() {
    ast::EnumValueDefinition e;
    e.loc = Here();
    e.description = ParseDescription();
    // ParseValueLiteral reads these words as a boolean or null, so an enum value with such a name
    // could not be written in a query.
    if (Peek(TK::kName) &&
        (Tok().value == "true" || Tok().value == "false" || Tok().value == "null")) {
      lexer_.Fail(Tok().start, fmt::format("{} is reserved and cannot be used for an enum value.",
                                           TokenDescription(Tok())));
    }
    e.name = ParseName();
    e.directives = ParseDirectives(true);
    return e;
  }

  // DirectiveDefinition: Description? directive @ Name ArgumentsDefinition? repeatable? on
  // DirectiveLocations
  ast::DirectiveDefinition ParseDirectiveDefinition() {
    ast::DirectiveDefinition d;
    d.loc = Here();
    d.description = ParseDescription();
    ExpectKeyword("directive");
    ExpectToken(TK::kAt);
    d.name = ParseName();
    d.arguments = ParseArgumentDefinitions();
    // Optional, and read before the mandatory on; whether the word was present is itself the flag.
    d.repeatable = ExpectOptionalKeyword("repeatable");
    ExpectKeyword("on");
    DelimitedMany(TK::kPipe, [&] {
      // Saved before ParseName consumes it, so that an unknown location is reported at its own
      // position.
      Token start = Tok();
      ast::Name n = ParseName();
      if (!IsDirectiveLocation(n.value)) Unexpected(start);
      d.locations.push_back(std::move(n));
    });
    return d;
  }

  // TypeSystemExtension: SchemaExtension | TypeExtension
  ast::Definition ParseTypeSystemExtension() {
    using K = ast::TypeDefinition::Kind;
    // The current token is extend, so the word after it selects the production. Nothing is
    // consumed here; the chosen production reads both words again through ExpectKeyword.
    Token keyword = lexer_.Lookahead();
    if (keyword.kind == TK::kName) {
      const auto& w = keyword.value;
      if (w == "schema") return ParseSchemaExtension();
      if (w == "scalar") return ParseTypeExtension(K::kScalar);
      if (w == "type") return ParseTypeExtension(K::kObject);
      if (w == "interface") return ParseTypeExtension(K::kInterface);
      if (w == "union") return ParseTypeExtension(K::kUnion);
      if (w == "enum") return ParseTypeExtension(K::kEnum);
      if (w == "input") return ParseTypeExtension(K::kInputObject);
    }
    Unexpected(keyword);
  }

  ast::SchemaDefinition ParseSchemaExtension() {
    ast::SchemaDefinition s;
    s.extension = true;
    s.loc = Here();
    ExpectKeyword("extend");
    ExpectKeyword("schema");
    s.directives = ParseDirectives(true);
    OptionalMany(TK::kBraceL, TK::kBraceR,
                 [&] { s.operation_types.push_back(ParseOperationTypeDefinition()); });
    // An extension must add something. The error names the token found where a directive or brace
    // was needed.
    if (s.directives.empty() && s.operation_types.empty()) Unexpected();
    return s;
  }

  ast::TypeDefinition ParseTypeExtension(ast::TypeDefinition::Kind kind) {
    ast::TypeDefinition t;
    t.kind = kind;
    t.extension = true;
    t.loc = Here();
    ExpectKeyword("extend");
    ExpectKeyword(KindKeyword(kind));
    t.name = ParseName();
    ParseTypeBody(t);
    // extend type A alone fails here, while extend type A implements B passes because interfaces
    // is filled. A new kind of content added to ParseTypeBody has to be listed here too, or an
    // extension holding just that would be refused.
    if (t.directives.empty() && t.interfaces.empty() && t.fields.empty() &&
        t.union_members.empty() && t.enum_values.empty() && t.input_fields.empty()) {
      Unexpected();
    }
    return t;
  }

  Lexer lexer_;
  // Number of recursive productions currently open, changed by DepthGuard alone.
  int depth_ = 0;
};

}  // namespace

// Nodes own their strings, so the tree does not depend on source staying alive. Exceptions other
// than SyntaxError, such as a failed allocation, pass through to the caller.
std::expected<ast::Document, GraphQLError> Parse(std::string_view source, std::size_t max_tokens) {
  try {
    return Parser(source, max_tokens).ParseDocument();
  } catch (const SyntaxError& e) {
    return std::unexpected(e.error());
  }
}

// Passes no token limit, so the constructor's default of SIZE_MAX applies, while the depth limit
// still holds. With is_const set, a variable anywhere in the value is an error.
std::expected<ast::Value, GraphQLError> ParseValue(std::string_view source, bool is_const) {
  try {
    return Parser(source).ParseStandaloneValue(is_const);
  } catch (const SyntaxError& e) {
    return std::unexpected(e.error());
  }
}

// Works on the text alone: a type name is not looked up, so an unknown one still parses.
std::expected<ast::Type, GraphQLError> ParseType(std::string_view source) {
  try {
    return Parser(source).ParseStandaloneType();
  } catch (const SyntaxError& e) {
    return std::unexpected(e.error());
  }
}

const char* ast::OperationTypeName(OperationType op) {
  switch (op) {
    case OperationType::kQuery: return "query";
    case OperationType::kMutation: return "mutation";
    case OperationType::kSubscription: return "subscription";
  }
  // Reached when op holds a value outside the enumerators, since each of them returns above.
  return "query";
}

ast::Location ast::DefinitionLocation(const Definition& def) {
  // The generic lambda needs a loc member in every alternative; adding one without it to
  // Definition would not compile.
  return std::visit([](const auto& d) { return d.loc; }, def);
}

}  // namespace qv::graphql
