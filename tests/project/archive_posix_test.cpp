#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "project/archive.h"
#include "project/manifest.h"
#include "support/temp_dir.h"
#include "zip_reader.h"

// What needs POSIX: links, folders swapped for links mid-walk, named pipes, permissions that an
// unprivileged child cannot pass, a disk that is full, and the independent readers (Debian's
// unzip and Python's zipfile).
namespace qv::project {
namespace {

using qv::testing::TempDir;
using ::testing::ElementsAre;
using testing::Find;
using ::testing::HasSubstr;
using testing::Names;
using testing::Pack;
using testing::Packed;
using testing::ReadZip;
using testing::ZipEntry;

void SetTimes(const std::filesystem::path& path, time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// 2021-03-04 05:06:08 UTC; even seconds survive the DOS time field as well.
constexpr time_t kWhen = 1614834368;

// Files and folders with modes and times of their own, a link and a name that is not ASCII.
void MakeProject(const TempDir& dir) {
  dir.Write("app.py", "print('hi')\n");
  dir.Write("run.sh", "#!/bin/sh\n");
  ::chmod((dir / "run.sh").c_str(), 0755);
  dir.Write("src/main.py", "main");
  ::chmod((dir / "src").c_str(), 0750);
  dir.Write("a b/\xc3\xbc ber.txt", "non-ASCII name");
  dir.Write(".venv/lib/site.py", "");
  std::filesystem::create_symlink("app.py", dir / "link");
  SetTimes(dir / "app.py", kWhen);
  SetTimes(dir / "src", kWhen + 2);
  SetTimes(dir.path(), kWhen + 4);
}

TEST(ZipFolder, ModesAndTimesOfFilesFoldersAndLinks) {
  TempDir dir;
  MakeProject(dir);
  Packed packed = Pack(dir.path(), DefaultExcludePatterns());
  ASSERT_TRUE(packed.status.has_value()) << packed.status.error().Message();
  std::map<std::string, std::pair<std::uint32_t, std::int64_t>> got;
  for (const ZipEntry& e : packed.entries) got[e.name] = {e.mode, e.mtime};
  EXPECT_EQ(got["./"], std::make_pair(std::uint32_t{S_IFDIR | 0755}, std::int64_t{kWhen + 4}));
  EXPECT_EQ(got["app.py"], std::make_pair(std::uint32_t{S_IFREG | 0644}, std::int64_t{kWhen}));
  EXPECT_EQ(got["run.sh"].first, std::uint32_t{S_IFREG | 0755});
  EXPECT_EQ(got["src/"], std::make_pair(std::uint32_t{S_IFDIR | 0750}, std::int64_t{kWhen + 2}));
  EXPECT_EQ(got["link"].first, std::uint32_t{S_IFLNK | 0777});
  EXPECT_EQ(Find(packed.entries, "link")->content, "app.py");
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
  EXPECT_TRUE(linked->IsLink());
  EXPECT_EQ(linked->content, (outside / "secret").native());
  const ZipEntry* local = Find(packed.entries, "local");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->content, "app.py");

  // The project folder itself may be named through a link.
  TempDir elsewhere;
  std::filesystem::create_symlink(dir.path(), elsewhere / "project");
  Packed through_link = Pack(elsewhere / "project", {});
  ASSERT_TRUE(through_link.status.has_value()) << through_link.status.error().Message();
  EXPECT_EQ(Names(through_link.entries), Names(packed.entries));
}

// Swaps two names of `dir` at once (a folder and a link), as an attacker on the machine may.
bool Exchange(const TempDir& dir, const char* a, const char* b) {
  return ::renameat2(AT_FDCWD, (dir / a).c_str(), AT_FDCWD, (dir / b).c_str(), RENAME_EXCHANGE) ==
         0;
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
  EXPECT_THAT(seen,
              ElementsAre("./", "sub/", "sub/a.txt", "sub/b", "swap/", "swap/a.txt", "swap/b"));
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
      ASSERT_EQ(e.content.find("do not upload"), std::string::npos)
          << "round " << round << ": " << e.name;
      if (e.IsLink()) {
        EXPECT_EQ(e.content, outside.path().native()) << e.name;
      }
    }
  }
  // A walk that met a folder at the moment it became a link stops with an error; the others
  // are complete. Either way nothing from outside was read.
  RecordProperty("complete_walks", complete);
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
  int fd = testing::OpenForWriting(file);
  std::string answer = qv::testing::Unprivileged([&] {
    Status status = ZipFolder(fd, {}, dir.path());
    return status ? std::string("ok") : status.error().Message();
  });
  ::close(fd);
  Packed packed{{}, ReadZip(file), file};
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

// Python's zipfile, another independent reader: every entry's name, mode, size, method and
// DOS time, with the CRCs checked, as JSON lines.
constexpr const char* kPythonReader = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    print("bad", bad)
    for i in z.infolist():
        print("%s|%o|%d|%d|%04d%02d%02d.%02d%02d%02d" % ((i.filename, i.external_attr >> 16,
              i.file_size, i.compress_type) + i.date_time))
)";

std::map<std::string, std::string> PythonListing(const std::filesystem::path& zip,
                                                 std::string* bad) {
  TempDir scripts;
  qv::testing::WriteFile((scripts / "read.py").native(), kPythonReader);
  std::istringstream lines(
      Shell("python3 '" + (scripts / "read.py").native() + "' '" + zip.native() + "'"));
  std::map<std::string, std::string> listing;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("bad ")) {
      *bad = line.substr(4);
      continue;
    }
    auto cut = line.find('|');
    if (cut != std::string::npos) listing[line.substr(0, cut)] = line.substr(cut + 1);
  }
  return listing;
}

TEST(ZipFolder, IndependentReadersAgree) {
  if (Shell("command -v zipinfo").empty()) GTEST_SKIP() << "zipinfo (Debian package unzip) missing";
  TempDir dir;
  MakeProject(dir);
  TempDir out;
  Packed packed = testing::PackInto(out, dir.path(), DefaultExcludePatterns());
  ASSERT_TRUE(packed.status.has_value()) << packed.status.error().Message();
  const std::string file = packed.file.native();

  EXPECT_THAT(Shell("unzip -tq '" + file + "'"), HasSubstr("No errors detected"));
  // zipinfo -l: permissions, version, system, size, type, compressed size, method, date, time,
  // name. It prints times in the local zone and, outside a UTF-8 locale, no names that are not
  // ASCII, so both are set rather than taken from the caller.
  std::map<std::string, std::string> listing;
  std::istringstream lines(Shell("LC_ALL=C.UTF-8 TZ=UTC zipinfo -l -T '" + file + "'"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string perms, version, system, size, type, csize, method, when, name;
    if (!(fields >> perms >> version >> system >> size >> type >> csize >> method >> when))
      continue;
    if (perms.size() != 10 || std::string_view("-dl").find(perms[0]) == std::string::npos) continue;
    std::getline(fields >> std::ws, name);
    listing[name] = perms + " " + system + " " + size + " " + csize + " " + method + " " + when;
  }
  EXPECT_EQ(listing.size(), 8u);
  // Every entry is stored: compressed size equals size. Times come from the exact timestamp.
  EXPECT_EQ(listing["app.py"], "-rw-r--r-- unx 12 12 stor 20210304.050608");
  EXPECT_EQ(listing["run.sh"].substr(0, 26), "-rwxr-xr-x unx 10 10 stor ");
  EXPECT_EQ(listing["src/"], "drwxr-x--- unx 0 0 stor 20210304.050610");
  EXPECT_EQ(listing["./"], "drwxr-xr-x unx 0 0 stor 20210304.050612");
  EXPECT_EQ(listing["link"].substr(0, 24), "lrwxrwxrwx unx 6 6 stor ");
  EXPECT_EQ(listing.count("a b/\xc3\xbc ber.txt"), 1u);

  // The DOS time Python reads is UTC as well, so the archive does not depend on the zone.
  std::string bad = "unread";
  auto python = PythonListing(packed.file, &bad);
  EXPECT_EQ(bad, "None") << "an entry failed its CRC";
  EXPECT_EQ(python, (std::map<std::string, std::string>{
                        {"./", "40755|0|0|20210304.050612"},
                        {"a b/", python["a b/"]},
                        {"a b/\xc3\xbc ber.txt", python["a b/\xc3\xbc ber.txt"]},
                        {"app.py", "100644|12|0|20210304.050608"},
                        {"link", python["link"]},
                        {"run.sh", python["run.sh"]},
                        {"src/", "40750|0|0|20210304.050610"},
                        {"src/main.py", python["src/main.py"]},
                    }));
  EXPECT_EQ(python["link"].substr(0, 11), "120777|6|0|");
  EXPECT_EQ(python["a b/\xc3\xbc ber.txt"].substr(0, 12), "100644|14|0|");
}

TEST(ZipFolder, ABigFileIsStreamedAndReadsBackWhole) {
  if (Shell("command -v python3").empty()) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  // Larger than every buffer of the writer many times over, with content that shows a block
  // dropped, doubled or misplaced.
  constexpr std::size_t kSize = 40 * (1 << 20) + 7;
  {
    std::ofstream big(dir / "big.bin", std::ios::binary);
    std::string block(1 << 16, '\0');
    std::uint32_t state = 1;
    for (std::size_t done = 0; done < kSize; done += block.size()) {
      for (char& c : block) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
      big.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kSize - done)));
    }
  }
  TempDir out;
  Packed packed = testing::PackInto(out, dir.path(), {});
  ASSERT_TRUE(packed.status.has_value()) << packed.status.error().Message();
  std::string bad;
  auto python = PythonListing(packed.file, &bad);
  EXPECT_EQ(bad, "None");
  EXPECT_EQ(python["big.bin"].substr(0, 16), "100644|41943047|");
  ASSERT_EQ(packed.entries.size(), 2u);
  EXPECT_TRUE(packed.entries[1].content == testing::Slurp(dir / "big.bin"));
}

}  // namespace
}  // namespace qv::project
