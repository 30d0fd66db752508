/*
 * Builds small project trees in temporary folders, packs them with ZipFolder and compares the
 * entries read back with what was put on disk. A test first asserts the returned status and then
 * looks at names, modes, times or contents, because a walk that fails can still leave a finished
 * archive behind. PlanArchive takes the same folder and patterns but no output file, and its
 * verdicts have to agree with the names ZipFolder stores. The expected lists are ordered, so they
 * pin the order of the walk as well as the choice of entries.
 */
#include "project/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>

#include "project/manifest.h"
#include "project/match.h"
#include "support/temp_dir.h"
#include "zip_reader.h"

// The archive as both systems write it: entry names "/" separated, relative paths in the
// system's separator.
namespace qv::project {
namespace {

using qv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Find;
using ::testing::HasSubstr;
using testing::Names;
using testing::Pack;
using testing::Packed;
using testing::Rel;

// The file clock may count from another epoch than the system clock, so the Unix seconds are
// converted rather than handed over as they are.
void SetTime(const std::filesystem::path& path, std::int64_t when) {
  using namespace std::chrono;
  std::filesystem::last_write_time(path, file_clock::from_sys(sys_seconds{seconds{when}}));
}

// 2021-03-04 05:06:08 UTC.
constexpr std::int64_t kWhen = 1614834368;

// Reads the permissions back from disk instead of assuming 0644 or 0755, since umask and platform
// decide what a new file gets. `type` supplies the file-type bits, which permissions() does not
// contain.
std::uint32_t ModeOf(const std::filesystem::path& path, std::uint32_t type) {
  return type | static_cast<std::uint32_t>(std::filesystem::status(path).permissions());
}

// A project with folders, default exclusions, names that sort in telling ways and stray
// archives.
void MakeProject(const TempDir& dir) {
  dir.Write("app.py", "print('hi')\n");
  dir.Write("B.txt", "upper case sorts first");
  dir.Write("a/x", "x");
  dir.Write("a b/\xc3\xbc ber.txt", "non-ASCII name");
  dir.Write("a-b", "");
  dir.Write("src/main.py", "main");
  dir.Write(".venv/lib/site.py", "");
  dir.Write(".git/config", "");
  // Must survive the default pattern ".git": a pattern has to match a whole name, not just its
  // beginning.
  dir.Write(".gitignore", ".tool_id.txt");
  dir.Write("venv2/x.py", "");
  // The file goes by "venv*" while its folder stays, so the archive holds "docs/" as an empty
  // folder.
  dir.Write("docs/venv.md", "");
  dir.Write("sub/.zipped_project.zip", "stale archive");
  // The folder's own entry is left out for its name, yet the walk still enters it, so inside.txt
  // is archived without a parent entry.
  dir.Write(".zipped_project.zip/inside.txt", "a folder named like the archive");
  SetTime(dir / "app.py", kWhen);
}

TEST(ZipFolder, EntriesOrderNamesModesAndTimes) {
  TempDir dir;
  MakeProject(dir);
  Packed packed = Pack(dir.path(), DefaultExcludePatterns());
  ASSERT_TRUE(packed.status.has_value()) << packed.status.error().Message();

  // Each folder's entries in byte order, depth first: "a/x" comes before "a b", although a
  // sort of whole paths would put it after "a-b". Names are "/" separated on every system.
  EXPECT_THAT(Names(packed.entries),
              ElementsAre("./", ".gitignore", ".zipped_project.zip/inside.txt", "B.txt", "a/",
                          "a/x", "a b/", "a b/\xc3\xbc ber.txt", "a-b", "app.py", "docs/", "src/",
                          "src/main.py", "sub/"));

  const testing::ZipEntry* root = Find(packed.entries, "./");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->IsFolder());
  EXPECT_EQ(root->size, 0);

  const testing::ZipEntry* app = Find(packed.entries, "app.py");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->mode, ModeOf(dir / "app.py", internal::kModeFile));
  EXPECT_EQ(app->mtime, kWhen);
  EXPECT_EQ(app->content, "print('hi')\n");

  const testing::ZipEntry* src = Find(packed.entries, "src/");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->mode, ModeOf(dir / "src", internal::kModeFolder));
  EXPECT_EQ(src->content, "");

  const testing::ZipEntry* unicode = Find(packed.entries, "a b/\xc3\xbc ber.txt");
  ASSERT_NE(unicode, nullptr);
  EXPECT_EQ(unicode->content, "non-ASCII name");
}

TEST(ZipFolder, ReadOnlyFilesKeepTheirMode) {
  TempDir dir;
  auto file = dir.Write("fixed.txt", "x");
  // By default permissions() replaces the whole mode, which leaves exactly 0444 whatever the umask
  // was.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  Packed packed = Pack(dir.path(), {});
  ASSERT_TRUE(packed.status.has_value()) << packed.status.error().Message();
  ASSERT_THAT(Names(packed.entries), ElementsAre("./", "fixed.txt"));
  EXPECT_EQ(packed.entries[1].mode, internal::kModeFile | 0444);
}

TEST(ZipFolder, ContentIsStreamedWhole) {
  TempDir dir;
  // 3 * 1048576 + 12345 = 3158073 bytes, an odd count, so the last block copied is a partial one.
  std::string big(3 * (1 << 20) + 12345, '\0');  // larger than any copy buffer
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (char& c : big) c = static_cast<char>(random());
  dir.Write("data.bin", big);
  dir.Write("empty", "");
  Packed packed = Pack(dir.path(), {});
  ASSERT_TRUE(packed.status.has_value()) << packed.status.error().Message();
  ASSERT_THAT(Names(packed.entries), ElementsAre("./", "data.bin", "empty"));
  EXPECT_EQ(packed.entries[1].size, static_cast<std::int64_t>(big.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(packed.entries[1].content == big);
  EXPECT_EQ(packed.entries[2].content, "");
}

TEST(ZipFolder, WritesIntoTheWorkingDirectoryAndSkipsItsOwnArchive) {
  TempDir dir;
  dir.Write("app.py", "x");
  dir.Write("nested/deep/.zipped_project.zip", "old");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The name is relative, so the file can only be opened after the change of directory. It then
  // lies inside the folder being walked, which is the case under test.
  int fd = testing::OpenForWriting(kArchiveFile);
  Status status = ZipFolder(fd, {});
  testing::CloseFd(fd);
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // since a failing ASSERT returns at once and would leave later tests in a folder that is about
  // to be removed.
  std::filesystem::current_path(old);

  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_THAT(Names(testing::ReadZip(dir / kArchiveFile)),
              ElementsAre("./", "app.py", "nested/", "nested/deep/"));
}

TEST(ZipFolder, PatternsInEitherSeparatorExcludeTheSame) {
  TempDir dir;
  dir.Write("main.py", "");
  dir.Write("notes.md", "");
  dir.Write("pkg/util.py", "");
  dir.Write("pkg/data.csv", "");
  dir.Write("pkg/deep/x.py", "");
  dir.Write("lib.py/inner.py", "");  // a folder whose own name ends in .py
  Packed negated = Pack(dir.path(), {"!*.py"});
  ASSERT_TRUE(negated.status.has_value());
  // "./", "pkg/" and "pkg/deep/" do not match *.py and lose their entries, but pkg/deep/x.py is
  // still found: excluding a folder's entry does not by itself stop the walk below it.
  EXPECT_THAT(Names(negated.entries),
              ElementsAre("lib.py/", "main.py", "pkg/deep/x.py", "pkg/util.py"));
  // The files directly in pkg, by the name test on the whole relative path.
  for (const char* pattern : {"pkg/*.py", "pkg\\*.py"}) {
    // The second pattern reads pkg\*.py at run time. Its backslash has to count as a separator,
    // not as an escape for the star. In both forms the star stays within one folder level, so
    // pkg/util.py goes and pkg/deep/x.py stays.
    Packed packed = Pack(dir.path(), {pattern});
    ASSERT_TRUE(packed.status.has_value());
    EXPECT_THAT(Names(packed.entries),
                ElementsAre("./", "lib.py/", "lib.py/inner.py", "main.py", "notes.md", "pkg/",
                            "pkg/data.csv", "pkg/deep/", "pkg/deep/x.py"))
        << pattern;
  }
}

TEST(ZipFolder, FoldersNestedTooDeepStopTheWalk) {
  TempDir dir;
  std::string deep;
  // 300 levels lie well past the limit of 256, so the walk must give up with an error before it
  // reaches f.txt.
  for (int level = 0; level < 300; ++level) deep += "d/";
  dir.Write(deep + "f.txt", "x");
  Packed packed = Pack(dir.path(), {});
  ASSERT_FALSE(packed.status.has_value());
  EXPECT_THAT(packed.status.error().Message(), HasSubstr("folders nested deeper than 256 levels"));
}

TEST(ZipFolder, MissingFolderFails) {
  TempDir dir;
  Packed packed = Pack(dir / "nope", {});
  ASSERT_FALSE(packed.status.has_value());
  // Only the start of the message is checked; the system's own reason follows the colon.
  EXPECT_THAT(packed.status.error().Message(),
              HasSubstr("open " + Utf8FromPath(dir / "nope") + ": "));
  // Finished all the same: an empty archive.
  EXPECT_TRUE(packed.entries.empty());
}

TEST(PlanArchive, AgreesWithTheArchiveAndNamesTheExcludingPattern) {
  TempDir dir;
  MakeProject(dir);
  auto patterns = DefaultExcludePatterns();
  // Appended last, so the default patterns are tried before it.
  patterns.push_back("docs");

  auto plan = PlanArchive(dir.path(), patterns);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  Packed packed = Pack(dir.path(), patterns);
  ASSERT_TRUE(packed.status.has_value());

  std::vector<std::string> archived;
  std::map<std::string, std::string> excluded;
  std::map<std::string, Verdict> other;
  for (const ProjectEntry& e : *plan) {
    if (e.verdict == Verdict::kArchived) {
      // Archived entries are collected by name, which ends in "/" for folders as in the zip; the
      // maps below use the relative path instead.
      archived.push_back(e.name);
    } else if (e.verdict == Verdict::kExcluded) {
      excluded[e.path] = e.pattern;
    } else {
      other[e.path] = e.verdict;
    }
  }
  EXPECT_THAT(archived, ElementsAreArray(Names(packed.entries)));
  // Relative paths in the system's separator; patterns are tried on them.
  EXPECT_EQ(excluded, (std::map<std::string, std::string>{
                          {".git", ".git"},
                          {Rel(".git/config"), ".git"},
                          {".venv", "*venv"},
                          {Rel(".venv/lib"), "*venv"},
                          {Rel(".venv/lib/site.py"), "*venv"},
                          {"docs", "docs"},
                          {Rel("docs/venv.md"), "venv*"},  // the first pattern that matches
                          {"venv2", "venv*"},
                          {Rel("venv2/x.py"), "venv*"},
                      }));
  // The first is a folder and the second a stale file: the verdict depends on the name alone, at
  // any depth.
  EXPECT_EQ(other, (std::map<std::string, Verdict>{
                       {".zipped_project.zip", Verdict::kArchiveItself},
                       {Rel("sub/.zipped_project.zip"), Verdict::kArchiveItself},
                   }));
  for (const ProjectEntry& e : *plan) {
    if (e.path == "app.py") {
      // print('hi') is 11 characters, and the newline makes 12.
      EXPECT_EQ(e.size, 12u);
    } else if (e.kind == EntryKind::kFolder) {
      EXPECT_EQ(e.size, 0u) << e.path;
    }
  }
}

}  // namespace
}  // namespace qv::project
