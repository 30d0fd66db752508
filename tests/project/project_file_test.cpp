/*
 * Runs ProjectFile against real files: creating names, changing files in place in three open
 * modes, and refusing folders and links. The tests build paths with In inside a TempDir and, where
 * content matters, reread the bytes with Read, so the state on disk is checked apart from the
 * class. OpenInPlace answers in two layers, unwrapped in order: an error outside, and inside an
 * optional that is empty when the name is a link.
 */
#include "project/project_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/utf16.h"
#include "support/temp_dir.h"

namespace qv::project {
namespace {

using qv::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Mode = ProjectFile::Mode;

// Binary mode keeps line ends as written, so comparisons are byte for byte. A file that cannot be
// opened also reads as an empty string.
std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names with a character outside every ANSI code page: a path read in one would miss the file.
std::string In(const TempDir& dir, std::string_view name) { return Utf8FromPath(dir / name); }

TEST(ProjectFile, CreatesWhatIsMissingAndKeepsWhatIsThere) {
  TempDir dir;
  const std::string fresh = In(dir, "fresh \xe2\x9c\x93.txt");
  ASSERT_TRUE(ProjectFile::CreateIfMissing(fresh).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(PathFromUtf8(fresh)));
  EXPECT_EQ(ProjectFile::NameTaken(fresh), true);

  dir.Write("kept.txt", "content");
  ASSERT_TRUE(ProjectFile::CreateIfMissing(In(dir, "kept.txt")).has_value());
  EXPECT_EQ(Read(dir / "kept.txt"), "content");
  dir.Mkdir("folder");
  // A folder that already has the name counts as present, so the call succeeds just as for a file.
  EXPECT_TRUE(ProjectFile::CreateIfMissing(In(dir, "folder")).has_value());
  EXPECT_EQ(ProjectFile::NameTaken(In(dir, "folder")), true);
  EXPECT_EQ(ProjectFile::NameTaken(In(dir, "none")), false);

  auto made = ProjectFile::CreateNew(In(dir, "new \xe2\x9c\x93.py"));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ASSERT_TRUE(made->Write("print(1)\n").has_value());
  EXPECT_EQ(Read(dir / "new \xe2\x9c\x93.py"), "print(1)\n");
  // CreateNew treats a taken name as an error where CreateIfMissing succeeds, and the old content
  // must survive the refusal.
  auto again = ProjectFile::CreateNew(In(dir, "kept.txt"));
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), StartsWith("open " + In(dir, "kept.txt") + ": "));
  EXPECT_EQ(Read(dir / "kept.txt"), "content");
}

TEST(ProjectFile, ChangesInPlace) {
  TempDir dir;
  dir.Write("ids", "abc");
  {
    // The inner block ends the file object's life before Read looks at the result. Size counts the
    // 3 bytes of "abc", and the write lands after them.
    auto appended = ProjectFile::OpenInPlace(In(dir, "ids"), Mode::kAppend);
    ASSERT_TRUE(appended.has_value() && appended->has_value());
    EXPECT_EQ((*appended)->Size(), 3u);
    ASSERT_TRUE((*appended)->Write("\ndef").has_value());
  }
  EXPECT_EQ(Read(dir / "ids"), "abc\ndef");

  dir.Write("requirements.txt", "flask\n");
  {
    auto both = ProjectFile::OpenInPlace(In(dir, "requirements.txt"), Mode::kReadAppend);
    ASSERT_TRUE(both.has_value() && both->has_value());
    EXPECT_EQ((*both)->ReadAll(100), "flask\n");
    ASSERT_TRUE((*both)->Write("plotly\n").has_value());
    // Reading goes on from the current position, now the end of the file, so a limit of 0 is
    // enough for 0 remaining bytes.
    auto limited = (*both)->ReadAll(0);
    EXPECT_TRUE(limited.has_value()) << "nothing left to read after the end";
  }
  EXPECT_EQ(Read(dir / "requirements.txt"), "flask\nplotly\n");
  {
    auto both = ProjectFile::OpenInPlace(In(dir, "requirements.txt"), Mode::kReadAppend);
    ASSERT_TRUE(both.has_value() && both->has_value());
    // The file now holds 6 + 7 = 13 bytes, so a limit of 4 gives an error, not a shortened result.
    auto limited = (*both)->ReadAll(4);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().Message(),
              "read " + In(dir, "requirements.txt") + ": larger than 4 bytes");
  }

  dir.Write("cover.jpg", "an old, longer picture");
  for (const char* name : {"cover.jpg", "missing cover.jpg"}) {
    // kWrite also accepts a name that does not exist yet, unlike kAppend.
    auto replaced = ProjectFile::OpenInPlace(In(dir, name), Mode::kWrite);
    ASSERT_TRUE(replaced.has_value() && replaced->has_value()) << name;
    // The old content has to go first: three new bytes over the longer picture would leave its
    // tail behind.
    ASSERT_TRUE((*replaced)->Truncate().has_value());
    ASSERT_TRUE((*replaced)->Write("new").has_value());
    replaced->reset();
    EXPECT_EQ(Read(dir / name), "new") << name;
  }
}

TEST(ProjectFile, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  dir.Mkdir("folder");
  for (Mode mode : {Mode::kAppend, Mode::kReadAppend, Mode::kWrite}) {
    auto opened = ProjectFile::OpenInPlace(In(dir, "folder"), mode);
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().Message(), StartsWith("open " + In(dir, "folder") + ": "));
  }
  auto missing = ProjectFile::OpenInPlace(In(dir, "missing"), Mode::kAppend);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), StartsWith("open " + In(dir, "missing") + ": "));
}

TEST(ProjectFile, NeverWritesThroughALink) {
  TempDir outside;
  auto victim = outside.Write("victim.txt", "precious");
  TempDir dir;
  std::error_code ec;
  std::filesystem::create_symlink(victim, dir / "link", ec);
  std::filesystem::create_symlink(outside / "nowhere", dir / "dangling", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

  for (Mode mode : {Mode::kAppend, Mode::kReadAppend, Mode::kWrite}) {
    auto opened = ProjectFile::OpenInPlace(In(dir, "link"), mode);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_FALSE(opened->has_value()) << "a link is left alone";
  }
  // A dangling link still occupies its name: CreateNew fails on it, while CreateIfMissing succeeds
  // without making the target.
  EXPECT_EQ(ProjectFile::NameTaken(In(dir, "dangling")), true);
  EXPECT_FALSE(ProjectFile::CreateNew(In(dir, "dangling")).has_value());
  ASSERT_TRUE(ProjectFile::CreateIfMissing(In(dir, "dangling")).has_value());
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_FALSE(std::filesystem::exists(outside / "nowhere"));
}

}  // namespace
}  // namespace qv::project
