#include "project/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <map>
#include <sstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "project/manifest.h"
#include "support/temp_dir.h"

namespace qv::project {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using qv::testing::TempDir;

struct ZipEntry {
  std::string name;
  mode_t mode = 0;  // type and permission bits
  time_t mtime = 0;
  std::int64_t size = 0;
  std::string content;
  std::string symlink;
};

// Reads an archive back with libarchive, checking every entry's CRC on the way.
std::vector<ZipEntry> ReadZip(const std::filesystem::path& file) {
  // libarchive hands out UTF-8 names only when the locale can hold them.
  std::string previous = std::setlocale(LC_CTYPE, nullptr);
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<ZipEntry> entries;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 1 << 16), ARCHIVE_OK)
      << archive_error_string(a);
  archive_entry* header = nullptr;
  // Names that the C locale cannot show come with a warning; the bytes are still right.
  for (int r; (r = archive_read_next_header(a, &header)) != ARCHIVE_EOF;) {
    if (r < ARCHIVE_WARN) {
      ADD_FAILURE() << archive_error_string(a);
      break;
    }
    ZipEntry e;
    const char* name = archive_entry_pathname_utf8(header);
    if (name == nullptr) name = archive_entry_pathname(header);
    e.name = name != nullptr ? name : "<unreadable name>";
    e.mode = archive_entry_mode(header);
    e.mtime = archive_entry_mtime(header);
    e.size = archive_entry_size(header);
    if (const char* target = archive_entry_symlink(header)) e.symlink = target;
    char buffer[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) e.content.append(buffer, n);
    EXPECT_EQ(n, 0) << e.name << ": " << archive_error_string(a);
    entries.push_back(std::move(e));
  }
  archive_read_free(a);
  std::setlocale(LC_CTYPE, previous.c_str());
  return entries;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const ZipEntry& e : entries) names.push_back(e.name);
  return names;
}

const ZipEntry* Find(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (const ZipEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

struct Packed {
  Status status;
  std::vector<ZipEntry> entries;
};

// Packs `root` into a file outside it and reads the result back.
Packed Pack(const std::filesystem::path& root, const std::vector<std::string>& patterns) {
  TempDir out;
  auto file = out / "out.zip";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Status status = ZipFolder(fd, patterns, root);
  ::close(fd);
  return {status, ReadZip(file)};
}

void SetTimes(const std::filesystem::path& path, time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// 2021-03-04 05:06:08 UTC; even seconds survive the DOS time field as well.
constexpr time_t kWhen = 1614834368;

// A project with folders, default exclusions, names that sort in telling ways and stray
// archives.
void MakeProject(const TempDir& dir) {
  dir.Write("app.py", "print('hi')\n");
  dir.Write("run.sh", "#!/bin/sh\n");
  ::chmod((dir / "run.sh").c_str(), 0755);
  dir.Write("B.txt", "upper case sorts first");
  dir.Write("a/x", "x");
  dir.Write("a b/\xc3\xbc ber.txt", "non-ASCII name");
  dir.Write("a-b", "");
  dir.Write("src/main.py", "main");
  ::chmod((dir / "src").c_str(), 0750);
  dir.Write(".venv/lib/site.py", "");
  dir.Write(".git/config", "");
  dir.Write(".gitignore", ".tool_id.txt");
  dir.Write("venv2/x.py", "");
  dir.Write("docs/venv.md", "");
  dir.Write("sub/.zipped_project.zip", "stale archive");
  dir.Write(".zipped_project.zip/inside.txt", "a folder named like the archive");
  SetTimes(dir / "app.py", kWhen);
  SetTimes(dir / "src", kWhen + 2);
  SetTimes(dir.path(), kWhen + 4);
}

TEST(ZipFolder, EntriesOrderModesAndTimes) {
  TempDir dir;
  MakeProject(dir);
  Packed packed = Pack(dir.path(), DefaultExcludePatterns());
  ASSERT_TRUE(packed.status.has_value()) << packed.status.error().Message();

  // Each folder's entries in byte order, depth first: "a/x" comes before "a b", although a
  // sort of whole paths would put it after "a-b".
  EXPECT_THAT(Names(packed.entries),
              ElementsAre("./", ".gitignore", ".zipped_project.zip/inside.txt", "B.txt", "a/",
                          "a/x", "a b/", "a b/\xc3\xbc ber.txt", "a-b", "app.py", "docs/", "run.sh",
                          "src/", "src/main.py", "sub/"));

  const ZipEntry* root = Find(packed.entries, "./");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(S_ISDIR(root->mode));
  EXPECT_EQ(root->mtime, kWhen + 4);
  EXPECT_EQ(root->size, 0);

  const ZipEntry* app = Find(packed.entries, "app.py");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->mode, S_IFREG | 0644);
  EXPECT_EQ(app->mtime, kWhen);
  EXPECT_EQ(app->content, "print('hi')\n");

  const ZipEntry* script = Find(packed.entries, "run.sh");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->mode, S_IFREG | 0755);

  const ZipEntry* src = Find(packed.entries, "src/");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->mode, S_IFDIR | 0750);
  EXPECT_EQ(src->mtime, kWhen + 2);
  EXPECT_EQ(src->content, "");

  const ZipEntry* unicode = Find(packed.entries, "a b/\xc3\xbc ber.txt");
  ASSERT_NE(unicode, nullptr);
  EXPECT_EQ(unicode->content, "non-ASCII name");
}

TEST(ZipFolder, ContentIsStreamedWhole) {
  TempDir dir;
  std::string big(3 * (1 << 20) + 12345, '\0');  // larger than any copy buffer
  std::mt19937 random(7);
  for (char& c : big) c = static_cast<char>(random());
  dir.Write("data.bin", big);
  dir.Write("empty", "");
  Packed packed = Pack(dir.path(), {});
  ASSERT_TRUE(packed.status.has_value()) << packed.status.error().Message();
  ASSERT_THAT(Names(packed.entries), ElementsAre("./", "data.bin", "empty"));
  EXPECT_EQ(packed.entries[1].size, static_cast<std::int64_t>(big.size()));
  EXPECT_TRUE(packed.entries[1].content == big);
  EXPECT_EQ(packed.entries[2].content, "");
}

TEST(ZipFolder, WritesIntoTheWorkingDirectoryAndSkipsItsOwnArchive) {
  TempDir dir;
  dir.Write("app.py", "x");
  dir.Write("nested/deep/.zipped_project.zip", "old");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  int fd = ::open(kArchiveFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Status status = ZipFolder(fd, {});
  ::close(fd);
  std::filesystem::current_path(old);

  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_THAT(Names(ReadZip(dir / kArchiveFile)),
              ElementsAre("./", "app.py", "nested/", "nested/deep/"));
}

TEST(ZipFolder, NegatedPatternKeepsOnlyMatchingFiles) {
  TempDir dir;
  dir.Write("main.py", "");
  dir.Write("notes.md", "");
  dir.Write("pkg/util.py", "");
  dir.Write("pkg/data.csv", "");
  dir.Write("lib.py/inner.py", "");  // a folder whose own name ends in .py
  Packed packed = Pack(dir.path(), {"!*.py"});
  ASSERT_TRUE(packed.status.has_value());
  EXPECT_THAT(Names(packed.entries), ElementsAre("lib.py/", "main.py", "pkg/util.py"));
}

TEST(ZipFolder, SymlinksAreStoredAsLinksNeverFollowed) {
  TempDir outside;
  outside.Write("secret/key.pem", "do not upload");
  TempDir dir;
  dir.Write("app.py", "");
  std::filesystem::create_symlink(outside / "secret", dir / "linked_dir");
  std::filesystem::create_symlink(outside / "secret/key.pem", dir / "linked_file");
  std::filesystem::create_symlink("app.py", dir / "local");
  std::filesystem::create_symlink("missing", dir / "dangling");

  Packed packed = Pack(dir.path(), {});
  ASSERT_TRUE(packed.status.has_value()) << packed.status.error().Message();
  EXPECT_THAT(Names(packed.entries),
              ElementsAre("./", "app.py", "dangling", "linked_dir", "linked_file", "local"));
  for (const ZipEntry& e : packed.entries) {
    EXPECT_EQ(e.content.find("do not upload"), std::string::npos) << e.name;
  }
  const ZipEntry* linked = Find(packed.entries, "linked_dir");
  ASSERT_NE(linked, nullptr);
  EXPECT_TRUE(S_ISLNK(linked->mode));
  EXPECT_EQ(linked->symlink, (outside / "secret").native());
  const ZipEntry* local = Find(packed.entries, "local");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->symlink, "app.py");

  // The project folder itself may be named through a link.
  TempDir elsewhere;
  std::filesystem::create_symlink(dir.path(), elsewhere / "project");
  Packed through_link = Pack(elsewhere / "project", {});
  ASSERT_TRUE(through_link.status.has_value()) << through_link.status.error().Message();
  EXPECT_EQ(Names(through_link.entries), Names(packed.entries));
}

// Swaps two names of `dir` at once (a folder and a link), as an attacker on the machine may.
bool Exchange(const TempDir& dir, const char* a, const char* b) {
  return ::renameat2(AT_FDCWD, (dir / a).c_str(), AT_FDCWD, (dir / b).c_str(), RENAME_EXCHANGE) == 0;
}

TEST(WalkProject, AFolderSwappedForALinkMidWalkIsNotFollowedOut) {
  TempDir outside;
  outside.Write("b/secret.txt", "do not upload");
  TempDir dir;
  dir.Write("sub/a.txt", "a");
  dir.Write("sub/b", "inside");
  std::filesystem::create_symlink(outside.path(), dir / "swap");

  // While "sub" is being walked, it and the link trade places.
  std::vector<std::string> seen;
  Status walked = WalkProject(dir.path(), {}, [&](const ProjectEntry& entry) -> Status {
    seen.push_back(entry.name);
    if (entry.path == "sub/a.txt" && !Exchange(dir, "sub", "swap")) return Fail("renameat2 failed");
    return {};
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().Message();
  // "sub" is listed from the folder opened before the swap; the link now named "sub" is never
  // entered, and the folder now named "swap" is walked under that name.
  EXPECT_THAT(seen, ElementsAre("./", "sub/", "sub/a.txt", "sub/b", "swap/", "swap/a.txt", "swap/b"));
}

TEST(ZipFolder, NothingFromOutsideWhileFoldersAndLinksTradePlaces) {
  TempDir outside;
  TempDir dir;
  constexpr int kFiles = 50;
  for (int i = 0; i < kFiles; ++i) {
    outside.Write("f" + std::to_string(i), "do not upload");
    dir.Write("sub/f" + std::to_string(i), "inside");
  }
  std::filesystem::create_symlink(outside.path(), dir / "swap");
  std::jthread swapper([&](std::stop_token stop) {
    while (!stop.stop_requested()) Exchange(dir, "sub", "swap");
  });
  int complete = 0;
  for (int round = 0; round < 60; ++round) {
    Packed packed = Pack(dir.path(), {});
    complete += packed.status.has_value() ? 1 : 0;
    for (const ZipEntry& e : packed.entries) {
      ASSERT_EQ(e.content.find("do not upload"), std::string::npos) << "round " << round << ": " << e.name;
      if (S_ISLNK(e.mode)) {
        EXPECT_EQ(e.symlink, outside.path().native()) << e.name;
      }
    }
  }
  // A walk that met a folder at the moment it became a link stops with an error; the others
  // are complete. Either way nothing from outside was read.
  RecordProperty("complete_walks", complete);
}

TEST(ZipFolder, FoldersNestedTooDeepStopTheWalk) {
  TempDir dir;
  std::string deep;
  for (int level = 0; level < 300; ++level) deep += "d/";
  dir.Write(deep + "f.txt", "x");
  Packed packed = Pack(dir.path(), {});
  ASSERT_FALSE(packed.status.has_value());
  EXPECT_THAT(packed.status.error().Message(), ::testing::HasSubstr("folders nested deeper than 256 levels"));
}

TEST(ZipFolder, SpecialFilesAreLeftOut) {
  TempDir dir;
  dir.Write("app.py", "");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // Opening the pipe would block forever; it must not even be opened.
  Packed packed = Pack(dir.path(), {});
  ASSERT_TRUE(packed.status.has_value());
  EXPECT_THAT(Names(packed.entries), ElementsAre("./", "app.py"));
}

// Runs ZipFolder without the right to ignore permissions and reads back what it wrote.
Packed PackUnprivileged(const TempDir& dir) {
  TempDir out;
  auto file = out / "out.zip";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string answer = qv::testing::Unprivileged([&] {
    Status status = ZipFolder(fd, {}, dir.path());
    return status ? std::string("ok") : status.error().Message();
  });
  ::close(fd);
  Packed packed{{}, ReadZip(file)};
  if (answer != "ok") packed.status = Fail(answer);
  return packed;
}

TEST(ZipFolder, UnreadableFileStopsTheWalkButTheArchiveIsFinished) {
  TempDir dir;
  dir.Write("a.txt", "first");
  dir.Write("b secret.txt", "");
  dir.Write("c.txt", "");
  ::chmod((dir / "b secret.txt").c_str(), 0);
  Packed packed = PackUnprivileged(dir);
  ASSERT_FALSE(packed.status.has_value());
  EXPECT_EQ(packed.status.error().Message(), "open b secret.txt: Permission denied");
  // Finished: readable, with every entry before the failure and no empty one for it.
  EXPECT_THAT(Names(packed.entries), ElementsAre("./", "a.txt"));
  EXPECT_EQ(packed.entries[1].content, "first");
}

TEST(ZipFolder, UnreadableFolderStopsTheWalk) {
  TempDir dir;
  dir.Write("a.txt", "");
  dir.Write("locked/inside.txt", "");
  dir.Write("z.txt", "");
  ::chmod((dir / "locked").c_str(), 0);
  Packed packed = PackUnprivileged(dir);
  ASSERT_FALSE(packed.status.has_value());
  EXPECT_EQ(packed.status.error().Message(), "open locked: Permission denied");
  EXPECT_THAT(Names(packed.entries), ElementsAre("./", "a.txt"));
}

TEST(ZipFolder, NamesMustBeUtf8UnlessExcluded) {
  TempDir dir;
  dir.Write("app.py", "");
  dir.Write("cache/bad\xff.bin", "");
  Packed packed = Pack(dir.path(), {});
  ASSERT_FALSE(packed.status.has_value());
  EXPECT_EQ(packed.status.error().Message(),
            "zip: cache/bad\xef\xbf\xbd.bin: the name is not valid UTF-8");

  Packed excluded = Pack(dir.path(), {"*.bin"});
  ASSERT_TRUE(excluded.status.has_value()) << excluded.status.error().Message();
  EXPECT_THAT(Names(excluded.entries), ElementsAre("./", "app.py", "cache/"));

  auto plan = PlanArchive(dir.path(), {});
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 4u);
  EXPECT_EQ((*plan)[3].verdict, Verdict::kBadName);
}

TEST(ZipFolder, FailureToFinishIsReported) {
  TempDir dir;
  dir.Write("app.py", "print(1)\n");
  // Writes to /dev/full fail; a small archive only reaches the file when it is finished.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Status status = ZipFolder(fd, {}, dir.path());
  ::close(fd);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Message(), ::testing::HasSubstr("zip: finishing the archive"));
}

TEST(ZipFolder, MissingFolderFails) {
  TempDir dir;
  Packed packed = Pack(dir / "nope", {});
  ASSERT_FALSE(packed.status.has_value());
  EXPECT_THAT(packed.status.error().Message(), ::testing::HasSubstr("No such file or directory"));
  EXPECT_TRUE(packed.entries.empty());
}

TEST(PlanArchive, AgreesWithTheArchiveAndNamesTheExcludingPattern) {
  TempDir dir;
  MakeProject(dir);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink("app.py", dir / "link");
  auto patterns = DefaultExcludePatterns();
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
      archived.push_back(e.name);
    } else if (e.verdict == Verdict::kExcluded) {
      excluded[e.path] = e.pattern;
    } else {
      other[e.path] = e.verdict;
    }
  }
  EXPECT_THAT(archived, ElementsAreArray(Names(packed.entries)));
  EXPECT_EQ(excluded, (std::map<std::string, std::string>{
                          {".git", ".git"},
                          {".git/config", ".git"},
                          {".venv", "*venv"},
                          {".venv/lib", "*venv"},
                          {".venv/lib/site.py", "*venv"},
                          {"docs", "docs"},
                          {"docs/venv.md", "venv*"},  // the first pattern that matches
                          {"venv2", "venv*"},
                          {"venv2/x.py", "venv*"},
                      }));
  EXPECT_EQ(other, (std::map<std::string, Verdict>{
                       {".zipped_project.zip", Verdict::kArchiveItself},
                       {"pipe", Verdict::kNotArchivable},
                       {"sub/.zipped_project.zip", Verdict::kArchiveItself},
                   }));
  for (const ProjectEntry& e : *plan) {
    if (e.path == "app.py") {
      EXPECT_EQ(e.size, 12u);
    } else if (e.path == "link") {
      EXPECT_EQ(e.size, 6u);  // the stored target text
    } else if (e.kind == EntryKind::kFolder) {
      EXPECT_EQ(e.size, 0u) << e.path;
    }
  }
}

// Debian's unzip is a reader independent of the writer's library.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(ZipFolder, IndependentReaderAgrees) {
  if (Shell("command -v zipinfo").empty()) GTEST_SKIP() << "zipinfo (Debian package unzip) missing";
  TempDir dir;
  MakeProject(dir);
  std::filesystem::create_symlink("app.py", dir / "link");
  TempDir out;
  auto file = out / "out.zip";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_TRUE(ZipFolder(fd, DefaultExcludePatterns(), dir.path()).has_value());
  ::close(fd);

  EXPECT_THAT(Shell("unzip -tq '" + file.native() + "'"), ::testing::HasSubstr("No errors detected"));
  // zipinfo -l: permissions, version, system, size, type, compressed size, method, date, time,
  // name. It prints times in the local zone and, outside a UTF-8 locale, no names that are not
  // ASCII, so both are set rather than taken from the caller.
  std::map<std::string, std::string> listing;
  std::istringstream lines(Shell("LC_ALL=C.UTF-8 TZ=UTC zipinfo -l -T '" + file.native() + "'"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string perms, version, system, size, type, csize, method, when, name;
    if (!(fields >> perms >> version >> system >> size >> type >> csize >> method >> when)) continue;
    if (perms.size() != 10 || std::string_view("-dl").find(perms[0]) == std::string::npos) continue;
    std::getline(fields >> std::ws, name);
    listing[name] = perms + " " + size + " " + csize + " " + method + " " + when;
  }
  EXPECT_EQ(listing.size(), 16u);
  // Every entry is stored: compressed size equals size.
  EXPECT_EQ(listing["app.py"], "-rw-r--r-- 12 12 stor 20210304.050608");
  EXPECT_EQ(listing["run.sh"].substr(0, 22), "-rwxr-xr-x 10 10 stor ");
  EXPECT_EQ(listing["src/"], "drwxr-x--- 0 0 stor 20210304.050610");
  EXPECT_EQ(listing["./"].substr(0, 20), "drwxr-xr-x 0 0 stor ");
  EXPECT_EQ(listing["link"].substr(0, 20), "lrwxrwxrwx 6 6 stor ");
  EXPECT_EQ(listing.count("a b/\xc3\xbc ber.txt"), 1u);
}

}  // namespace
}  // namespace qv::project
