/*
 * Compares whole rendered tables with their expected text, so that a change in padding, borders or
 * column width shows up as a string difference. Padding has to count terminal columns rather than
 * bytes, which is why the width function gets its own test beside the plain and coloured
 * renderings.
 */
#include "cli/table/table.h"

#include <gtest/gtest.h>

namespace qv::cli::table {
namespace {

TEST(TableTest, PlainRendering) {
  struct Case {
    std::string name;
    Table table;
    std::string text;
  };
  Table apps({"ID", "Name"});
  apps.AddRow({"1", "Streamlit app"});
  apps.AddRow({"22", "x"});

  Table centred({"Name", "Public App"});
  // Columns count from 0, so this centres "Public App". Its 10 columns less the 2 of the check
  // mark leave 8, which is 4 on each side besides the cell's own margin.
  centred.SetAlign(1, Align::kCenter);
  centred.AddRow({"a", "✅"});
  centred.AddRow({"bb", ""});
  centred.AddRow({"c", "x"});  // odd gap: the extra blank goes right

  Table empty({"Name", "Slug", "Role"});

  Table awkward({"K", "V"});
  awkward.AddRow({"a", "line1\nline two"});
  // The escape byte is dropped but "[31m" stays as text, making the cell 5 columns wide and
  // setting the width of the first column. The tab becomes one blank, and the third cell has no
  // header and is left out.
  awkward.AddRow({"b\x1b[31m", "t\tab", "dropped"});
  awkward.AddRow({"c"});

  const Case cases[] = {
      {"rows", apps,
       "┌────┬───────────────┐\n"
       "│ ID │ Name          │\n"
       "│ ── │ ───────────── │\n"
       "├────┼───────────────┤\n"
       "│ 1  │ Streamlit app │\n"
       "├────┼───────────────┤\n"
       "│ 22 │ x             │\n"
       "└────┴───────────────┘\n"},
      {"centred column with a wide character", centred,
       "┌──────┬────────────┐\n"
       "│ Name │ Public App │\n"
       "│ ──── │ ────────── │\n"
       "├──────┼────────────┤\n"
       "│ a    │     ✅     │\n"
       "├──────┼────────────┤\n"
       "│ bb   │            │\n"
       "├──────┼────────────┤\n"
       "│ c    │     x      │\n"
       "└──────┴────────────┘\n"},
      {"header only", empty,
       "┌──────┬──────┬──────┐\n"
       "│ Name │ Slug │ Role │\n"
       "│ ──── │ ──── │ ──── │\n"
       "└──────┴──────┴──────┘\n"},
      {"line breaks, control characters, missing and extra cells", awkward,
       "┌───────┬──────────┐\n"
       "│ K     │ V        │\n"
       "│ ───── │ ──────── │\n"
       "├───────┼──────────┤\n"
       "│ a     │ line1    │\n"
       "│       │ line two │\n"
       "├───────┼──────────┤\n"
       "│ b[31m │ t ab     │\n"
       "├───────┼──────────┤\n"
       "│ c     │          │\n"
       "└───────┴──────────┘\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.table.Render(false), c.text);
  }
}

TEST(TableTest, ColourRendering) {
  Table table({"A", "Public"});
  table.SetAlign(1, Align::kCenter);
  table.AddRow({"b", "✅"});
  // Each vertical bar is coloured by itself, while a horizontal border is one coloured run. The
  // escape codes must not count towards the padding.
  const std::string bar = "\x1b[90m│\x1b[0m";
  EXPECT_EQ(table.Render(true),
            "\x1b[90m┌───┬────────┐\x1b[0m\n" +
            bar + " \x1b[32mA\x1b[0m " + bar + " \x1b[32mPublic\x1b[0m " + bar + "\n" +
            bar + " ─ " + bar + " ────── " + bar + "\n" +
            "\x1b[90m├───┼────────┤\x1b[0m\n" +
            bar + " b " + bar + "   ✅   " + bar + "\n" +
            "\x1b[90m└───┴────────┘\x1b[0m\n");
}

TEST(TableTest, DisplayWidth) {
  // A combining accent adds no column, CJK characters and emoji take two each, and a byte that is
  // not valid UTF-8 counts as one.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},        {"abc", 3},      {"✅", 2},         {"Café", 4},  {"e\u0301", 1},
      {"日本", 4},    {"한국", 4},     {"🚀x", 3},        {"─│┼", 3},  {"\xff", 1},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(DisplayWidth(text), width) << text;
}

}  // namespace
}  // namespace qv::cli::table
