/*
 * Exercises the system file watcher on real files in temporary folders, then WatchAppChanges on
 * top of it. Each test writes the first content before the watch begins, so events can only come
 * from what it does afterwards. Events arrive asynchronously, so they are received through
 * ReceiveWithin, which bounds the wait.
 */
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "appdev/watcher.h"
#include "fakes.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using testing::ReceiveWithin;
using qv::testing::TempDir;
using qv::testing::WriteFile;

// Returns only after Add, so a write made by the caller afterwards falls within the watch. The
// path must already exist.
std::unique_ptr<SystemFileWatcher> Watch(const std::string& path) {
  auto watcher = SystemFileWatcher::Create();
  EXPECT_TRUE(watcher);
  auto added = (*watcher)->Add(path);
  EXPECT_TRUE(added) << added.error().Message();
  return std::move(*watcher);
}

/// The next event that carries the write flag; other kinds are skipped.
std::optional<FileEvent> NextWrite(FileWatcher& watcher) {
  while (auto e = ReceiveWithin(watcher.GetEvents())) {
    // The op is a set of flags, so it is tested by bit and not by equality. Each skipped event
    // starts a new time bound.
    if (e->op & kWrite) return e;
  }
  return std::nullopt;
}

TEST(SystemFileWatcher, WriteToTheFileIsAWrite) {
  TempDir dir;
  const std::string app = dir / "app.py";
  WriteFile(app, "v1");
  auto watcher = Watch(app);
  WriteFile(app, "v2");
  auto event = NextWrite(*watcher);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, app);
}

TEST(SystemFileWatcher, SaveByRenameIsAWrite) {
  TempDir dir;
  const std::string app = dir / "app.py";
  WriteFile(app, "v1");
  auto watcher = Watch(app);
  WriteFile(dir / ".app.py.swp", "v2");
  // A rename puts a different file under the watched name without writing to the old one, and it
  // must still be reported as a write under the app's name.
  ASSERT_EQ(std::rename((dir / ".app.py.swp").c_str(), app.c_str()), 0);
  auto event = NextWrite(*watcher);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, app) << "the temporary file's own events are filtered out";
}

TEST(SystemFileWatcher, OtherFilesInTheFolderAreIgnored) {
  TempDir dir;
  const std::string app = dir / "app.py";
  WriteFile(app, "v1");
  auto watcher = Watch(app);
  WriteFile(dir / "helper.py", "x");
  WriteFile(dir / "data.csv", "1,2");
  WriteFile(app, "v2");
  // Takes the first event of any kind, where NextWrite would skip some. The other files are
  // written earlier, so an event leaking from them would arrive first and fail the name check.
  auto event = ReceiveWithin(watcher->GetEvents());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, app) << "the first event of any kind is the app file's";
}

TEST(SystemFileWatcher, MissingPathCannotBeWatched) {
  TempDir dir;
  auto watcher = SystemFileWatcher::Create();
  ASSERT_TRUE(watcher);
  auto added = (*watcher)->Add(dir / "missing.py");
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().Message().find("missing.py"), std::string::npos);
}

TEST(SystemFileWatcher, CloseClosesBothChannels) {
  TempDir dir;
  WriteFile(dir / "app.py", "");
  auto watcher = Watch(dir / "app.py");
  ASSERT_TRUE(watcher->Close());
  EXPECT_EQ(ReceiveWithin(watcher->GetEvents()), std::nullopt);
  EXPECT_EQ(ReceiveWithin(watcher->GetErrors()).has_value(), false);
}

TEST(WatchAppChanges, RealFileSavesBecomeNotices) {
  TempDir dir;
  const std::string app = dir / "app.py";
  WriteFile(app, "v1");
  SystemFileWatcherFactory factory;
  RealClock<std::chrono::steady_clock> clock;
  auto watch = WatchAppChanges(app, factory, clock, std::chrono::nanoseconds(0));
  ASSERT_TRUE(watch);
  WriteFile(app, "v2");
  EXPECT_EQ(ReceiveWithin((*watch)->Changes()), app);
  (*watch)->Stop();
  // The channel must already be closed when Stop returns, so there is no wait here.
  EXPECT_TRUE((*watch)->Changes().Closed());
}

TEST(WatchAppChanges, MissingFileFailsSetUp) {
  TempDir dir;
  SystemFileWatcherFactory factory;
  RealClock<std::chrono::steady_clock> clock;
  // The failure has to come back from the call itself, not later through a channel.
  EXPECT_FALSE(WatchAppChanges(dir / "missing.py", factory, clock, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace qv::appdev
