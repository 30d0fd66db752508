// The cached copy of the app-engine package, over real files: trusted only when nobody else
// could have changed it, and always ending in a verified copy, also under concurrent starts.
#include "appdev/package_cache.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/utf16.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using qv::testing::TempDir;
using qv::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadFile(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<EmbeddedFile> Files(const std::vector<std::pair<std::string, std::string>>& files) {
  static std::deque<std::string> keep;  // the views below point into these; never moved
  std::vector<EmbeddedFile> out;
  for (const auto& [name, data] : files) {
    keep.push_back(name);
    std::string_view n = keep.back();
    keep.push_back(data);
    std::string_view d = keep.back();
    keep.push_back("\"" + std::to_string(std::hash<std::string>{}(data)) + "\"");
    out.push_back({n, d, keep.back()});
  }
  return out;
}

const std::vector<EmbeddedFile>& Package() {
  static const auto files = Files({{"__init__.py", "X = 1\n"},
                                   {"__main__.py", "print('the real one')\n"},
                                   {"sub/mod.py", "Y = 2\n"}});
  return files;
}

/// Why the entry at `path` is not ours alone, from its first space; "" when it is.
std::string EntryFlaw(const std::string& path) {
#ifndef _WIN32
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return " vanished";
  if (S_ISLNK(st.st_mode)) return " is a link";
  if (st.st_uid != geteuid()) return " is someone else's";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return " is writable by others";
#else
  // The cache's place in the user's profile keeps it the user's; links are what can be checked.
  const DWORD attributes = ::GetFileAttributesW(PathFromUtf8(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return " vanished";
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return " is a link";
#endif
  return "";
}

/// Opens `folder` and everything in it to the user's writing (a copy's folders are read-only
/// on POSIX systems, its files on every system).
void OpenUp(const std::string& folder) {
  using std::filesystem::perms;
  const auto root = PathFromUtf8(folder);
  std::filesystem::permissions(root, perms::owner_all, std::filesystem::perm_options::add);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::filesystem::permissions(e.path(), perms::owner_write, std::filesystem::perm_options::add);
  }
}

/// Why `folder` is not exactly `files` and their byte-code folders, owned by us and closed to
/// everyone else; "" when it is.
std::string Flaw(const std::string& folder, const std::vector<EmbeddedFile>& files) {
  std::set<std::string> expected{"quorvane"};
  for (const EmbeddedFile& file : files) {
    std::string name = "quorvane/" + std::string(file.name);
    expected.insert(name);
    for (auto slash = name.rfind('/'); slash != std::string::npos;
         slash = name.rfind('/', slash - 1)) {
      expected.insert(name.substr(0, slash));
      if (slash == 0) break;
    }
    if (ReadFile(folder + "/" + name) != file.data) return name + " differs";
  }
  // Each package folder has a byte-code folder for interpreters to fill.
  for (const std::string& name : std::set<std::string>(expected)) {
    if (!name.ends_with(".py")) expected.insert(name + "/__pycache__");
  }
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(PathFromUtf8(folder))) {
    std::string name = Utf8FromPath(entry.path().lexically_relative(PathFromUtf8(folder)));
    std::ranges::replace(name, '\\', '/');
    found.insert(name);
    if (auto flaw = EntryFlaw(Utf8FromPath(entry.path())); !flaw.empty()) return name + flaw;
  }
  if (!EntryFlaw(folder).empty()) return "the folder is not ours alone";
  if (found != expected) return "other entries: " + ::testing::PrintToString(found);
  return "";
}

/// Entries of `folder` by name.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(PathFromUtf8(folder))) {
    names.insert(Utf8FromPath(e.path().filename()));
  }
  return names;
}

/// `rel` ("/"-separated) below `dir`, as the program spells it.
std::string Native(const TempDir& dir, std::string_view rel) {
  return Utf8FromPath((dir / rel).make_preferred());
}

std::string Name(const std::string& path) { return Utf8FromPath(PathFromUtf8(path).filename()); }

TEST(UnpackPackage, OnceThenReusedRepairedWhenDamagedAndNewForNewContent) {
  TempDir dir;
  auto files = Files({{"__init__.py", "X = 1\n"}, {"sub/mod.py", "Y = 2\n"}});
  const std::string cache = Native(dir, "cache");
  auto first = UnpackPackage(cache, files);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(first->folder, StartsWith(Native(dir, "cache/python/")));
  EXPECT_FALSE(first->temporary);
  EXPECT_EQ(Flaw(first->folder, files), "");

  // An entry of the user's beside the package stays as long as the copy is not written again.
  const std::string mark = first->folder + "/mark";
  WriteFile(mark, "");
  auto again = UnpackPackage(cache, files);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->folder, first->folder);
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(mark)))
      << "a complete copy is not written again";

  const std::string mod = first->folder + "/quorvane/sub/mod.py";
  std::filesystem::permissions(PathFromUtf8(mod), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  WriteFile(mod, "");  // damaged by hand
  auto repaired = UnpackPackage(cache, files);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->folder, first->folder);
  EXPECT_EQ(Flaw(first->folder, files), "");

  auto changed = UnpackPackage(cache, Files({{"__init__.py", "X = 3\n"}}));
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->folder, first->folder);
  EXPECT_EQ(ReadFile(changed->folder + "/quorvane/__init__.py"), "X = 3\n");

  // Nothing but the copies is left behind.
  EXPECT_EQ(Entries(Native(dir, "cache/python")),
            (std::set<std::string>{Name(first->folder), Name(changed->folder)}));
}

TEST(UnpackPackage, RefusesNamesOutsideThePackageAndUnwritableCaches) {
  TempDir dir;
  for (const char* name :
       {"../escape.py", "/abs.py", "a//b.py", "./x.py", "..\\escape.py", "c:escape.py"}) {
    auto unpacked = UnpackPackage(Native(dir, "cache"), Files({{name, ""}}));
    EXPECT_FALSE(unpacked) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "cache/escape.py"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cache/python/escape.py"));

  WriteFile(Native(dir, "file"), "");
  auto blocked = UnpackPackage(Native(dir, "file/cache"), Files({{"__init__.py", ""}}));
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), HasSubstr(Native(dir, "file/cache")));
}

#ifndef _WIN32
// Owners and modes are how POSIX systems tell who could have changed a copy; on Windows the
// cache's place in the user's profile stands for them.

// Another user, for the cases that need one: only root can hand a file to someone else.
constexpr uid_t kOtherUser = 65534;

ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What another user (or a mistake) may have done to a copy in the cache, and what the next
// start must make of it: use it as it is only when nobody but the user could have changed it.
TEST(UnpackPackage, UsesTheCacheOnlyWhenNobodyElseCouldHaveChangedIt) {
  enum class Outcome {
    kReused,    // the copy as it was
    kReplaced,  // a fresh copy at the same place
    kPrivate,   // a private copy outside the cache, gone with the session
  };
  struct Case {
    std::string name;
    // Given the copy's folder and the cache's folder of copies.
    std::function<void(const std::string& copy, const std::string& cache)> tamper;
    Outcome outcome;
    bool needs_root = false;
  };
  auto make_writable = [](const std::string& path) { chmod(path.c_str(), 0755); };
  const std::vector<Case> cases = {
      {"untouched", [](const std::string&, const std::string&) {}, Outcome::kReused},
      {"byte code of the user's beside the sources",
       [&](const std::string& copy, const std::string&) {
         make_writable(copy + "/quorvane");
         std::filesystem::create_directory(copy + "/quorvane/__pycache__");
         WriteFile(copy + "/quorvane/__pycache__/x.pyc", "bytes");
         chmod((copy + "/quorvane/__pycache__/x.pyc").c_str(), 0644);
         chmod((copy + "/quorvane").c_str(), 0555);
       },
       Outcome::kReused},
      {"a file changed, its size kept",
       [](const std::string& copy, const std::string&) {
         const std::string main = copy + "/quorvane/__main__.py";
         chmod(main.c_str(), 0644);
         WriteFile(main, "print('the fake one')\n");
       },
       Outcome::kReplaced},
      {"a file missing",
       [&](const std::string& copy, const std::string&) {
         make_writable(copy + "/quorvane/sub");
         std::filesystem::remove(copy + "/quorvane/sub/mod.py");
       },
       Outcome::kReplaced},
      {"the copy's folder writable by everyone",
       [](const std::string& copy, const std::string&) { chmod(copy.c_str(), 0777); },
       Outcome::kReplaced},
      {"a file writable by the group",
       [](const std::string& copy, const std::string&) {
         chmod((copy + "/quorvane/__init__.py").c_str(), 0664);
       },
       Outcome::kReplaced},
      {"a file swapped for a link to the same text",
       [&](const std::string& copy, const std::string& cache) {
         const std::string init = copy + "/quorvane/__init__.py";
         WriteFile(cache + "/../elsewhere.py", "X = 1\n");
         make_writable(copy + "/quorvane");
         std::filesystem::remove(init);
         std::filesystem::create_symlink(cache + "/../elsewhere.py", init);
       },
       Outcome::kReplaced},
      {"an extra module anyone may write",
       [&](const std::string& copy, const std::string&) {
         make_writable(copy + "/quorvane");
         WriteFile(copy + "/quorvane/extra.py", "import os\n");
         chmod((copy + "/quorvane/extra.py").c_str(), 0666);
       },
       Outcome::kReplaced},
      {"the folder of copies writable by everyone",
       [](const std::string&, const std::string& cache) { chmod(cache.c_str(), 0777); },
       Outcome::kPrivate},
      {"a file of another user's, of the same text",
       [](const std::string& copy, const std::string&) {
         ASSERT_EQ(chown((copy + "/quorvane/__main__.py").c_str(), kOtherUser, kOtherUser), 0);
       },
       Outcome::kReplaced, true},
      {"the copy's folder another user's",
       [](const std::string& copy, const std::string&) {
         ASSERT_EQ(chown(copy.c_str(), kOtherUser, kOtherUser), 0);
       },
       Outcome::kReplaced, true},
      {"the folder of copies another user's",
       [](const std::string&, const std::string& cache) {
         ASSERT_EQ(chown(cache.c_str(), kOtherUser, kOtherUser), 0);
       },
       Outcome::kPrivate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;  // only root can give files away
    TempDir dir;
    const std::string cache = dir / "cache/python";
    auto first = UnpackPackage(dir / "cache", Package());
    ASSERT_TRUE(first) << first.error().Message();
    const ino_t before = Inode(first->folder + "/quorvane/__main__.py");
    c.tamper(first->folder, cache);

    const std::string temporary_root = dir / "run";
    std::filesystem::create_directory(temporary_root);
    chmod(temporary_root.c_str(), 0700);
    auto next = UnpackPackage(dir / "cache", Package(), {temporary_root});
    ASSERT_TRUE(next) << next.error().Message();
    switch (c.outcome) {
      case Outcome::kReused:
        EXPECT_EQ(next->folder, first->folder);
        EXPECT_EQ(Inode(next->folder + "/quorvane/__main__.py"), before);
        break;
      case Outcome::kReplaced:
        EXPECT_EQ(next->folder, first->folder) << "at the same place";
        EXPECT_FALSE(next->temporary);
        EXPECT_EQ(Flaw(next->folder, Package()), "");
        EXPECT_EQ(Entries(cache).size(), 1u) << "what was there is gone";
        break;
      case Outcome::kPrivate: {
        EXPECT_THAT(next->folder, StartsWith(temporary_root + "/"));
        EXPECT_EQ(Flaw(next->folder, Package()), "");
        ASSERT_TRUE(next->temporary);
        const std::string folder = next->folder;
        next->temporary.reset();
        EXPECT_FALSE(std::filesystem::exists(folder)) << "removed with the session";
        break;
      }
    }
  }
}

#endif

// Lets threads go together once all have arrived. Not std::latch: the Windows build's atomic
// waits (std::latch, std::barrier, atomic::wait) can lose a wake-up, which hung this test.
// Bounded, so that a thread left waiting fails the test rather than holding it.
class StartLine {
 public:
  explicit StartLine(int count) : missing_(count) {}
  /// False when the others did not all arrive in time.
  bool ArriveAndWait() {
    std::unique_lock lock(mutex_);
    if (--missing_ == 0) arrived_.notify_all();
    return arrived_.wait_for(lock, kWait, [&] { return missing_ <= 0; });
  }

 private:
  // Thread starts on a loaded machine, under Wine too.
  static constexpr auto kWait = std::chrono::seconds(30);
  std::mutex mutex_;
  std::condition_variable arrived_;
  int missing_;
};

// Many sessions start at once over a cache in one state or another: each ends with a verified
// copy at the same place, and nothing else is left behind.
TEST(UnpackPackage, ConcurrentStartsAllEndWithAVerifiedCopy) {
  struct Case {
    std::string name;
    std::function<void(const std::string& copy)> damage;  // nothing: an empty cache
  };
  const std::vector<Case> cases = {
      {"empty cache", nullptr},
      {"a copy with a file changed, its size kept",
       [](const std::string& copy) {
         OpenUp(copy);
         WriteFile(copy + "/quorvane/__main__.py", "print('the fake one')\n");
       }},
      {"a copy with a file missing",
       [](const std::string& copy) {
         OpenUp(copy);
         std::filesystem::remove(PathFromUtf8(copy + "/quorvane/__init__.py"));
       }},
      {"a file in the copy's place",
       [](const std::string& copy) {
         OpenUp(copy);
         std::filesystem::remove_all(PathFromUtf8(copy));
         WriteFile(copy, "not a folder");
       }},
  };
  constexpr int kRounds = 8;
  constexpr int kStarts = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      TempDir dir;
      const std::string cache = Native(dir, "cache");
      std::string expected;
      if (c.damage) {
        auto first = UnpackPackage(cache, Package());
        ASSERT_TRUE(first) << first.error().Message();
        expected = first->folder;
        c.damage(first->folder);
      }
      std::vector<Result<PackageCopy>> results(kStarts, Fail("not run"));
      StartLine start(kStarts);
      {
        std::vector<std::jthread> threads;
        for (auto& result : results) {
          threads.emplace_back([&] {
            if (!start.ArriveAndWait()) {
              result = Fail("the other starts never came");
              return;
            }
            result = UnpackPackage(cache, Package());
          });
        }
      }
      for (const auto& result : results) {
        ASSERT_TRUE(result) << "round " << round << ": " << result.error().Message();
        if (expected.empty()) expected = result->folder;
        EXPECT_EQ(result->folder, expected);
      }
      EXPECT_EQ(Flaw(expected, Package()), "") << "round " << round;
      EXPECT_EQ(Entries(Native(dir, "cache/python")), std::set<std::string>{Name(expected)})
          << "round " << round;
    }
  }
}

}  // namespace
}  // namespace qv::appdev
