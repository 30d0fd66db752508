// Choosing the interpreter and offering the bundled package, over real files and processes.
#include "appdev/python_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using qv::testing::TempDir;
using qv::testing::WriteFile;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A file that can't be opened reads as an empty string, so a caller can't tell a missing file from
// an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so callers can name nested paths such as "venv/bin/python".
// The mode is set once the file exists, since a newly written file has no execute bit and couldn't
// be run as an interpreter.
void WriteScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// The returned function owns its map, so it may outlive the argument. A key that isn't in the map
// gives nullopt rather than an empty string, which keeps "unset" apart from "set to nothing".
Getenv Environment(std::map<std::string, std::string> entries) {
  return [entries = std::move(entries)](const std::string& key) -> std::optional<std::string> {
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DefaultPythonInterpreter, VirtualEnvironmentThenPythonThenPython3) {
  TempDir dir;
  const std::string venv = dir / "venv", both = dir / "both", only3 = dir / "only3",
                    none = dir / "none";
  WriteScript(venv + "/bin/python", "");
  WriteScript(both + "/python", "");
  WriteScript(both + "/python3", "");
  WriteScript(only3 + "/python3", "");
  std::filesystem::create_directories(none);
  WriteFile(none + "/python", "");  // not executable: not a candidate

  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // A virtual environment yields the full path of its interpreter, while a hit on PATH yields only
  // the bare name. In the second row "gone" holds no bin/python, so the search moves on to PATH,
  // where "python" is preferred over the "python3" beside it. The last two rows find nothing and
  // still get "python3".
  const Case cases[] = {
      {{{"VIRTUAL_ENV", venv}, {"PATH", both}}, venv + "/bin/python"},
      {{{"VIRTUAL_ENV", dir / "gone"}, {"PATH", both}}, "python"},
      {{{"VIRTUAL_ENV", ""}, {"PATH", none + ":" + only3}}, "python3"},
      {{{"PATH", none}}, "python3"},
      {{}, "python3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultPythonInterpreter(Environment(c.env)), c.expected)
        << (c.env.contains("PATH") ? c.env.at("PATH") : "no PATH");
  }
}

TEST(ImportsPackage, OnlyAnInterpreterThatHasThePackage) {
  TempDir dir;
  ExecCommandExecutor executor;
  const std::string path = "/usr/bin:/bin";
  // The app process's environment is PATH alone, so a package found only through the caller's
  // PYTHONPATH does not count.
  ASSERT_EQ(setenv("PYTHONPATH", QV_PYTHON_SOURCE_DIR, 1), 0);
  // Holds only while QV_PYTHON itself has no quorvane package installed. An EXPECT rather than an
  // ASSERT lets a failure still reach the unsetenv below, so the variable doesn't leak into later
  // tests.
  EXPECT_FALSE(ImportsPackage(executor, QV_PYTHON, path));
  unsetenv("PYTHONPATH");

  const std::string with = dir / "with/python";
  // The assignment reaches only the interpreter that exec puts in the shell's place, and "$@"
  // hands over the arguments unchanged. To its caller the script is thus an interpreter with the
  // package installed.
  WriteScript(with, "PYTHONPATH=" QV_PYTHON_SOURCE_DIR " exec " QV_PYTHON " \"$@\"\n");
  EXPECT_TRUE(ImportsPackage(executor, with, path));

  // A package that prints while it loads is still recognised.
  const std::string noisy = dir / "noisy";
  std::filesystem::create_directories(noisy + "/quorvane");
  // A million characters on each stream is far more than a Linux pipe holds by default (64 KiB),
  // so a child whose output nobody drained would block before the import ended.
  WriteFile(noisy + "/quorvane/__init__.py",
            "import sys\nprint('x' * 1000000)\n"
            "print('y' * 1000000, file=sys.stderr)\n");
  WriteFile(noisy + "/quorvane/__main__.py", "");
  const std::string loud = dir / "loud/python";
  WriteScript(loud, "PYTHONPATH=" + noisy + " exec " QV_PYTHON " \"$@\"\n");
  EXPECT_TRUE(ImportsPackage(executor, loud, path));

  EXPECT_FALSE(ImportsPackage(executor, dir / "missing/python", path));
  const std::string stuck = dir / "stuck/python";
  // With exec, the sleep is the started process itself and not a child of the shell. It would last
  // ten minutes, so the 200 ms limit has to end the probe, and running out of time counts as not
  // having the package.
  WriteScript(stuck, "exec sleep 600\n");
  EXPECT_FALSE(ImportsPackage(executor, stuck, path, std::chrono::milliseconds(200)));
}

TEST(BundledPackageFiles, AreThePackageSourcesOfTheTree) {
  std::set<std::string> expected;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(QV_PYTHON_SOURCE_DIR "/quorvane")) {
    // Byte code under __pycache__ and other files are passed over, so running the package from the
    // source tree beforehand doesn't change the expected set.
    if (e.is_regular_file() && e.path().extension() == ".py") {
      expected.insert(
          std::filesystem::relative(e.path(), QV_PYTHON_SOURCE_DIR "/quorvane").string());
    }
  }
  std::set<std::string> bundled;
  for (const EmbeddedFile& file : BundledPackageFiles()) {
    bundled.insert(std::string(file.name));
    EXPECT_EQ(file.data, ReadFile(QV_PYTHON_SOURCE_DIR "/quorvane/" + std::string(file.name)))
        << file.name;
  }
  // Comparing whole sets catches a source missing from the bundle as well as a bundled file that
  // has left the tree.
  EXPECT_EQ(bundled, expected);
  // Two empty sets would also be equal; this rules that out, and "-m quorvane" needs this file to
  // run.
  EXPECT_TRUE(bundled.contains("__main__.py"));
}

TEST(ResolvePython, BundledCopyOnlyWhenTheInterpreterLacksThePackage) {
  TempDir dir;
  ExecCommandExecutor executor;
  const std::string cache = dir / "cache";

  PythonSetup bare = ResolvePython(
      QV_PYTHON,
      Environment({{"PATH", "/usr/bin:/bin"}, {"XDG_CACHE_HOME", cache}, {"HOME", dir / "home"}}),
      executor);
  EXPECT_EQ(bare.interpreter, QV_PYTHON);
  EXPECT_FALSE(bare.problem);
  // Both variables are set here, so the prefix shows that XDG_CACHE_HOME goes before HOME. What
  // follows the prefix is left open.
  ASSERT_THAT(bare.module_path, StartsWith(cache + "/quorvane/python/"));
  // The interpreter reads the example app through the copy, in the app process's environment.
  auto read = executor.Create(
      QV_PYTHON, {"-m", "quorvane", "read", QV_EXAMPLES_DIR "/counter/app.py", "MyApp"});
  // Once an entry is set, the child no longer inherits the test's environment, so these two
  // entries are what it gets.
  read->SetEnv("PATH", "/usr/bin:/bin");
  read->SetEnv("PYTHONPATH", bare.module_path);
  std::string answer;
  ASSERT_TRUE(read->Output(answer)) << answer;
  EXPECT_THAT(answer, HasSubstr("\"name\": \"MyApp\""));
  // It left the package's byte code in the copy, which stays trusted with it: the next start
  // compiles nothing.
  auto byte_code = [&] {
    std::set<std::string> names;
    for (const auto& e :
         std::filesystem::directory_iterator(bare.module_path + "/quorvane/__pycache__")) {
      names.insert(e.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> written = byte_code();
  // Python puts its version tag between the two parts, as in reader.cpython-312.pyc, so only the
  // ends of the name are matched.
  EXPECT_THAT(written, Contains(AllOf(StartsWith("reader."), EndsWith(".pyc"))));
  PythonSetup again = ResolvePython(
      QV_PYTHON,
      Environment({{"PATH", "/usr/bin:/bin"}, {"XDG_CACHE_HOME", cache}, {"HOME", dir / "home"}}),
      executor);
  EXPECT_EQ(again.module_path, bare.module_path);
  // The bundle holds only .py files, so a folder unpacked afresh would have lost these names.
  EXPECT_EQ(byte_code(), written) << "the copy was not unpacked again";

  // HOME is the fallback for the cache.
  PythonSetup home = ResolvePython(
      QV_PYTHON, Environment({{"PATH", "/usr/bin:/bin"}, {"HOME", dir / "home"}}), executor);
  EXPECT_THAT(home.module_path, StartsWith(dir / "home/.cache/quorvane/python/"));

  const std::string with = dir / "with/python";
  WriteScript(with, "PYTHONPATH=" QV_PYTHON_SOURCE_DIR " exec " QV_PYTHON " \"$@\"\n");
  PythonSetup installed = ResolvePython(
      with, Environment({{"PATH", "/usr/bin:/bin"}, {"XDG_CACHE_HOME", dir / "other"}}), executor);
  EXPECT_EQ(installed.module_path, "") << "an installed package wins";
  // The cache folder isn't even created when the interpreter brings its own package.
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));

  PythonSetup homeless =
      ResolvePython(QV_PYTHON, Environment({{"PATH", "/usr/bin:/bin"}}), executor);
  EXPECT_EQ(homeless.module_path, "");
  // Without a folder for the copy, the setup reports a problem beside an empty module path. The
  // ASSERT guards the dereference that follows.
  ASSERT_TRUE(homeless.problem);
  EXPECT_EQ(homeless.problem->Message(), "neither XDG_CACHE_HOME nor HOME names a folder");
}

// What the interpreter runs is the bundled package, whatever was planted in the cache: here a
// __main__.py of the same size as the real one.
TEST(ResolvePython, AFilePlantedInTheCacheNeverRuns) {
  TempDir dir;
  ExecCommandExecutor executor;
  auto env = Environment({{"PATH", "/usr/bin:/bin"}, {"XDG_CACHE_HOME", dir / "cache"}});
  PythonSetup first = ResolvePython(QV_PYTHON, env, executor);
  ASSERT_FALSE(first.problem) << first.problem->Message();
  const std::string main = first.module_path + "/quorvane/__main__.py";
  const std::size_t size = ReadFile(main).size();
  // Exits with status 0 straight after printing, so if it ran, Output would still succeed and only
  // the answer's text would give it away.
  std::string planted = "import os; os.write(1, b'planted'); os._exit(0)\n";
  ASSERT_LT(planted.size(), size);
  // The strict bound above makes this resize pad and never cut. The text is 48 bytes, so for a
  // 200-byte original 151 '#' bring it to 199 and the newline to 200. The padding forms a Python
  // comment line of its own.
  planted.resize(size - 1, '#');
  planted += '\n';
  // Gives the owner write permission whatever mode the file was unpacked with, so that the
  // overwrite takes effect.
  chmod(main.c_str(), 0644);
  WriteFile(main, planted);

  PythonSetup next = ResolvePython(QV_PYTHON, env, executor);
  ASSERT_FALSE(next.problem) << next.problem->Message();
  auto read = executor.Create(
      QV_PYTHON, {"-m", "quorvane", "read", QV_EXAMPLES_DIR "/counter/app.py", "MyApp"});
  // Uses the path from the second call, which need not equal the first one.
  SetPythonEnvironment(*read, "/usr/bin:/bin", next.module_path);
  std::string answer;
  ASSERT_TRUE(read->Output(answer)) << answer;
  EXPECT_THAT(answer, Not(HasSubstr("planted")));
  // The real answer is required too, since output that merely lacks the planted text could come
  // from a run that read nothing.
  EXPECT_THAT(answer, HasSubstr("\"name\": \"MyApp\""));
}

}  // namespace
}  // namespace qv::appdev
