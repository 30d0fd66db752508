/*
 * Lays out rows of text as a box-drawn table whose borders line up on a terminal. Headers and
 * cells are first cleaned and split into lines, then each column gets the width of its widest
 * line, and only after that is anything drawn. Widths are counted in terminal columns by decoding
 * the UTF-8 text, not in bytes. Colour codes are added after padding, so they never enter a width.
 */
#include "cli/table/table.h"

#include <algorithm>

#include "cli/terminal_text.h"

namespace qv::cli::table {

namespace {

constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";

/// Decodes one UTF-8 character at `i`, advancing it; invalid bytes decode as U+FFFD.
char32_t Decode(std::string_view text, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i++]);
  // The lead byte tells how many continuation bytes follow; -1 marks a stray continuation byte.
  // For "─" (E2 94 80) length is 2, the mask 0x0F leaves 2, and two rounds of six bits give 0x94,
  // then 0x2500.
  int length = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (length < 0) return 0xFFFD;
  char32_t value = length == 0 ? c : c & (0x3F >> length);
  for (int k = 0; k < length; ++k) {
    // The byte that breaks a sequence is not consumed, so the next call decodes it as a character
    // of its own.
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
    value = (value << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return value;
}

// Both ends of a range are included, so a single character is written as a pair of equal values.
bool InRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

int CharWidth(char32_t c) {
  if (InRanges(c, {{0x0300, 0x036F},
                   {0x200B, 0x200F},
                   {0x20D0, 0x20FF},
                   {0xFE00, 0xFE0F},
                   {0xFE20, 0xFE2F},
                   {0xE0100, 0xE01EF}})) {
    return 0;
  }
  if (InRanges(c, {{0x1100, 0x115F},   {0x231A, 0x231B},  {0x23E9, 0x23EC},   {0x23F0, 0x23F3},
                   {0x25FD, 0x25FE},   {0x2614, 0x2615},  {0x2648, 0x2653},   {0x26AA, 0x26AB},
                   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},  {0x26F2, 0x26F5},   {0x2705, 0x2705},
                   {0x270A, 0x270B},   {0x2728, 0x2728},  {0x274C, 0x274C},   {0x2753, 0x2757},
                   {0x2795, 0x2797},   {0x27B0, 0x27B0},  {0x2B1B, 0x2B1C},   {0x2B50, 0x2B55},
                   {0x2E80, 0x303E},   {0x3041, 0x33FF},  {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
                   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},  {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
                   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},  {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
                   {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}})) {
    return 2;
  }
  // Whatever is in neither list takes one column, U+FFFD for invalid bytes included.
  return 1;
}

/// A cell's lines. Texts come from the platform, so they are shown as plain text; a tab
/// becomes a blank.
std::vector<std::string> CellLines(std::string_view text) {
  // Starts with one line, so an empty text still gives one empty line; "a\tb\nc" gives "a b" and
  // "c".
  std::vector<std::string> lines(1);
  for (char ch : PlainText(text)) {
    if (ch == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += ch == '\t' ? ' ' : ch;
    }
  }
  return lines;
}

std::string Paint(bool color, std::string_view style, std::string_view text) {
  if (!color || text.empty()) return std::string(text);
  return std::string(style) + std::string(text) + std::string(kReset);
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Pads with blanks to `width` columns; a text that is already wider is returned unchanged, as the
// min keeps the subtraction from wrapping below zero. Centred, an odd blank goes to the right:
// "ab" in 7 columns gets 2 before and 3 after.
std::string Fit(const std::string& text, std::size_t width, Align align) {
  std::size_t gap = width - std::min(width, DisplayWidth(text));
  std::size_t left = align == Align::kCenter ? gap / 2 : 0;
  return std::string(left, ' ') + text + std::string(gap - left, ' ');
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) width += CharWidth(Decode(text, i));
  return width;
}

// headers_ is declared before aligns_, so it is already filled when its size is read here.
Table::Table(std::vector<std::string> headers)
    : headers_(std::move(headers)), aligns_(headers_.size(), Align::kLeft) {}

void Table::SetAlign(std::size_t column, Align align) {
  if (column < aligns_.size()) aligns_[column] = align;
}

void Table::AddRow(std::vector<std::string> cells) {
  // Every stored row has exactly one cell per header, which lets Render index cells by column
  // without a check.
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

std::string Table::Render(bool color) const {
  const std::size_t columns = headers_.size();
  std::vector<std::vector<std::string>> header_lines;
  for (const auto& h : headers_) header_lines.push_back(CellLines(h));
  std::vector<std::vector<std::vector<std::string>>> body;
  for (const auto& row : rows_) {
    auto& cells = body.emplace_back();
    for (const auto& cell : row) cells.push_back(CellLines(cell));
  }
  std::vector<std::size_t> widths(columns, 0);
  auto widen = [&](const std::vector<std::vector<std::string>>& cells) {
    for (std::size_t c = 0; c < columns; ++c) {
      for (const auto& line : cells[c]) widths[c] = std::max(widths[c], DisplayWidth(line));
    }
  };
  widen(header_lines);
  for (const auto& cells : body) widen(cells);

  std::string out;
  auto rule = [&](std::string_view left, std::string_view joint, std::string_view right) {
    std::string line(left);
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) line += joint;
      // The 2 covers the blank that `row` puts on each side of a cell: a column 3 wide gets 5
      // dashes here.
      line += Repeat("─", widths[c] + 2);
    }
    line += right;
    out += Paint(color, kGrey, line) + "\n";
  };
  const std::string bar = Paint(color, kGrey, "│");
  // `cell(c, k)` gives the padded text of column c on the row's k-th line.
  auto row = [&](std::size_t height, auto cell) {
    for (std::size_t k = 0; k < height; ++k) {
      std::string line = bar;
      for (std::size_t c = 0; c < columns; ++c) line += " " + cell(c, k) + " " + bar;
      out += line + "\n";
    }
  };
  // The row is as high as its tallest cell; shorter cells are filled up with blank lines.
  auto height_of = [&](const std::vector<std::vector<std::string>>& cells) {
    std::size_t h = 1;
    for (const auto& lines : cells) h = std::max(h, lines.size());
    return h;
  };

  rule("┌", "┬", "┐");
  std::size_t header_height = height_of(header_lines);
  row(header_height, [&](std::size_t c, std::size_t k) {
    const auto& lines = header_lines[c];
    std::string text = k < lines.size() ? lines[k] : "";
    // Padding stays outside the colour so the underline below lines up with the text.
    std::string fitted = Fit(text, widths[c], aligns_[c]);
    std::size_t end = fitted.find_last_not_of(' ');
    // A line of blanks only has no text to colour, and its npos must not reach the arithmetic
    // below.
    if (!color || end == std::string::npos) return fitted;
    std::size_t begin = fitted.find_first_not_of(' ');
    return fitted.substr(0, begin) + Paint(true, kGreen, fitted.substr(begin, end + 1 - begin)) +
           fitted.substr(end + 1);
  });
  // The underline spans the column's width without the padding, so it stays clear of the bars.
  row(1, [&](std::size_t c, std::size_t) { return Repeat("─", widths[c]); });
  for (const auto& cells : body) {
    rule("├", "┼", "┤");
    row(height_of(cells), [&](std::size_t c, std::size_t k) {
      const auto& lines = cells[c];
      return Fit(k < lines.size() ? lines[k] : "", widths[c], aligns_[c]);
    });
  }
  rule("└", "┴", "┘");
  return out;
}

}  // namespace qv::cli::table
