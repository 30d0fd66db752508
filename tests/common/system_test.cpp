// The facilities with one implementation per system: the same expectations on each.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/call_trace.h"
#include "common/interface_addresses.h"
#include "common/parse_double.h"
#include "common/random_bytes.h"
#include "common/sha256.h"
#include "common/temp_file.h"

namespace qv {
namespace {

// The buffers start as zeros, so bytes that were never filled would remain zero. Chance equality
// of two buffers, or 32 random zeros at the end, is too unlikely to matter.
TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  // Larger than the system's guaranteed single read, so that a short read shows at the end.
  constexpr std::size_t kSize = 64 * 1024;
  constexpr std::size_t kTail = 32;
  std::vector<unsigned char> a(kSize), b(kSize);
  ASSERT_TRUE(FillRandomBytes(a));
  ASSERT_TRUE(FillRandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(std::all_of(a.end() - kTail, a.end(), [](unsigned char c) { return c == 0; }));
  // An empty buffer is a success, not an error.
  EXPECT_TRUE(FillRandomBytes({}));
}

TEST(CallTrace, OneLinePerFrameOfTheCaller) {
  const std::string trace = CallTrace();
  // This test's frame and the test runner's below it, at the least.
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 2) << trace;
  // The last line is terminated too, so counting newlines counts frames.
  EXPECT_TRUE(trace.ends_with('\n')) << trace;
}

// Overflow gives a signed infinity and underflow gives zero, rather than an error.
TEST(ParseDoubleC, ReadsTheCLocaleFormAndRoundsBeyondTheRange) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"2.5", 2.5},           {"-0.125e2", -12.5}, {"1e400", kInfinity},
      {"-1e400", -kInfinity}, {"1e-400", 0},       {"2,5", 2},  // a comma ends the number
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDoubleC(c.text), c.value) << c.text;
}

// The digest must not depend on how the input is cut up, so each text is hashed once whole and
// once in pieces.
TEST(Sha256, StandardVectorsWholeAndPieceByPiece) {
  struct Case {
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks: the padding does not fit in the first.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.text), c.hex) << c.text.substr(0, 60);
    // Pieces of 7 bytes: boundaries fall everywhere within a 64-byte block.
    Sha256 pieces;
    // substr shortens the last piece: a million bytes make 142857 pieces of 7 and one of 1. For
    // the empty text the loop never runs, which checks a digest without any update.
    for (std::size_t i = 0; i < c.text.size(); i += 7) pieces.Update(c.text.substr(i, 7));
    EXPECT_EQ(pieces.HexDigest(), c.hex) << c.text.substr(0, 60);
  }
}

TEST(InterfaceAddresses, ListsTheLoopbackAddressInNetworkOrder) {
  const std::vector<InterfaceAddress> addresses = InterfaceAddresses();
  // The bytes not listed are zero, so comparing the whole array also requires a zero tail.
  const InterfaceAddress loopback{.v6 = false, .bytes = {127, 0, 0, 1}};
  // Other interfaces vary by machine; only the loopback address is expected everywhere.
  EXPECT_TRUE(std::ranges::any_of(addresses, [&](const InterfaceAddress& a) {
    return a.v6 == loopback.v6 && a.bytes == loopback.bytes;
  }));
  for (const auto& a : addresses) {
    // An IPv4 address leaves the rest of the bytes zero, so addresses compare whole.
    if (!a.v6) {
      EXPECT_TRUE(std::all_of(a.bytes.begin() + 4, a.bytes.end(), [](auto b) { return b == 0; }));
    }
  }
}

// Gives each test a new, empty folder, so that anything found there afterwards came from the test
// itself.
class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<unsigned char, 8> random{};
    ASSERT_TRUE(FillRandomBytes(random));
    std::string name = "qv-temp-file-test-";
    // Each random byte picks one hex digit, so the name ends in eight of them.
    for (unsigned char byte : random) name += "0123456789abcdef"[byte % 16];
    dir_ = std::filesystem::temp_directory_path() / name;
    // create_directory returns false if the folder exists, so a name clash fails the test instead
    // of sharing the folder.
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  bool DirEmpty() const { return std::filesystem::is_empty(dir_); }

  std::filesystem::path dir_;
};

// The inner block ends the life of both file objects before the folder is checked.
TEST_F(TempFileTest, ReadsBackWhatWasWrittenAtEachOffsetAndLeavesNothingBehind) {
  {
    auto file = TempFile::Create(dir_);
    ASSERT_TRUE(file) << file.error().Message();
    ASSERT_TRUE(file->WriteAt(0, "hello, "));
    ASSERT_TRUE(file->WriteAt(7, "world"));
    ASSERT_TRUE(file->WriteAt(0, "J"));  // over what is there
    std::string all(12, '\0');
    // The length of the string passed in sets how many bytes are read, hence the strings sized
    // beforehand.
    ASSERT_TRUE(file->ReadAt(0, all));
    EXPECT_EQ(all, "Jello, world");
    std::string middle(3, '\0');
    ASSERT_TRUE(file->ReadAt(4, middle));
    EXPECT_EQ(middle, "o, ");

    // Exactly the length asked for: a read past the end is an error, not a short answer.
    std::string past(3, '\0');
    // The file holds 12 bytes and this read would need 13.
    auto st = file->ReadAt(10, past);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("short file"), std::string::npos) << st.error().Message();

    // The moved-to object must take over the open file and stay readable.
    TempFile moved = std::move(*file);
    ASSERT_TRUE(moved.ReadAt(0, middle));
    EXPECT_EQ(middle, "Jel");
  }
  EXPECT_TRUE(DirEmpty());
}

// Reads at explicit offsets must not share a file position: if they did, one thread's read would
// move another's and return the wrong letter.
TEST_F(TempFileTest, ConcurrentReadsEachGetTheirOwnStretch) {
  constexpr std::size_t kStretch = 64 * 1024;
  constexpr int kThreads = 4;
  auto file = TempFile::Create(dir_);
  ASSERT_TRUE(file) << file.error().Message();
  for (int i = 0; i < kThreads; ++i) {
    // Stretch 0 is all 'a', stretch 1 all 'b' and so on, so a misplaced read shows in its content.
    ASSERT_TRUE(file->WriteAt(i * kStretch, std::string(kStretch, static_cast<char>('a' + i))));
  }
  // Each thread writes only its own element, so no lock is needed.
  std::vector<int> wrong(kThreads, 0);
  {
    // Leaving this block joins the threads, so the counts are final when they are compared.
    std::vector<std::jthread> readers;
    for (int i = 0; i < kThreads; ++i) {
      readers.emplace_back([&, i] {
        std::string piece(kStretch, '\0');
        for (int round = 0; round < 20; ++round) {
          if (!file->ReadAt(i * kStretch, piece) ||
              piece != std::string(kStretch, static_cast<char>('a' + i))) {
            ++wrong[i];
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// Create does not make the folder itself, and its message must contain the path that failed.
TEST_F(TempFileTest, AFolderThatDoesNotExistIsAnError) {
  auto file = TempFile::Create(dir_ / "missing");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().Message().find("missing"), std::string::npos) << file.error().Message();
}

}  // namespace
}  // namespace qv
