/*
 * Drives ZipWriter against a real file in a temporary directory and checks the outcome by reading
 * the archive back with testing::ReadZip. Write runs a test's body between the creation of the
 * writer and Finish, then returns the recorded add statuses, the status of Finish and the entries
 * read back, so a test can compare what was reported with what landed in the file. From supplies
 * content in small pieces, so that one file takes several reads. The tests cover sources whose
 * length differs from the announced one, limits on size, name length and entry count, and
 * modification times.
 */
#include "project/zip_writer.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "zip_reader.h"

namespace qv::project::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using qv::testing::TempDir;

// Even on purpose: adding 1 gives an odd second, which the two-second DOS time cannot hold.
constexpr std::int64_t kWhen = 1614834368;

// A source that hands out `content` in pieces of at most `piece` bytes, then fails if asked to.
ZipSource From(const std::string& content, std::size_t piece = 3, bool fail_at_end = false) {
  // The position is shared because the lambda captures by copy and cannot change its captures;
  // copies of one source also advance together. The content itself is copied, so a temporary
  // string may be passed in.
  auto at = std::make_shared<std::size_t>(0);
  return [=](std::span<char> buffer) -> Result<std::size_t> {
    // The error comes only after all content was handed out: with "abc" the first full read gives
    // 3 bytes and the second fails.
    if (*at == content.size() && fail_at_end) return Fail("read f: Input/output error");
    // With "abcdefgh", pieces of 3 and a large buffer, the calls give 3, 3, 2 and then 0, which
    // marks the end.
    const std::size_t n = std::min({buffer.size(), piece, content.size() - *at});
    content.copy(buffer.data(), n, *at);
    *at += n;
    return n;
  };
}

struct Written {
  std::vector<Status> added;
  Status finished;
  std::vector<testing::ZipEntry> entries;
};

template <typename Body>
Written Write(Body body) {
  TempDir out;
  auto file = out / "out.zip";
  int fd = testing::OpenForWriting(file);
  Written written;
  {
    // The inner block ends the writer's life before the descriptor is closed, and the file is read
    // only after that.
    ZipWriter zip(fd);
    body(zip, written.added);
    // Finish runs whatever the adds returned, so the tests can see that a refused or failed entry
    // does not spoil the archive.
    written.finished = zip.Finish();
  }
  testing::CloseFd(fd);
  written.entries = testing::ReadZip(file);
  return written;
}

TEST(ZipWriter, FilesThatChangeWhileCopiedAndCopiesThatFail) {
  Written written = Write([](ZipWriter& zip, std::vector<Status>& added) {
    const std::uint32_t mode = kModeFile | 0644;
    // Grew since it was opened: cut at the length it had then.
    added.push_back(zip.AddFile({"grew", mode, kWhen}, 4, From("abcdefgh")));
    // Shrank: the entry holds what was there.
    added.push_back(zip.AddFile({"shrank", mode, kWhen}, 10, From("abc")));
    // A read that fails half-way leaves no entry behind; the archive goes on.
    added.push_back(zip.AddFile({"failed", mode, kWhen}, 10, From("abc", 3, true)));
    added.push_back(zip.AddLink({"link", kModeLink | 0777, kWhen}, "grew"));
  });
  ASSERT_EQ(written.added.size(), 4u);
  EXPECT_TRUE(written.added[0].has_value());
  EXPECT_TRUE(written.added[1].has_value());
  ASSERT_FALSE(written.added[2].has_value());
  // The source's own message comes through unchanged, without the "zip: name:" prefix that
  // refusals carry.
  EXPECT_EQ(written.added[2].error().Message(), "read f: Input/output error");
  EXPECT_TRUE(written.added[3].has_value());
  ASSERT_TRUE(written.finished.has_value()) << written.finished.error().Message();
  EXPECT_THAT(testing::Names(written.entries), ElementsAre("grew", "shrank", "link"));
  // The first piece gives 3 bytes and only one more fits the announced length of 4, so the cut
  // falls inside the second piece.
  EXPECT_EQ(written.entries[0].content, "abcd");
  EXPECT_EQ(written.entries[1].content, "abc");
  EXPECT_EQ(written.entries[2].content, "grew");
  EXPECT_TRUE(written.entries[2].IsLink());
  EXPECT_EQ(written.entries[2].mtime, kWhen);
}

TEST(ZipWriter, BoundsOfTheFormat) {
  // One more than 65535, the largest length that the 16-bit name length field of a zip entry can
  // hold.
  const std::string long_name(65536, 'n');
  Written written = Write([&](ZipWriter& zip, std::vector<Status>& added) {
    bool asked = false;
    added.push_back(zip.AddFile({"huge", kModeFile | 0644, kWhen}, kMaxZipSize + 1,
                                [&](std::span<char>) -> Result<std::size_t> {
                                  asked = true;
                                  return 0;
                                }));
    EXPECT_FALSE(asked) << "refused before anything is read";
    added.push_back(zip.AddFile({"kept", kModeFile | 0644, kWhen}, 2, From("ok")));
    // A refused entry takes nothing from those before it.
    added.push_back(zip.AddFile({long_name, kModeFile | 0644, kWhen}, 1, From("x")));
    added.push_back(zip.AddLink({long_name, kModeLink | 0777, kWhen}, "kept"));
    // Starts at 1 because "kept" already takes one place: folders d1 to d65533 bring the total to
    // 65534. Only a failure is recorded here, and it would also make the count of 7 statuses below
    // wrong.
    for (std::size_t i = 1; i < kMaxZipEntries; ++i) {
      if (auto ok = zip.AddFolder({"d" + std::to_string(i) + "/", kModeFolder | 0755, kWhen});
          !ok) {
        added.push_back(ok);
        return;
      }
    }
    added.push_back(zip.AddFolder({"one-too-many/", kModeFolder | 0755, kWhen}));
    added.push_back(zip.AddFile({"one-too-many", kModeFile | 0644, kWhen}, 1, From("x")));
    added.push_back(zip.AddLink({"one-too-many-link", kModeLink | 0777, kWhen}, "kept"));
  });
  ASSERT_EQ(written.added.size(), 7u);
  ASSERT_FALSE(written.added[0].has_value());
  EXPECT_EQ(written.added[0].error().Message(),
            "zip: huge: files over 4294967294 bytes are not archived");
  EXPECT_TRUE(written.added[1].has_value());
  for (std::size_t i : {2, 3}) {
    ASSERT_FALSE(written.added[i].has_value());
    EXPECT_EQ(written.added[i].error().Message(), "zip: " + long_name + ": the name is too long");
  }
  for (auto [i, name] : {std::pair<std::size_t, std::string>{4, "one-too-many/"},
                         {5, "one-too-many"},
                         {6, "one-too-many-link"}}) {
    ASSERT_FALSE(written.added[i].has_value()) << name;
    EXPECT_EQ(written.added[i].error().Message(),
              "zip: " + name + ": an archive holds at most 65534 entries");
  }
  ASSERT_TRUE(written.finished.has_value());
  // Six of the seven recorded adds were refused, and none of them used up a place.
  ASSERT_EQ(written.entries.size(), kMaxZipEntries);
  EXPECT_EQ(written.entries.front().name, "kept");
  EXPECT_EQ(written.entries.front().content, "ok");
  EXPECT_EQ(written.entries.back().name, "d65533/");
}

TEST(ZipWriter, TheTimestampFieldKeepsEachSecondFrom1970) {
  Written written = Write([](ZipWriter& zip, std::vector<Status>&) {
    EXPECT_TRUE(zip.AddFolder({"1970/", kModeFolder | 0755, 0}).has_value());
    EXPECT_TRUE(zip.AddFolder({"odd-second/", kModeFolder | 0755, kWhen + 1}).has_value());
    EXPECT_TRUE(zip.AddFolder({"before-1970/", kModeFolder | 0755, -5}).has_value());
  });
  ASSERT_EQ(written.entries.size(), 3u);
  // The DOS fields hold even seconds from 1980 only (Python's zipfile reads those, checked on
  // Linux); the timestamp field holds the exact second, times before 1970 as 1970.
  EXPECT_EQ(written.entries[0].mtime, 0);
  EXPECT_EQ(written.entries[1].mtime, kWhen + 1);
  EXPECT_EQ(written.entries[2].mtime, 0);
}

}  // namespace
}  // namespace qv::project::internal
