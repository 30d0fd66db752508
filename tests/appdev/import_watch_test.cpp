// Which of the files a read reports are watched beside the app file, with each system's paths.
#include "appdev/import_watch.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utf16.h"
#include "fakes.h"

namespace qv::appdev {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeWatcher;

// `rel` ("/"-separated) below a project folder, spelt as the system's interpreter reports it:
// absolute, with the system's separator.
std::string InProject(std::string_view rel) {
  auto path = std::filesystem::current_path() / "proj" / PathFromUtf8(rel);
  return Utf8FromPath(path.lexically_normal());
}

TEST(ImportWatch, WatchesOnlyPlainPathsBelowTheAppFolder) {
  FakeWatcher watcher;
  ImportWatch imports(watcher, InProject("app.py"));
  const std::string model = InProject("lib/model.py");
  const std::string view = InProject("lib/ui/view.py");
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  imports.Renew({model, view, InProject("app.py"), InProject("../elsewhere/x.py"),
                 InProject("../proj-other/x.py"), InProject("lib") + sep + ".." + sep + "x.py",
                 std::string(5000, 'a')},
                true);
  EXPECT_THAT(imports.Watched(), ElementsAre(model, view))
      << "not the app file, nothing outside its folder or beside it, no unresolved parts";
  EXPECT_THAT(watcher.added, ElementsAre(model, view));

  // A failed read's list only adds; a complete one replaces.
  imports.Renew({model}, false);
  EXPECT_THAT(imports.Watched(), ElementsAre(model, view));
  imports.Renew({view}, true);
  EXPECT_THAT(imports.Watched(), ElementsAre(view));
  EXPECT_THAT(watcher.removed, ElementsAre(model));
  imports.Renew({}, true);
  EXPECT_THAT(imports.Watched(), IsEmpty());
}

}  // namespace
}  // namespace qv::appdev
