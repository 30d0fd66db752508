#include "cli/terminal_text.h"

#include "common/utf8.h"

namespace qv::cli {

std::string PlainText(std::string_view text) {
  const std::string valid = utf8::Sanitize(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 && c != '\n' && c != '\t') continue;
    if (c == 0x7F) continue;
    // U+0080..U+009F, the C1 controls (CSI among them), are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace qv::cli
