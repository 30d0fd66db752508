/*
 * Checks a project's manifest through its whole life: made from a Tool, written as TOML or JSON,
 * loaded again from disk, and used to check the app's main file. Sample() and PlotlyTool()
 * describe the same project from two sides, and FromTool must turn the second into the first.
 * Loading goes through real files in a TempDir, so the messages for missing, oversized and
 * malformed files are covered too. Larger tests run a table of cases, with SCOPED_TRACE naming the
 * row that failed.
 */
#include "project/manifest.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::project {
namespace {

using qv::testing::TempDir;

// Filled by position, in the order the keys have in the TOML file. A field added in the middle of
// Manifest shifts the values here and in the other brace-initialised manifests below.
Manifest Sample() {
  return Manifest{"Sales", "Weekly numbers", "plotly", "3.11", "app.py", "requirements.txt",
                  8050,    "app_cover.jpg",  std::vector<std::string>{"*venv", "venv*", ".git"}};
}

// Sets no port, cover image or exclusion list, so the 8050, "app_cover.jpg" and three patterns of
// Sample() have to come out of FromTool. The key must name a known library, because the lookup
// result is dereferenced directly.
Tool PlotlyTool() {
  Tool tool;
  tool.name = "Sales";
  tool.description = "Weekly numbers";
  tool.library = *GetLibraryByKey("plotly");
  tool.python = "3.11";
  tool.app_file = "app.py";
  tool.requirements_file = "requirements.txt";
  return tool;
}

// Uses the same file name on each call, so a second call with the same `dir` would replace the
// first text; the tables below make a new TempDir for each row.
Result<Manifest> LoadText(const TempDir& dir, std::string_view text) {
  return LoadManifest(dir.Write("quorvane.toml", text));
}

TEST(Manifest, FromToolTakesKeyPortAndDefaultPatterns) {
  EXPECT_EQ(FromTool(PlotlyTool()), Sample());
}

TEST(Manifest, PlotlyManifestIsNineLinesAndReadsBack) {
  auto text = ToToml(FromTool(PlotlyTool()));
  ASSERT_TRUE(text.has_value());
  // The comparison is exact, so it pins the key order, the port written as a bare integer, the
  // list on a single line and the final newline.
  EXPECT_EQ(*text,
            "name = \"Sales\"\n"
            "description = \"Weekly numbers\"\n"
            "library = \"plotly\"\n"
            "python = \"3.11\"\n"
            "app_file = \"app.py\"\n"
            "requirements_file = \"requirements.txt\"\n"
            "port = 8050\n"
            "cover_image = \"app_cover.jpg\"\n"
            "exclude = [\"*venv\", \"venv*\", \".git\"]\n");

  TempDir dir;
  auto loaded = LoadText(dir, *text);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(*loaded, Sample());
}

// A list that is absent and a list that is empty are different values: the first writes no line,
// the second writes "exclude = []", and loading has to tell them apart again.
TEST(Manifest, ExclusionListLines) {
  struct Case {
    std::optional<std::vector<std::string>> exclude;
    std::string last_line;  // empty: no exclude line, eight lines in all
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {std::vector<std::string>{}, "exclude = []\n"},
      {std::vector<std::string>{"build\\", "a\"b"}, "exclude = [\"build\\\\\", \"a\\\"b\"]\n"},
  };
  for (const Case& c : cases) {
    Manifest m = Sample();
    m.exclude = c.exclude;
    auto text = ToToml(m);
    ASSERT_TRUE(text.has_value());
    SCOPED_TRACE(*text);
    const std::string head = "cover_image = \"app_cover.jpg\"\n";
    // With an empty last_line this proves that the cover image line ends the file, so an exclude
    // line cannot have slipped in.
    ASSERT_TRUE(text->ends_with(head + c.last_line));
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), c.last_line.empty() ? 8 : 9);

    TempDir dir;
    auto loaded = LoadText(dir, *text);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(loaded->exclude, c.exclude);
  }
}

TEST(Manifest, ToTomlEscapesTextsAndReadsThemBack) {
  struct Case {
    std::string raw;
    std::string written;  // between the quotes
    std::string read_back;
  };
  // The row with a zero byte gives its length, 3, because a plain literal would end at the zero.
  // Literals such as "a\xff" "b" are split because the hex escape would otherwise take the b as
  // another digit. The last row is a surrogate encoded in three bytes; each byte is replaced on
  // its own, giving three U+FFFD.
  const Case cases[] = {
      {"", "", ""},
      {"src\\app.py", "src\\\\app.py", "src\\app.py"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\b\t\n\f\r"},
      {std::string("a\0b", 3), "a\\u0000b", std::string("a\0b", 3)},
      {"\x01\x1b\x1f", "\\u0001\\u001b\\u001f", "\x01\x1b\x1f"},
      {"del\x7f", "del\\u007f", "del\x7f"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\x88 ~", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\x88 ~",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\x88 ~"},
      // Bytes that are not UTF-8 would make the file unreadable; they become U+FFFD.
      {"a\xff" "b\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Manifest m = Sample();
    m.description = c.raw;
    auto text = ToToml(m);
    ASSERT_TRUE(text.has_value());
    // The search text starts at the previous line's newline and ends after the closing quote, so
    // the whole value must match, not just part of it.
    EXPECT_NE(text->find("\ndescription = \"" + c.written + "\"\n"), std::string::npos) << *text;

    TempDir dir;
    auto loaded = LoadText(dir, *text);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(loaded->description, c.read_back);
  }
}

TEST(Manifest, ToJSONIsCompactWithEveryKeyInOrder) {
  auto json = ToJSON(Sample());
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            R"({"name":"Sales","description":"Weekly numbers","library":"plotly","python":"3.11",)"
            R"("app_file":"app.py","requirements_file":"requirements.txt","port":8050,)"
            R"("cover_image":"app_cover.jpg","exclude":["*venv","venv*",".git"]})");

  // Starts from a default manifest to show that empty strings are written as "" and not left out.
  Manifest bare;
  bare.app_file = "src\\a \"b\"\n";
  // 2^64 - 1, the largest port the field can hold; it must appear digit for digit, without
  // rounding through a floating-point number.
  bare.port = 18446744073709551615u;
  bare.exclude = std::vector<std::string>{};
  // The byte ff gives one U+FFFD and ed a0 80 gives three, so four are expected, followed by the
  // valid c3 a9 unchanged.
  bare.cover_image = "a\xff\xed\xa0\x80\xc3\xa9";  // cleaned as ToToml cleans it
  auto empty = ToJSON(bare);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty,
            R"({"name":"","description":"","library":"","python":"","app_file":"src\\a \"b\"\n",)"
            R"("requirements_file":"","port":18446744073709551615,"cover_image":"a)"
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9" R"(","exclude":[]})");

  // An absent list becomes null, where the empty list above became []. The key itself is written
  // in both cases.
  Manifest absent = bare;
  absent.exclude.reset();
  auto null_exclude = ToJSON(absent);
  ASSERT_TRUE(null_exclude.has_value());
  EXPECT_TRUE(null_exclude->ends_with(R"(,"exclude":null})")) << *null_exclude;
}

constexpr std::string_view kHead =
    "name = \"n\"\ndescription = \"d\"\nlibrary = \"marimo\"\npython = \"3.12\"\n"
    "app_file = \"main.py\"\nrequirements_file = \"req.txt\"\ncover_image = \"c.png\"\n";

TEST(Manifest, LoadManifestReadsBothForms) {
  struct Case {
    std::string name;
    std::string extra;
    std::uint64_t port;
    std::optional<std::vector<std::string>> exclude;
  };
  // The port may be an integer or a string of decimal digits. The largest one is given as a string
  // because TOML integers are signed 64-bit and could not hold it. Unknown keys are ignored, and
  // the "name = 5" inside [extra] must neither replace the top-level name nor fail for its type.
  const Case cases[] = {
      {"integer port", "port = 8000\n", 8000, std::nullopt},
      {"string port", "port = \"8050\"\n", 8050, std::nullopt},
      {"string port with leading zeros", "port = \"007\"\n", 7, std::nullopt},
      {"largest string port", "port = \"18446744073709551615\"\n", 18446744073709551615u,
       std::nullopt},
      {"no port", "", 0, std::nullopt},
      {"string port and exclusions", "port = \"1\"\nexclude = [\"a\", 'b']\n", 1,
       std::vector<std::string>{"a", "b"}},
      {"unknown keys and tables",
       "port = 80\nowner = 3\nexclude = []\n[extra]\nname = 5\n[[more]]\nx = true\n", 80,
       std::vector<std::string>{}},
      {"unknown keys in the old form", "port = \"80\"\nowner = 3\n", 80, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto loaded = LoadText(dir, std::string(kHead) + c.extra);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    Manifest want{"n", "d", "marimo", "3.12", "main.py", "req.txt", c.port, "c.png", c.exclude};
    EXPECT_EQ(*loaded, want);
  }
}

// Missing keys are no error: the other fields keep the values of a default Manifest, with port 0
// and no exclusion list.
TEST(Manifest, LoadManifestMissingKeysStayEmpty) {
  TempDir dir;
  auto loaded = LoadText(dir, "library = \"quorvane\"\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  Manifest want;
  want.library = "quorvane";
  EXPECT_EQ(*loaded, want);
}

TEST(Manifest, LoadManifestFailures) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {"letters", "port = \"80a\"\n", "parsing port \"80a\": invalid syntax"},
      {"sign", "port = \"+80\"\n", "parsing port \"+80\": invalid syntax"},
      {"minus", "port = \"-1\"\n", "parsing port \"-1\": invalid syntax"},
      {"spaces", "port = \" 80\"\n", "parsing port \" 80\": invalid syntax"},
      {"empty", "port = \"\"\n", "parsing port \"\": invalid syntax"},
      {"hex", "port = \"0x50\"\n", "parsing port \"0x50\": invalid syntax"},
      {"too large", "port = \"18446744073709551616\"\n",
       "parsing port \"18446744073709551616\": value out of range"},
      // Errors of the second decoding: its port must be a string.
      {"negative port", "port = -1\n", "toml: line 8 (key \"port\")"},
      {"float port", "port = 80.0\n", "toml: line 8 (key \"port\")"},
      {"mixed list", "port = \"80\"\nexclude = [\"a\", 2]\n", "toml: line 9 (key \"exclude\")"},
      {"exclude not a list", "exclude = \"venv\"\n", "toml: line 8 (key \"exclude\")"},
      {"exclude of numbers", "exclude = [1]\n", "toml: line 8 (key \"exclude\")"},
      {"syntax", "port = \n", "toml: line 8"},
      {"duplicate key", "name = \"again\"\n", "toml: line 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto loaded = LoadText(dir, std::string(kHead) + c.text);
    ASSERT_FALSE(loaded.has_value());
    // Compares only as many characters as the expected text has, which leaves the wording after
    // the line and key open.
    EXPECT_EQ(loaded.error().Message().substr(0, c.error.size()), c.error)
        << loaded.error().Message();
  }
}

TEST(Manifest, LoadManifestOfAStringFieldOfAnotherType) {
  TempDir dir;
  auto loaded = LoadText(dir, "port = 80\nname = 5\n");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(),
            "toml: line 2 (key \"name\"): cannot decode TOML integer into a field of type string");
}

TEST(Manifest, LoadManifestOfAMissingFile) {
  TempDir dir;
  auto missing = LoadManifest(dir / "quorvane.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open " + Utf8FromPath(dir / "quorvane.toml") + ": No such file or directory");
}

TEST(Manifest, LoadManifestUpToTheBound) {
  const std::string head = "library = \"quorvane\"\n#";
  // The bound is inclusive: a file of exactly kMaxManifestSize bytes loads, and one byte more
  // fails.
  for (std::size_t size : {kMaxManifestSize, kMaxManifestSize + 1}) {
    SCOPED_TRACE(size);
    TempDir dir;
    // Pads a TOML comment with x so that the text stays valid at any length. Taking off the head
    // and the final newline makes the file exactly `size` bytes: for 1048576 that is 22 + 1048553
    // + 1.
    auto loaded = LoadText(dir, head + std::string(size - head.size() - 1, 'x') + "\n");
    if (size <= kMaxManifestSize) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
      EXPECT_EQ(loaded->library, "quorvane");
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().Message(),
                "read " + Utf8FromPath(dir / "quorvane.toml") + ": larger than 1048576 bytes");
    }
  }
}

TEST(Manifest, LoadManifestOfAFolder) {
  TempDir dir;
  dir.Mkdir("quorvane.toml");
  auto folder = LoadManifest(dir / "quorvane.toml");
  ASSERT_FALSE(folder.has_value());
  // A folder fails with "read", whereas a missing file fails with "open".
  EXPECT_EQ(folder.error().Message(), "read " + Utf8FromPath(dir / "quorvane.toml") + ": Is a directory");
}

TEST(Manifest, ToManifestCopiesEveryOtherField) {
  // The old form differs in its port, which is the string "8050" and must come out as the number.
  // The backslash in the app file's path is copied as it is, not turned into a slash.
  DeprecatedManifest old{"n", "d", "plotly", "3.10", "a\\b.py", "r.txt", "8050", "c.jpg",
                         std::vector<std::string>{"x"}};
  auto converted = ToManifest(old);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(*converted, (Manifest{"n", "d", "plotly", "3.10", "a\\b.py", "r.txt", 8050, "c.jpg",
                                  std::vector<std::string>{"x"}}));
}

// ValidateApp must write exactly this text, final newline included, when the definition is
// missing.
constexpr std::string_view kExplanation =
    "Your app file must have an app definition called 'appdef'\n"
    "You can solve this by assigning your app definition to this name, for example:\n"
    "\n"
    "@app\n"
    "class MyApp:\n"
    "    my_field: str\n"
    "\n"
    "appdef = MyApp\n";

TEST(Manifest, ValidateApp) {
  struct Case {
    std::string name;
    std::string library;
    std::optional<std::string> app_file;  // nullopt: the file does not exist
    bool ok;
  };
  // The check looks at text and does not parse Python: an assignment inside a comment passes,
  // while a missing space before the equals sign or another letter case fails. For libraries other
  // than quorvane the content does not matter, and the file need not even exist.
  const Case cases[] = {
      {"assignment", "quorvane", "x = 1\nappdef = MyApp\n", true},
      {"only in a comment", "quorvane", "# appdef = later\n", true},
      {"class named appdef", "quorvane", "@app\nclass appdef:\n  pass\n", true},
      {"no space before equals", "quorvane", "appdef= MyApp\n", false},
      {"other case", "quorvane", "AppDef = MyApp\n", false},
      {"empty file", "quorvane", "", false},
      {"other library, no file", "streamlit", std::nullopt, true},
      {"other library, no definition", "plotly", "print(1)\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.app_file) dir.Write("src/app.py", *c.app_file);
    Manifest m = Sample();
    m.library = c.library;
    m.app_file = "src/app.py";
    std::ostringstream out;
    // The app file's path is relative to the folder passed last, so the test does not depend on
    // the working directory.
    auto valid = ValidateApp(m, out, dir.path());
    // A missing definition is an answer, not an error: the result holds false and the explanation
    // goes to `out`. Errors are kept for files that cannot be read, as in the next two tests.
    ASSERT_TRUE(valid.has_value()) << valid.error().Message();
    EXPECT_EQ(*valid, c.ok);
    EXPECT_EQ(out.str(), c.ok ? "" : kExplanation);
  }
}

TEST(Manifest, ValidateAppOfAnUnreadableMainFile) {
  TempDir dir;
  Manifest m = Sample();
  m.library = "quorvane";
  m.app_file = "missing.py";
  std::ostringstream out;
  auto valid = ValidateApp(m, out, dir.path());
  ASSERT_FALSE(valid.has_value());
  EXPECT_NE(valid.error().Message().find("missing.py: No such file or directory"),
            std::string::npos);
  // Advice about the definition would mislead when the file was not read, so nothing may be
  // printed.
  EXPECT_EQ(out.str(), "");
}

TEST(Manifest, ValidateAppOfAMainFilePastTheBound) {
  TempDir dir;
  // The definition stands in the first line, and the filler brings the file to 15 bytes over the
  // bound. Reading just the beginning would find the definition and pass, so this shows that an
  // oversized file is refused as a whole.
  dir.Write("app.py", "appdef = MyApp\n" + std::string(kMaxAppFileSize, '#'));
  Manifest m = Sample();
  m.library = "quorvane";
  m.app_file = "app.py";
  std::ostringstream out;
  auto valid = ValidateApp(m, out, dir.path());
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().Message(),
            "read " + Utf8FromPath(dir / "app.py") + ": larger than 16777216 bytes");
}

}  // namespace
}  // namespace qv::project
