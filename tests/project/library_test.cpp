/*
 * Pins the library catalogue: its exact contents and order, the lookups by key and by display name
 * with their error texts, the starter code for a new app file, and the defaults of a fresh Tool.
 * Each lookup is also given the other one's kind of text, so that keys and display names stay
 * separate.
 */
#include "project/library.h"

#include <gtest/gtest.h>

namespace qv::project {
namespace {

// Begins with a newline, so the options stand on a line of their own after the first sentence of
// the key lookup's error.
constexpr std::string_view kOptions =
    "\nThe valid options are: streamlit, plotly, marimo, and quorvane";

TEST(LibraryCatalogue, HoldsTheFourLibrariesInWizardOrder) {
  const std::vector<Library> want = {
      {"Streamlit", "streamlit", 80, {"streamlit"}},
      {"Plotly-dash", "plotly", 8050, {"dash", "gunicorn"}},
      {"Marimo", "marimo", 8000, {"marimo"}},
      {"Quorvane", "quorvane", 7001, {"quorvane"}},
  };
  EXPECT_EQ(Libraries(), want);
}

TEST(LibraryCatalogue, GetLibraryByKeyMatchesExactly) {
  auto plotly = GetLibraryByKey("plotly");
  ASSERT_TRUE(plotly.has_value());
  EXPECT_EQ(plotly->name, "Plotly-dash");
  EXPECT_EQ(plotly->port, 8050u);
  EXPECT_EQ(plotly->requirements, (std::vector<std::string>{"dash", "gunicorn"}));

  // Keys are lower case and compared as they are; display names and packages are not keys.
  for (std::string_view key : {"Streamlit", "dash", "", "quorvane "}) {
    SCOPED_TRACE(key);
    auto missing = GetLibraryByKey(key);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(),
              "\"" + std::string(key) + "\" is not a valid app library. " + std::string(kOptions));
  }
}

TEST(LibraryCatalogue, GetLibraryByNameMatchesTheDisplayName) {
  auto plotly = GetLibraryByName("Plotly-dash");
  ASSERT_TRUE(plotly.has_value());
  EXPECT_EQ(plotly->key, "plotly");

  auto missing = GetLibraryByName("plotly");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no library named 'plotly'");
}

TEST(LibraryCatalogue, DefaultAppFileIsTheStarterOnlyForTheAppEngine) {
  const std::string starter =
      "\nfrom quorvane import action, app, slider\n\n\n@app\nclass MyApp:\n\tcount: float\n"
      "\tstep: float = slider(min_value=0, max_value=10)\n\n\t@action\n"
      "\tdef increment(self) -> None:\n\t\tself.count += self.step\n\n\nappdef = MyApp\n";
  // Checks the expected text itself first, so a tab or newline lost from the literal fails here
  // and not as a mismatch below.
  ASSERT_EQ(starter.size(), 208u);
  for (const Library& library : Libraries()) {
    SCOPED_TRACE(library.key);
    EXPECT_EQ(DefaultAppFile(library), library.key == "quorvane" ? starter : "");
  }
}

TEST(LibraryCatalogue, ToolStartsWithTheDefaultCoverImage) {
  Tool tool;
  EXPECT_EQ(tool.cover_image, "app_cover.jpg");
  // An unset library equals a value-initialised one, not an entry of the catalogue.
  EXPECT_EQ(tool.library, Library{});
}

}  // namespace
}  // namespace qv::project
