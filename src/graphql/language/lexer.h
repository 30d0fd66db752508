#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "graphql/error.h"
#include "graphql/language/ast.h"

namespace qv::graphql {

enum class TokenKind : std::uint8_t {
  kSOF,
  kEOF,
  kBang,
  kDollar,
  kAmp,
  kParenL,
  kParenR,
  kSpread,
  kColon,
  kEquals,
  kAt,
  kBracketL,
  kBracketR,
  kBraceL,
  kPipe,
  kBraceR,
  kName,
  kInt,
  kFloat,
  kString,
  kBlockString,
};

/// How messages name a kind: "<EOF>", "Name", or a punctuator in quotes ("\"{\"").
std::string TokenKindDescription(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::kSOF;
  std::uint32_t start = 0;  // byte offsets into the source
  std::uint32_t end = 0;
  std::string value;  // names and numbers as written; strings unescaped
};

/// Splits GraphQL source text into tokens, skipping white space, commas and comments.
/// Throws SyntaxError with the reference implementation's wording.
class Lexer {
 public:
  /// Refuses the document with a syntax error once it holds more than `max_tokens` tokens.
  explicit Lexer(std::string_view source, std::size_t max_tokens = SIZE_MAX);

  const Token& token() const { return token_; }
  /// Moves to the next token and returns it.
  const Token& Advance();
  /// The token after the current one, without consuming it.
  Token Lookahead();

  /// Tokens read so far, <EOF> not counted.
  std::size_t count() const { return count_; }

  /// 1-based line and column (in UTF-16 code units, as the reference counts) of a byte offset.
  ast::Location LocationAt(std::uint32_t offset);
  [[noreturn]] void Fail(std::uint32_t offset, std::string message);

 private:
  Token ReadToken(std::uint32_t pos);
  Token ReadNumber(std::uint32_t start);
  std::uint32_t ReadDigits(std::uint32_t pos);
  Token ReadString(std::uint32_t start);
  Token ReadBlockString(std::uint32_t start);
  std::uint32_t ReadEscape(std::uint32_t pos, std::string& out);
  /// Code point at `pos` and its length in bytes; fails on invalid UTF-8.
  std::pair<char32_t, std::uint32_t> CodePointAt(std::uint32_t pos);
  std::string PrintCodePointAt(std::uint32_t pos);

  std::string_view src_;
  Token token_;
  std::size_t max_tokens_;
  std::size_t count_ = 0;
  // Memo for LocationAt: locations are mostly asked for in increasing order.
  std::uint32_t memo_offset_ = 0, memo_line_ = 1, memo_column_ = 1;
};

}  // namespace qv::graphql
