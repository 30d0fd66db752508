#include "project/match.h"

#include <optional>
#include <string>

#include "common/utf8.h"

namespace qv::project {

namespace internal {
namespace {

// One UTF-8 character from the front of `s`; a byte that starts no well-formed sequence
// counts as one character of its own, so "?" consumes it.
char32_t TakeRune(std::string_view& s) {
  size_t length = utf8::SequenceLength(s);
  if (length == 0) {
    s.remove_prefix(1);
    return 0xFFFD;
  }
  auto lead = static_cast<unsigned char>(s[0]);
  char32_t rune = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k)
    rune = (rune << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  s.remove_prefix(length);
  return rune;
}

// A character of a class: anything but an empty rest, "-" or "]".
std::optional<char32_t> ClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::nullopt;
  return TakeRune(chunk);
}

// Splits off a leading run of stars and the text up to the next star outside a class.
struct Chunk {
  bool star;
  std::string_view text;
};
Chunk ScanChunk(std::string_view& pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '[')
      in_class = true;
    else if (c == ']')
      in_class = false;
    else if (c == '*' && !in_class)
      break;
  }
  Chunk chunk{star, pattern.substr(0, i)};
  pattern.remove_prefix(i);
  return chunk;
}

enum class ChunkResult { kMatch, kNoMatch, kMalformed };

// Matches `chunk` (no stars) against the front of `s`; on a match `rest` is what follows.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest,
                       char separator) {
  while (!chunk.empty()) {
    if (s.empty()) return ChunkResult::kNoMatch;
    switch (chunk[0]) {
      case '[': {
        char32_t r = TakeRune(s);
        chunk.remove_prefix(1);
        bool negated = !chunk.empty() && chunk[0] == '^';
        if (negated) chunk.remove_prefix(1);
        bool matched = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = ClassChar(chunk);
          if (!lo) return ChunkResult::kMalformed;
          char32_t hi = *lo;
          if (!chunk.empty() && chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto upper = ClassChar(chunk);
            if (!upper) return ChunkResult::kMalformed;
            hi = *upper;
          }
          if (*lo <= r && r <= hi) matched = true;
        }
        if (matched == negated) return ChunkResult::kNoMatch;
        break;
      }
      case '?':
        if (s[0] == separator) return ChunkResult::kNoMatch;
        TakeRune(s);
        chunk.remove_prefix(1);
        break;
      default:
        if (chunk[0] != s[0]) return ChunkResult::kNoMatch;
        chunk.remove_prefix(1);
        s.remove_prefix(1);
    }
  }
  rest = s;
  return ChunkResult::kMatch;
}

// Every class in the pattern is closed and well formed.
bool WellFormed(std::string_view pattern) {
  while (!pattern.empty()) {
    Chunk chunk = ScanChunk(pattern);
    std::string_view text = chunk.text;
    while (!text.empty()) {
      if (text[0] != '[') {
        text.remove_prefix(1);
        continue;
      }
      text.remove_prefix(1);
      if (!text.empty() && text[0] == '^') text.remove_prefix(1);
      for (int ranges = 0;; ++ranges) {
        if (!text.empty() && text[0] == ']' && ranges > 0) {
          text.remove_prefix(1);
          break;
        }
        if (!ClassChar(text)) return false;
        if (!text.empty() && text[0] == '-') {
          text.remove_prefix(1);
          if (!ClassChar(text)) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

bool Glob(std::string_view pattern, std::string_view name, char separator) {
  if (!WellFormed(pattern)) return false;
  while (!pattern.empty()) {
    Chunk chunk = ScanChunk(pattern);
    if (chunk.star && chunk.text.empty()) {
      // A trailing star takes the rest of the name unless it crosses a separator.
      return name.find(separator) == std::string_view::npos;
    }
    bool last = pattern.empty();
    std::string_view rest;
    if (MatchChunk(chunk.text, name, rest, separator) == ChunkResult::kMatch &&
        (rest.empty() || !last)) {
      name = rest;
      continue;
    }
    bool found = false;
    if (chunk.star) {
      // The star consumes one more character at a time, never a separator; the first
      // position where the chunk fits is taken.
      for (size_t i = 0; i < name.size() && name[i] != separator; ++i) {
        if (MatchChunk(chunk.text, name.substr(i + 1), rest, separator) != ChunkResult::kMatch) {
          continue;
        }
        if (last && !rest.empty()) continue;
        name = rest;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace internal

namespace {

constexpr std::string_view kDoubleStar = "**";

}  // namespace

bool MatchFolder(std::string_view pattern, std::string_view path, char separator) {
  // Ancestors, nearest first, while what is left still holds a separator.
  for (size_t cut = path.rfind(separator); cut != std::string_view::npos && cut > 0;
       cut = path.rfind(separator, cut - 1)) {
    if (internal::Glob(pattern, path.substr(0, cut), separator)) return true;
  }
  return false;
}

bool EvalDblAsterisk(std::string_view pattern, std::string_view path, char separator) {
  if (pattern.starts_with(kDoubleStar)) return path.ends_with(pattern.substr(2));
  if (pattern.ends_with(kDoubleStar))
    return path.starts_with(pattern.substr(0, pattern.size() - 2));

  size_t first = pattern.find(kDoubleStar);
  std::string_view head = pattern.substr(0, first);
  if (!path.starts_with(head)) return false;
  std::string_view left = path.substr(head.size());
  std::string_view parts = pattern.substr(first + 2);
  for (size_t next = parts.find(kDoubleStar); next != std::string_view::npos;
       next = parts.find(kDoubleStar)) {
    std::string_view middle = parts.substr(0, next);
    size_t at = left.find(middle);
    if (at == std::string_view::npos) return false;
    left = left.substr(at + middle.size());
    parts = parts.substr(next + 2);
  }
  if (parts.starts_with(separator)) parts.remove_prefix(1);
  return left.ends_with(parts);
}

bool Match(std::string_view raw, std::string_view path, char separator) {
  if (raw.empty()) return false;
  // The other system's separator is read as this one's, so that a manifest works on both.
  const char other = separator == '/' ? '\\' : '/';
  std::string pattern(raw);
  for (char& c : pattern) {
    if (c == other) c = separator;
  }
  std::string_view p = pattern;
  if (p.ends_with(' ')) p.remove_suffix(1);
  bool negated = p.starts_with('!');
  if (negated) p.remove_prefix(1);
  if (p.ends_with(separator)) p.remove_suffix(1);

  if (p.find(kDoubleStar) != std::string_view::npos) {
    return EvalDblAsterisk(p, path, separator) != negated;
  }
  if (MatchFolder(p, path, separator)) return true;

  std::string_view subject = path;
  if (p.find(separator) == std::string_view::npos) {
    if (size_t cut = path.rfind(separator); cut != std::string_view::npos) {
      subject = path.substr(cut + 1);
    }
  }
  return internal::Glob(p, subject, separator) != negated;
}

}  // namespace qv::project
