/*
 * Holds the fixed table of app libraries and finds entries by key or by display name. Both lookups
 * scan the table in order and return a copy of the entry, or an error. The key also decides which
 * starter text a new app gets.
 */
#include "project/library.h"

namespace qv::project {

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const std::vector<Library>& Libraries() {
  static const std::vector<Library> kCatalogue = {
      {"Streamlit", "streamlit", 80, {"streamlit"}},
      {"Plotly-dash", "plotly", 8050, {"dash", "gunicorn"}},
      {"Marimo", "marimo", 8000, {"marimo"}},
      {"Quorvane", "quorvane", 7001, {"quorvane"}},
  };
  return kCatalogue;
}

namespace {

// "a, b, and c"; two keys are joined by ", and" alone.
std::string ValidOptions() {
  // The table above gives "streamlit, plotly, marimo, and quorvane".
  const auto& all = Libraries();
  std::string list;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i == 0) {
      list = all[i].key;
    } else if (i + 1 == all.size()) {
      list += ", and " + all[i].key;
    } else {
      list += ", " + all[i].key;
    }
  }
  return list;
}

}  // namespace

Result<Library> GetLibraryByKey(std::string_view key) {
  for (const Library& library : Libraries()) {
    if (library.key == key) return library;
  }
  return Fail(Errorf("\"{}\" is not a valid app library. \nThe valid options are: {}", key,
                     ValidOptions()));
}

Result<Library> GetLibraryByName(std::string_view name) {
  for (const Library& library : Libraries()) {
    if (library.name == name) return library;
  }
  return Fail(Errorf("no library named '{}'", name));
}

std::string DefaultAppFile(const Library& library) {
  static constexpr std::string_view kAppEngineStarter =
      "\n"
      "from quorvane import action, app, slider\n"
      "\n"
      "\n"
      "@app\n"
      "class MyApp:\n"
      "\tcount: float\n"
      "\tstep: float = slider(min_value=0, max_value=10)\n"
      "\n"
      "\t@action\n"
      "\tdef increment(self) -> None:\n"
      "\t\tself.count += self.step\n"
      "\n"
      "\n"
      "appdef = MyApp\n";
  // ValidateApp searches the main file of such a project for "appdef =", so the starter's last
  // line is what lets a new app pass.
  if (library.key == "quorvane") return std::string(kAppEngineStarter);
  return "";
}

}  // namespace qv::project
