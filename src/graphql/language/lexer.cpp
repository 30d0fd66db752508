/*
 * Scans GraphQL source on demand, one token at a time, using byte offsets into a view of the text.
 * Advance starts at the end of the current token and counts what it reads, while Lookahead runs
 * the same ReadToken without storing or counting the result. ReadToken dispatches on the first
 * significant byte and leaves numbers, strings and block strings to their own readers, which
 * return an owned copy of the value. Errors go through Fail, which turns the offset into a line
 * and column and throws, so the readers have no failure result to pass back.
 */
#include "graphql/language/lexer.h"

#include <fmt/format.h>

namespace qv::graphql {
namespace {

bool IsNameStart(int c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameContinue(int c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Leaves out the surrogates 0xD800 to 0xDFFF and values above 0x10FFFF, which have no valid UTF-8
// form. An escape that yields one must be rejected before it reaches AppendUtf8.
bool IsScalarValue(char32_t c) { return c <= 0xD7FF || (c >= 0xE000 && c <= 0x10FFFF); }

// Expects a scalar value; the escape reader checks that first. The lead byte carries the length
// and the top bits, each following byte six more: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
// 0x29).
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t LeadingWhitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Common indentation removal and blank first/last line trimming of block strings.
std::string DedentBlockLines(const std::vector<std::string>& lines) {
  // The lines "", "    a", "      b" and "  " give common 4, first 1 and last 2, so the result is
  // "a\n  b".
  std::size_t common = std::string::npos;
  std::ptrdiff_t first = -1, last = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t indent = LeadingWhitespace(lines[i]);
    // An indent as long as the line means a blank line, which neither sets the common indent nor
    // counts as first or last.
    if (indent == lines[i].size()) continue;
    if (first < 0) first = static_cast<std::ptrdiff_t>(i);
    last = static_cast<std::ptrdiff_t>(i);
    if (i != 0 && indent < common) common = indent;
  }
  if (first < 0) return {};
  std::string out;
  for (auto i = first; i <= last; ++i) {
    std::string_view line = lines[static_cast<std::size_t>(i)];
    // A blank line between two others may be shorter than the common indent. It becomes empty,
    // since substr throws when asked to start past the end.
    if (i != 0) line = line.size() > common ? line.substr(common) : std::string_view{};
    if (i != first) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

std::string TokenKindDescription(TokenKind kind) {
  switch (kind) {
    case TokenKind::kSOF: return "<SOF>";
    case TokenKind::kEOF: return "<EOF>";
    case TokenKind::kBang: return "\"!\"";
    case TokenKind::kDollar: return "\"$\"";
    case TokenKind::kAmp: return "\"&\"";
    case TokenKind::kParenL: return "\"(\"";
    case TokenKind::kParenR: return "\")\"";
    case TokenKind::kSpread: return "\"...\"";
    case TokenKind::kColon: return "\":\"";
    case TokenKind::kEquals: return "\"=\"";
    case TokenKind::kAt: return "\"@\"";
    case TokenKind::kBracketL: return "\"[\"";
    case TokenKind::kBracketR: return "\"]\"";
    case TokenKind::kBraceL: return "\"{\"";
    case TokenKind::kPipe: return "\"|\"";
    case TokenKind::kBraceR: return "\"}\"";
    case TokenKind::kName: return "Name";
    case TokenKind::kInt: return "Int";
    case TokenKind::kFloat: return "Float";
    case TokenKind::kString: return "String";
    case TokenKind::kBlockString: return "BlockString";
  }
  return "?";
}

Lexer::Lexer(std::string_view source, std::size_t max_tokens)
    : src_(source), max_tokens_(max_tokens) {
  // Tokens hold 32-bit offsets. Refusing sizes close to that limit keeps small sums such as pos +
  // 12 from wrapping around.
  if (source.size() >= 0xFFFFFFF0u) Fail(0, "Document is too large.");
}

const Token& Lexer::Advance() {
  // The initial kSOF token ends at 0, so the first call scans from the start. Once kEOF is
  // reached, further calls change nothing.
  if (token_.kind != TokenKind::kEOF) token_ = ReadToken(token_.end);
  // With a limit of 2 the third token fails here as soon as it is read, so the rest of an
  // oversized document is not scanned.
  if (token_.kind != TokenKind::kEOF && ++count_ > max_tokens_) {
    Fail(token_.start,
         fmt::format("Document contains more than {} tokens. Parsing aborted.", max_tokens_));
  }
  return token_;
}

// The next Advance scans the same token again, and that is when it is counted. A lexical error in
// it is thrown already here.
Token Lexer::Lookahead() {
  if (token_.kind == TokenKind::kEOF) return token_;
  return ReadToken(token_.end);
}

ast::Location Lexer::LocationAt(std::uint32_t offset) {
  if (offset < memo_offset_) memo_offset_ = 0, memo_line_ = 1, memo_column_ = 1;
  for (std::uint32_t i = memo_offset_; i < offset && i < src_.size(); ++i) {
    auto c = static_cast<unsigned char>(src_[i]);
    // A lone \r ends a line, while in \r\n the \n does, so the pair counts as one line break.
    if (c == '\n' || (c == '\r' && (i + 1 >= src_.size() || src_[i + 1] != '\n'))) {
      ++memo_line_;
      memo_column_ = 1;
    } else if (c == '\r') {
      // first half of \r\n: the \n ends the line
    } else if (c < 0x80 || (c >= 0xC0 && c < 0xF0)) {
      // Lead bytes count and continuation bytes (0x80 to 0xBF) match no branch, so a two- or
      // three-byte character advances the column by one.
      ++memo_column_;
    } else if (c >= 0xF0) {
      memo_column_ += 2;  // a surrogate pair in UTF-16
    }
  }
  memo_offset_ = offset;
  return {memo_line_, memo_column_};
}

void Lexer::Fail(std::uint32_t offset, std::string message) {
  throw SyntaxError("Syntax Error: " + message, LocationAt(offset));
}

// Requires pos to lie inside the source, as the first byte is read without a check.
std::pair<char32_t, std::uint32_t> Lexer::CodePointAt(std::uint32_t pos) {
  auto byte = [&](std::uint32_t i) { return static_cast<unsigned char>(src_[i]); };
  unsigned char c = byte(pos);
  if (c < 0x80) return {c, 1};
  std::uint32_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // A continuation byte cannot start a character and has length 0. The bounds test must precede
  // the loop, so that a sequence cut off by the end of the source fails before its missing bytes
  // are read.
  if (len == 0 || c > 0xF4 || pos + len > src_.size()) Fail(pos, "Invalid UTF-8 sequence.");
  // Keeps the payload of the lead byte: 5, 4 or 3 bits for length 2, 3 or 4. For E2 82 AC, cp is
  // 0x2, then 0x82, and finally 0x20AC.
  char32_t cp = c & (0x7F >> len);
  for (std::uint32_t k = 1; k < len; ++k) {
    if ((byte(pos + k) & 0xC0) != 0x80) Fail(pos, "Invalid UTF-8 sequence.");
    cp = (cp << 6) | (byte(pos + k) & 0x3F);
  }
  // Smallest code point for each length, indexed by length, to reject overlong forms: C0 80
  // decodes to 0, below the 0x80 that two bytes must reach.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    Fail(pos, "Invalid UTF-8 sequence.");
  }
  return {cp, len};
}

std::string Lexer::PrintCodePointAt(std::uint32_t pos) {
  if (pos >= src_.size()) return "<EOF>";
  auto [cp, len] = CodePointAt(pos);
  if (cp >= 0x20 && cp <= 0x7E) {
    return cp == '"' ? "'\"'" : fmt::format("\"{}\"", static_cast<char>(cp));
  }
  return fmt::format("U+{:04X}", static_cast<std::uint32_t>(cp));
}

// Leaves the current token and the count alone, which lets Lookahead share it. Ignored characters
// move pos and restart the loop; punct captures pos by reference and so sees the token's own
// start.
Token Lexer::ReadToken(std::uint32_t pos) {
  const auto size = static_cast<std::uint32_t>(src_.size());
  auto punct = [&](TokenKind kind, std::uint32_t len) { return Token{kind, pos, pos + len, {}}; };
  while (pos < size) {
    char c = src_[pos];
    switch (c) {
      case ' ':
      case '\t':
      case ',':
      case '\n':
      case '\r': ++pos; continue;
      case '\xEF':  // byte order mark
        if (src_.substr(pos, 3) == "\xEF\xBB\xBF") {
          pos += 3;
          continue;
        }
        break;
      // Decoding each character instead of skipping bytes makes malformed UTF-8 an error inside
      // comments too.
      case '#':
        while (pos < size && src_[pos] != '\n' && src_[pos] != '\r') pos += CodePointAt(pos).second;
        continue;
      case '!': return punct(TokenKind::kBang, 1);
      case '$': return punct(TokenKind::kDollar, 1);
      case '&': return punct(TokenKind::kAmp, 1);
      case '(': return punct(TokenKind::kParenL, 1);
      case ')': return punct(TokenKind::kParenR, 1);
      case '.':
        if (src_.substr(pos, 3) == "...") return punct(TokenKind::kSpread, 3);
        break;
      case ':': return punct(TokenKind::kColon, 1);
      case '=': return punct(TokenKind::kEquals, 1);
      case '@': return punct(TokenKind::kAt, 1);
      case '[': return punct(TokenKind::kBracketL, 1);
      case ']': return punct(TokenKind::kBracketR, 1);
      case '{': return punct(TokenKind::kBraceL, 1);
      case '|': return punct(TokenKind::kPipe, 1);
      case '}': return punct(TokenKind::kBraceR, 1);
      case '"':
        // Tested first, since the opening quotes would otherwise read as an empty string followed
        // by another quote.
        if (src_.substr(pos, 3) == "\"\"\"") return ReadBlockString(pos);
        return ReadString(pos);
      default: break;
    }
    if (IsDigit(c) || c == '-') return ReadNumber(pos);
    if (IsNameStart(c)) {
      std::uint32_t end = pos + 1;
      while (end < size && IsNameContinue(src_[end])) ++end;
      return Token{TokenKind::kName, pos, end, std::string(src_.substr(pos, end - pos))};
    }
    if (c == '\'') {
      Fail(pos, "Unexpected single quote character ('), did you mean to use a double quote (\")?");
    }
    auto [cp, len] = CodePointAt(pos);
    Fail(pos, fmt::format("{} character: {}.", IsScalarValue(cp) ? "Unexpected" : "Invalid",
                          PrintCodePointAt(pos)));
  }
  return Token{TokenKind::kEOF, size, size, {}};
}

// Requires at least one digit, which is what rejects "-", "1." and "1e".
std::uint32_t Lexer::ReadDigits(std::uint32_t pos) {
  if (pos >= src_.size() || !IsDigit(src_[pos])) {
    Fail(pos, fmt::format("Invalid number, expected digit but got: {}.", PrintCodePointAt(pos)));
  }
  while (pos < src_.size() && IsDigit(src_[pos])) ++pos;
  return pos;
}

Token Lexer::ReadNumber(std::uint32_t start) {
  const auto size = src_.size();
  // Reading past the end yields \0, which matches none of the characters tested below, so those
  // tests need no bounds checks.
  auto at = [&](std::uint32_t i) { return i < size ? src_[i] : '\0'; };
  std::uint32_t pos = start;
  bool is_float = false;
  if (at(pos) == '-') ++pos;
  if (at(pos) == '0') {
    ++pos;
    if (IsDigit(at(pos))) {
      Fail(pos,
           fmt::format("Invalid number, unexpected digit after 0: {}.", PrintCodePointAt(pos)));
    }
  } else {
    pos = ReadDigits(pos);
  }
  if (at(pos) == '.') {
    is_float = true;
    pos = ReadDigits(pos + 1);
  }
  if (at(pos) == 'e' || at(pos) == 'E') {
    is_float = true;
    ++pos;
    if (at(pos) == '+' || at(pos) == '-') ++pos;
    pos = ReadDigits(pos);
  }
  // A number may not run into a name or another dot: "12ab" and "1.2.3" fail instead of splitting
  // into two tokens.
  if (at(pos) == '.' || IsNameStart(at(pos))) {
    Fail(pos, fmt::format("Invalid number, expected digit but got: {}.", PrintCodePointAt(pos)));
  }
  return Token{is_float ? TokenKind::kFloat : TokenKind::kInt, start, pos,
               std::string(src_.substr(start, pos - start))};
}

// Reads the escape at `pos` (the backslash) into `out` and returns the position after it.
std::uint32_t Lexer::ReadEscape(std::uint32_t pos, std::string& out) {
  const auto size = src_.size();
  auto at = [&](std::uint32_t i) { return i < size ? src_[i] : '\0'; };
  auto invalid_unicode = [&](std::uint32_t len) {
    Fail(pos, fmt::format("Invalid Unicode escape sequence: \"{}\".", src_.substr(pos, len)));
  };
  char e = at(pos + 1);
  if (e == 'u' && at(pos + 2) == '{') {
    char32_t point = 0;
    std::uint32_t len = 3;
    while (len < 12) {
      char c = at(pos + len++);
      if (c == '}') {
        // Without digits len is 4 here and the escape is refused; a single digit gives 5.
        if (len < 5 || !IsScalarValue(point)) break;
        AppendUtf8(out, point);
        return pos + len;
      }
      int h = HexValue(c);
      if (h < 0) break;
      point = (point << 4) | static_cast<char32_t>(h);
    }
    invalid_unicode(len);
  }
  if (e == 'u') {
    auto read4 = [&](std::uint32_t p) -> int {
      int v = 0;
      for (int k = 0; k < 4; ++k) {
        int h = HexValue(at(p + static_cast<std::uint32_t>(k)));
        if (h < 0) return -1;
        v = (v << 4) | h;
      }
      return v;
    };
    int code = read4(pos + 2);
    if (code >= 0 && IsScalarValue(static_cast<char32_t>(code))) {
      AppendUtf8(out, static_cast<char32_t>(code));
      return pos + 6;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (code >= 0xD800 && code <= 0xDBFF && at(pos + 6) == '\\' && at(pos + 7) == 'u') {
      int trail = read4(pos + 8);
      if (trail >= 0xDC00 && trail <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(code) - 0xD800) << 10) +
                            (static_cast<char32_t>(trail) - 0xDC00));
        return pos + 12;
      }
    }
    invalid_unicode(6);
  }
  switch (e) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    default: {
      // Measures the whole character after the backslash so that the message does not cut a
      // multi-byte one in half. A backslash at the end of the source is shown alone.
      std::uint32_t len = 1 + (pos + 1 < size ? CodePointAt(pos + 1).second : 0);
      Fail(pos, fmt::format("Invalid character escape sequence: \"{}\".", src_.substr(pos, len)));
    }
  }
  return pos + 2;
}

Token Lexer::ReadString(std::uint32_t start) {
  const auto size = static_cast<std::uint32_t>(src_.size());
  // chunk marks where the text not yet copied begins. Plain runs are appended in one piece when an
  // escape or the closing quote ends them.
  std::uint32_t pos = start + 1, chunk = pos;
  std::string value;
  while (pos < size) {
    char c = src_[pos];
    if (c == '"') {
      value.append(src_.substr(chunk, pos - chunk));
      return Token{TokenKind::kString, start, pos + 1, std::move(value)};
    }
    if (c == '\\') {
      value.append(src_.substr(chunk, pos - chunk));
      pos = chunk = ReadEscape(pos, value);
      continue;
    }
    if (c == '\n' || c == '\r') break;
    pos += CodePointAt(pos).second;
  }
  Fail(pos, "Unterminated string.");
}

Token Lexer::ReadBlockString(std::uint32_t start) {
  const auto size = static_cast<std::uint32_t>(src_.size());
  std::uint32_t pos = start + 3, chunk = pos;
  std::string line;
  std::vector<std::string> lines;
  while (pos < size) {
    char c = src_[pos];
    if (src_.substr(pos, 3) == "\"\"\"") {
      line.append(src_.substr(chunk, pos - chunk));
      lines.push_back(std::move(line));
      return Token{TokenKind::kBlockString, start, pos + 3, DedentBlockLines(lines)};
    }
    // The escaped triple quote is the one escape recognised here; other backslashes stay in the
    // text as written.
    if (src_.substr(pos, 4) == "\\\"\"\"") {
      line.append(src_.substr(chunk, pos - chunk));
      line += "\"\"\"";
      pos = chunk = pos + 4;
      continue;
    }
    if (c == '\n' || c == '\r') {
      line.append(src_.substr(chunk, pos - chunk));
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before being reused.
      line.clear();
      pos += (c == '\r' && pos + 1 < size && src_[pos + 1] == '\n') ? 2 : 1;
      chunk = pos;
      continue;
    }
    pos += CodePointAt(pos).second;
  }
  Fail(pos, "Unterminated string.");
}

}  // namespace qv::graphql
