// Helpers of the app and organization commands: the app table's cells and the dry run's listing.
#include "cli/commands/app_commands.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/commands/push.h"

namespace qv::cli {
namespace {

using namespace std::chrono;

// The times are whole seconds counted in UTC, so the expected text must not depend on the time
// zone of the machine. The cases sit on the edges of a day, a year and a leap February, where a
// shift of a few hours would show up as another date.
TEST(FormatCreatedAt, UtcDateWithEnglishMonth) {
  struct Case {
    sys_seconds time;
    std::string text;
  };
  const Case cases[] = {
      // 01:30 on 11 April at UTC+2 is still 10 April in UTC.
      {sys_days{2024y / April / 11} + 1h + 30min - 2h, "2024-Apr-10"},
      {sys_days{2024y / January / 1}, "2024-Jan-01"},
      {sys_days{1999y / December / 31} + 23h + 59min, "1999-Dec-31"},
      {sys_days{2024y / February / 29} + 12h, "2024-Feb-29"},
  };
  for (const Case& c : cases) EXPECT_EQ(app_commands::FormatCreatedAt(c.time), c.text);
}

// Both rows are compared as one complete string, so padding and borders are pinned too. The mark
// is two columns wide: five blanks on either side of it fill the twelve columns that "Public App"
// takes with its own two blanks.
TEST(AppTable, ColumnsAndCentredPublicMark) {
  platform::App published{"id1", "Counter", "Counts", "https://p/1", "https://s/1",
                          sys_days{2024y / April / 10}};
  // Without its fourth value, this app must get an empty last cell. That value is never printed
  // for the other app either; it shows up only as the mark.
  platform::App plain{"id22", "X", "", "", "https://s/22", sys_days{2023y / May / 2}};
  std::string text = app_commands::AppTable({published, plain}).Render(false);
  EXPECT_EQ(text,
            "┌──────┬─────────┬─────────────┬─────────────┬───────────────┬────────────┐\n"
            "│ ID   │ Name    │ Description │ Created At  │ Shareable URL │ Public App │\n"
            "│ ──── │ ─────── │ ─────────── │ ─────────── │ ───────────── │ ────────── │\n"
            "├──────┼─────────┼─────────────┼─────────────┼───────────────┼────────────┤\n"
            "│ id1  │ Counter │ Counts      │ 2024-Apr-10 │ https://s/1   │     ✅     │\n"
            "├──────┼─────────┼─────────────┼─────────────┼───────────────┼────────────┤\n"
            "│ id22 │ X       │             │ 2023-May-02 │ https://s/22  │            │\n"
            "└──────┴─────────┴─────────────┴─────────────┴───────────────┴────────────┘\n");
}

// The searched pieces include the cell borders and padding, so each match proves that name, second
// value and role stand in one row. The last check pins that rows follow the user's own order.
TEST(OrganizationTable, OneRowPerMembership) {
  platform::User user{"Ada", {{"owner", {"o1", "Acme", "acme"}}, {"member", {"o2", "Beta Co", "beta-co"}}}};
  std::string text = app_commands::OrganizationTable(user).Render(false);
  EXPECT_NE(text.find("│ Acme    │ acme    │ owner  │"), std::string::npos) << text;
  EXPECT_NE(text.find("│ Beta Co │ beta-co │ member │"), std::string::npos) << text;
  EXPECT_LT(text.find("Acme"), text.find("Beta Co"));
}

TEST(ArchivePlan, ListsArchivedEntriesAndExplainsTheRest) {
  using project::ProjectEntry;
  using project::Verdict;
  // One entry for each verdict, with the archived ones scattered between the others. The listing
  // must pick out three of them, and the total is 0 + 120 + 3000 = 3120 bytes; the 9 bytes of the
  // skipped archive do not count.
  std::vector<ProjectEntry> plan = {
      {".", "./", project::EntryKind::kFolder, 0, Verdict::kArchived, ""},
      {".venv", ".venv/", project::EntryKind::kFolder, 0, Verdict::kExcluded, "*venv"},
      {"app.py", "app.py", project::EntryKind::kFile, 120, Verdict::kArchived, ""},
      {"data/.zipped_project.zip", "data/.zipped_project.zip", project::EntryKind::kFile, 9,
       Verdict::kArchiveItself, ""},
      {"fifo", "fifo", project::EntryKind::kOther, 0, Verdict::kNotArchivable, ""},
      {"src/x.py", "src/x.py", project::EntryKind::kFile, 3000, Verdict::kArchived, ""},
  };
  std::ostringstream plain;
  PrintArchivePlan(plan, false, plain);
  EXPECT_EQ(plain.str(),
            "           0  ./\n"
            "         120  app.py\n"
            "        3000  src/x.py\n"
            "3 entries, 3120 bytes would be archived\n");

  std::ostringstream explained;
  PrintArchivePlan(plan, true, explained);
  // Asking for explanations only appends to the plain listing. An excluded entry names the pattern
  // that matched it, while the other two reasons are fixed texts.
  EXPECT_EQ(explained.str(), plain.str() +
                                 "Left out:\n"
                                 "  .venv  (excluded by \"*venv\")\n"
                                 "  data/.zipped_project.zip  (the upload archive's own name)\n"
                                 "  fifo  (not a file, folder or link)\n");
}

// 1023 is the last value shown in plain bytes, and 1536 / 1024 gives 1.5. The ull suffix matters:
// 5 << 30 does not fit a 32-bit int.
TEST(HumanBytes, Units) {
  EXPECT_EQ(HumanBytes(0), "0 B");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  EXPECT_EQ(HumanBytes(5ull << 30), "5.0 GiB");
}

}  // namespace
}  // namespace qv::cli
