/*
 * Converts between UTF-8 and UTF-16 code units held in wchar_t, and builds the path conversions on
 * top. Malformed input never fails: it becomes U+FFFD and conversion goes on. Paths take the
 * UTF-16 route just where the native string is wide.
 */
#include "common/utf16.h"

#include <type_traits>

#include "common/utf8.h"

namespace qv::utf16 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects one whole well-formed sequence of 1 to 4 bytes, as SequenceLength measures it; nothing
// is checked here. The lead byte's marker bits are masked off and each later byte adds six bits:
// E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t DecodeUtf8(std::string_view sequence) {
  auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(sequence[k]));
  };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
             (byte(3) & 0x3F);
  }
}

// Picks the shortest form by range, so no overlong sequence is made: U+00E9 becomes C3 A9.
// Surrogates are not filtered here; ToUtf8 replaces lone ones first.
void AppendUtf8(std::string& out, char32_t c) {
  auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | c >> 6);
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | c >> 12);
    put(0x80 | (c >> 6 & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | c >> 18);
    put(0x80 | (c >> 12 & 0x3F));
    put(0x80 | (c >> 6 & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::wstring FromUtf8(std::string_view text) {
  std::wstring out;
  // Enough for any input: no sequence yields more units than it has bytes.
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = utf8::SequenceLength(text);
    char32_t c = length == 0 ? kReplacement : DecodeUtf8(text.substr(0, length));
    // A bad byte is skipped alone, so the loop always advances and a valid character right after
    // it survives.
    text.remove_prefix(length == 0 ? 1 : length);
    if (c < 0x10000) {
      out.push_back(static_cast<wchar_t>(c));
    } else {
      // Twenty bits remain, split ten and ten: U+1F600 leaves 0xF600, giving D83D DE00.
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 | c >> 10));
      out.push_back(static_cast<wchar_t>(0xDC00 | (c & 0x3FF)));
    }
  }
  return out;
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    // wchar_t is 32 bits on some systems: only the low 16 bits are a code unit.
    char32_t unit = static_cast<char32_t>(text[k]) & 0xFFFF;
    // The bounds test comes first, so a high surrogate at the end of the text counts as unpaired.
    if (IsHighSurrogate(unit) && k + 1 < text.size() &&
        IsLowSurrogate(static_cast<char32_t>(text[k + 1]) & 0xFFFF)) {
      // Advancing k here consumes the low half, which the loop would otherwise see again as
      // unpaired.
      char32_t low = static_cast<char32_t>(text[++k]) & 0xFFFF;
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10 | (low - 0xDC00)));
    } else {
      AppendUtf8(out, IsHighSurrogate(unit) || IsLowSurrogate(unit) ? kReplacement : unit);
    }
  }
  return out;
}

}  // namespace qv::utf16

namespace qv {
namespace {

// Templates, so that only the branch of this system's native string type is compiled.
template <typename Native>
Native NativeFromUtf8(std::string_view text) {
  if constexpr (std::is_same_v<Native, std::wstring>) {
    return utf16::FromUtf8(text);
  } else {
    // Narrow native strings take the bytes as they are, with no replacement of malformed ones.
    return Native(text);
  }
}

template <typename Native>
std::string Utf8FromNative(const Native& native) {
  if constexpr (std::is_same_v<Native, std::wstring>) {
    return utf16::ToUtf8(native);
  } else {
    return native;
  }
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(NativeFromUtf8<std::filesystem::path::string_type>(text));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  return Utf8FromNative(path.native());
}

}  // namespace qv
