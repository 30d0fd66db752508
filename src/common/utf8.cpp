/*
 * Checks and repairs UTF-8 one sequence at a time: IsValid and Sanitize both advance by what
 * SequenceLength returns and take its 0 as the sign of a malformed front.
 */
#include "common/utf8.h"

namespace qv::utf8 {

std::size_t SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(0);
  std::size_t length = c < 0x80           ? 1
                       : (c >> 5) == 0x6  ? 2
                       : (c >> 4) == 0xE  ? 3
                       : (c >> 3) == 0x1E ? 4
                                          : 0;
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char next = length > 1 ? byte(1) : 0;
  // C0 and C1 could only encode values below U+0080, so two-byte leads start at C2. E0 80 80 is
  // overlong, ED A0 80 would be U+D800 and F4 90 80 80 would be U+110000.
  bool ok =
      length == 1 || (length == 2 && c >= 0xC2) ||
      (length == 3 && !(c == 0xE0 && next < 0xA0) && !(c == 0xED && next >= 0xA0)) ||
      (length == 4 && c <= 0xF4 && !(c == 0xF0 && next < 0x90) && !(c == 0xF4 && next >= 0x90));
  return ok ? length : 0;
}

bool IsValid(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = SequenceLength(text);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      // Skipping a single byte keeps a good sequence right behind it: E2 41 becomes U+FFFD
      // followed by "A".
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace qv::utf8
