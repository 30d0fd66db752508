// Where Windows finds the interpreter, the package cache and temporary folders, over real files.
#include <gtest/gtest.h>

#include <map>

#include "appdev/python_setup.h"
#include "common/utf16.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using qv::testing::TempDir;

// Checks, with real files and made-up environments, which interpreter, package cache folder and
// temporary folders are derived from environment variables. Environment turns a map into the
// lookup function that the code under test takes, so the cases do not depend on the variables of
// the test process. A key missing from the map gives nullopt, while a key mapped to an empty
// string gives that empty string. The map is moved into the closure and so outlives the call.
Getenv Environment(std::map<std::string, std::string> entries) {
  return [entries = std::move(entries)](const std::string& key) -> std::optional<std::string> {
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DefaultPythonInterpreterOnWindows, VirtualEnvironmentThenPythonThroughPathAndPathext) {
  TempDir dir;
  auto folder = [&dir](std::string_view name) { return Utf8FromPath(dir / name); };
  dir.Write("venv/Scripts/python.exe");
  dir.Write("exe/python.exe");
  dir.Write("cmd/python.cmd");
  dir.Write("plain/python");  // no extension: not a program here
  dir.Write("ünï/python.exe");

  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // Without PATHEXT the match ends in upper-case .EXE or .CMD although the file on disk is
  // lower-case; with PATHEXT set to .exe it ends in .exe. Empty PATH entries are passed over,
  // quotes around an entry are dropped, and when no folder matches the bare name python comes
  // back.
  const Case cases[] = {
      {{{"VIRTUAL_ENV", folder("venv")}, {"PATH", folder("exe")}},
       folder("venv") + "\\Scripts\\python.exe"},
      {{{"VIRTUAL_ENV", folder("gone")}, {"PATH", folder("exe")}}, folder("exe") + "\\python.EXE"},
      {{{"PATH", folder("plain") + ";;" + folder("exe")}}, folder("exe") + "\\python.EXE"},
      {{{"PATH", "\"" + folder("exe") + "\""}}, folder("exe") + "\\python.EXE"},
      {{{"PATH", folder("cmd")}}, folder("cmd") + "\\python.CMD"},
      {{{"PATH", folder("cmd") + ";" + folder("exe")}, {"PATHEXT", ".EXE"}},
       folder("exe") + "\\python.EXE"},
      {{{"PATH", folder("ünï")}, {"PATHEXT", ".exe"}}, folder("ünï") + "\\python.exe"},
      {{{"PATH", folder("plain")}}, "python"},
      {{}, "python"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultPythonInterpreter(Environment(c.env)), c.expected)
        << (c.env.contains("PATH") ? c.env.at("PATH") : "no PATH");
  }
}

TEST(PythonFoldersOnWindows, CacheUnderLocalAppDataAndPrivateCopiesUnderTmpOrTemp) {
  EXPECT_EQ(PackageCacheRoot(Environment({{"LOCALAPPDATA", "C:\\Users\\dev\\AppData\\Local"}})),
            "C:\\Users\\dev\\AppData\\Local\\quorvane");
  // A value that is empty, relative or without a drive is refused with an error rather than joined
  // to a relative path.
  for (const char* refused : {"", "AppData\\Local", "\\no-drive"}) {
    SCOPED_TRACE(refused);
    auto root = PackageCacheRoot(Environment({{"LOCALAPPDATA", refused}}));
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().Message(), "LOCALAPPDATA names no folder");
  }
  EXPECT_FALSE(PackageCacheRoot(Environment({})));

  EXPECT_EQ(TemporaryRoots(Environment({{"TMP", "C:\\t"}, {"TEMP", "D:\\e"}})),
            (std::vector<std::string>{"C:\\t", "D:\\e"}));
  // A relative TMP is dropped without hiding TEMP, and a share path counts as absolute.
  EXPECT_EQ(TemporaryRoots(Environment({{"TMP", "relative"}, {"TEMP", "\\\\server\\share"}})),
            (std::vector<std::string>{"\\\\server\\share"}));
  EXPECT_EQ(TemporaryRoots(Environment({})), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::appdev
