// The system's file watcher over real files: the same cases on every system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "appdev/watcher.h"
#include "common/utf16.h"
#include "fakes.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using qv::testing::TempDir;
using qv::testing::WriteFile;
using testing::ReceiveWithin;

// Gives the UTF-8 form that the watcher is handed, so that event names can be compared with it
// directly.
std::string Text(const std::filesystem::path& path) { return Utf8FromPath(path); }

// The file at `path` must exist already, since adding a missing one fails. The caller owns the
// watcher and can add more paths to it.
std::unique_ptr<SystemFileWatcher> Watch(const std::string& path) {
  auto watcher = SystemFileWatcher::Create();
  EXPECT_TRUE(watcher);
  auto added = (*watcher)->Add(path);
  EXPECT_TRUE(added) << added.error().Message();
  return std::move(*watcher);
}

/// The next event that carries the write flag; other kinds are skipped.
std::optional<FileEvent> NextWrite(FileWatcher& watcher) {
  // The wait starts anew for each event, and the loop ends once a receive yields nothing.
  while (auto e = ReceiveWithin(watcher.GetEvents())) {
    // `op` is a set of flags, so a write combined with another kind counts too.
    if (e->op & kWrite) return e;
  }
  return std::nullopt;
}

// One save, however it is written, is one write: a second one would be a second reload. A write
// of a sentinel file afterwards must be the next write seen.
TEST(SystemFileWatcher, EachSaveIsOneWriteOfTheFile) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string& app)> save;
  };
  const std::vector<Case> cases = {
      {"written in place", [](const TempDir&, const std::string& app) { WriteFile(app, "v2"); }},
      {"written in pieces",
       [](const TempDir&, const std::string& app) {
         // Truncating and then flushing 16 pieces of 64 KiB, 1 MiB in all, changes the file many
         // times within one save. The stream closes when the lambda returns, which ends the save.
         std::ofstream out(PathFromUtf8(app), std::ios::binary | std::ios::trunc);
         const std::string piece(64 * 1024, 'x');
         for (int i = 0; i < 16; ++i) out << piece << std::flush;
       }},
      {"renamed over it",
       [](const TempDir& dir, const std::string& app) {
         // The temporary file lies in the watched file's own folder, so its events arise right
         // beside those of the app file and have to be told apart by name.
         WriteFile(Text(dir / ".app.py.swp"), "v2");
         std::filesystem::rename(dir / ".app.py.swp", PathFromUtf8(app));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string app = Text(dir / "app.py");
    const std::string sentinel = Text(dir / "sentinel.py");
    // Both files are created before the watch begins, so that their first writes are not taken for
    // saves.
    WriteFile(app, "v1");
    WriteFile(sentinel, "");
    auto watcher = Watch(app);
    ASSERT_TRUE(watcher->Add(sentinel));
    c.save(dir, app);
    auto event = NextWrite(*watcher);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, app) << "the temporary file's own events are filtered out";
    // A second write event for the save would be queued ahead of this one, and the next name would
    // then be `app`.
    WriteFile(sentinel, "x");
    auto next = NextWrite(*watcher);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, sentinel) << "the save gave one write";
  }
}

TEST(SystemFileWatcher, OtherFilesInTheFolderAreIgnored) {
  TempDir dir;
  const std::string app = Text(dir / "app.py");
  WriteFile(app, "v1");
  auto watcher = Watch(app);
  WriteFile(Text(dir / "helper.py"), "x");
  WriteFile(Text(dir / "data.csv"), "1,2");
  WriteFile(app, "v2");
  // Receives directly instead of through NextWrite, so that even a create event of helper.py or
  // data.csv, both written earlier, would fail the test.
  auto event = ReceiveWithin(watcher->GetEvents());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, app) << "the first event of any kind is the app file's";
}

// Imported files in several folders, among them one that existed before the watch began and
// one added from a thread that has ended since (the session's cycle threads add imports).
TEST(SystemFileWatcher, FilesInSeveralFoldersAreWatchedUntilRemoved) {
  TempDir dir;
  const std::string app = Text(dir.Write("app.py", "v1"));
  const std::string model = Text(dir.Write("lib/model.py", "v1"));
  const std::string view = Text(dir.Write("lib/ui/view.py", "v1"));
  auto watcher = Watch(app);
  ASSERT_TRUE(watcher->Add(model));
  // Windows can cancel overlapped I/O when the thread that issued it ends, so a watch started here
  // must not depend on its thread. The join makes sure the file is added before it is written.
  std::thread([&] { EXPECT_TRUE(watcher->Add(view)); }).join();

  // Each write is received before the next file is touched, so a missing or misnamed event shows
  // up at the file that caused it.
  for (const std::string& file : {view, model, app}) {
    WriteFile(file, "v2");
    auto event = NextWrite(*watcher);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, file);
  }

  ASSERT_TRUE(watcher->Remove(view));
  EXPECT_FALSE(watcher->Remove(view)) << "no longer watched";
  // The removed file is written first on purpose: were it still watched, its event would arrive
  // before that of `model`.
  WriteFile(view, "v3");
  WriteFile(model, "v3");
  auto event = NextWrite(*watcher);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, model) << "the removed file's write is not reported";
}

TEST(SystemFileWatcher, MissingPathCannotBeWatched) {
  TempDir dir;
  auto watcher = SystemFileWatcher::Create();
  ASSERT_TRUE(watcher);
  auto added = (*watcher)->Add(Text(dir / "missing.py"));
  ASSERT_FALSE(added);
  // The message has to name the path, so that a user can tell which file was meant.
  EXPECT_NE(added.error().Message().find("missing.py"), std::string::npos);
}

TEST(SystemFileWatcher, CloseClosesBothChannels) {
  TempDir dir;
  auto watcher = Watch(Text(dir.Write("app.py")));
  ASSERT_TRUE(watcher->Close());
  // No file was changed after the watch began, so no event is left to receive ahead of the close.
  EXPECT_EQ(ReceiveWithin(watcher->GetEvents()), std::nullopt);
  EXPECT_EQ(ReceiveWithin(watcher->GetErrors()).has_value(), false);
}

TEST(WatchAppChanges, RealFileSavesBecomeNotices) {
  TempDir dir;
  const std::string app = Text(dir.Write("app.py", "v1"));
  SystemFileWatcherFactory factory;
  RealClock<std::chrono::steady_clock> clock;
  auto watch = WatchAppChanges(app, factory, clock, std::chrono::nanoseconds(0));
  ASSERT_TRUE(watch);
  WriteFile(app, "v2");
  // The notice carries the path in the form given to WatchAppChanges.
  EXPECT_EQ(ReceiveWithin((*watch)->Changes()), app);
  (*watch)->Stop();
  // Checked without waiting: the channel must be closed by the time Stop returns.
  EXPECT_TRUE((*watch)->Changes().Closed());
}

// A missing file is reported by the call itself, not by a watch that stays silent.
TEST(WatchAppChanges, MissingFileFailsSetUp) {
  TempDir dir;
  SystemFileWatcherFactory factory;
  RealClock<std::chrono::steady_clock> clock;
  EXPECT_FALSE(WatchAppChanges(Text(dir / "missing.py"), factory, clock, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace qv::appdev
