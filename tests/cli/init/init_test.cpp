/*
 * Runs init in-process on fresh folders, with registration replaced by a callback and Python by a
 * scripted program, and checks the status, the exact output and the files left behind. The fixture
 * makes each project folder the working directory, since the file names given to init are
 * relative. Run passes typed lines as standard input and returns what was printed, which the tests
 * compare with the shared welcome and success texts. Tests with several successful cases enter a
 * new folder for each, because an initialised folder is refused. Wizard keys need a real terminal,
 * so that test uses a pseudo-terminal and is left out on Windows.
 */
#include "cli/commands/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "cli/assets/assets.h"
#include "cli/init/scripted_python.h"
#include "cli/links.h"
#include "common/utf16.h"
#include "project/manifest.h"
#include "project/match.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include "cli/prompt/pty.h"
#endif

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

// Expected when the wizard asks something and also when all five options are given, but not when
// the description alone is missing.
const std::string kWelcome =
    "Hi there, welcome to Quorvane.\nWe're happy you're here!\n"
    "Let's get started by entering basic information about your app.\n";

// The app-123 in it is the ID that Deps() returns from registration, so the two must change
// together.
const std::string kSuccess =
    "\nThe app has been initialized!\nIf you need to edit some of the information you have just "
    "entered\ngo to quorvane.toml\n\nAPP ID:\napp-123\n\nThe APP ID is an access id to this "
    "app.\nIt exists in this project, but be sure to save it somewhere else in case you delete "
    "this folder and still want access.\n";

// Written to the main file for the quorvane library; the other libraries get an empty one. Its
// length is pinned at 208 bytes below, so an edit here needs a new count there.
const std::string kStarter =
    "\nfrom quorvane import action, app, slider\n\n\n@app\nclass MyApp:\n\tcount: float\n"
    "\tstep: float = slider(min_value=0, max_value=10)\n\n\t@action\n"
    "\tdef increment(self) -> None:\n\t\tself.count += self.step\n\n\nappdef = MyApp\n";

// A file that cannot be opened reads as empty, so a missing file and an empty one look alike here;
// Listing tells them apart.
std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void Write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The values are pasted in without escaping: a caller whose name or path holds a quote, a
// backslash or a tab passes its TOML spelling. The cover image and the exclude list are the same
// for each project init makes.
std::string Manifest(const std::string& name, const std::string& description,
                     const std::string& library, const std::string& python,
                     const std::string& app_file, const std::string& requirements, int port) {
  return "name = \"" + name + "\"\ndescription = \"" + description + "\"\nlibrary = \"" + library +
         "\"\npython = \"" + python + "\"\napp_file = \"" + app_file +
         "\"\nrequirements_file = \"" + requirements + "\"\nport = " + std::to_string(port) +
         "\ncover_image = \"app_cover.jpg\"\nexclude = [\"*venv\", \"venv*\", \".git\"]\n";
}

// With an empty library this leaves exactly one question, the choice of library, to the wizard.
InitOptions AllOptions(const std::string& library) {
  return {"My App", "Counts things", library, "main.py", "reqs.txt"};
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    bin_ = dir_.Mkdir("bin");
    // Only major and minor reach the manifest: 3.9.18 is expected there as "3.9".
    python_.Steps({"out:Python 3.9.18"});
    // Must be saved before EnterFreshFolder changes the working directory, or TearDown would
    // return to a folder about to be deleted.
    previous_ = fs::current_path();
    EnterFreshFolder("project");
  }
  void TearDown() override { fs::current_path(previous_); }

  /// Makes an empty project folder and works in it.
  void EnterFreshFolder(const std::string& name) {
    // An existing folder is taken as it is, with its files, so a test must use a new name for each
    // case that needs an empty one.
    fs::create_directories(root_ / name);
    fs::current_path(root_ / name);
  }

  struct Outcome {
    int status;
    std::string out;
  };

  // Also fails the test if anything reaches standard error: init's warnings and errors are
  // expected on standard output.
  Outcome Run(const InitOptions& options, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    Context ctx{in, out, err};
    // Every variable but PATH looks unset, which keeps the machine's own environment out of the
    // result. PATH is read from search_path_ at the call, so a test can change it before Run.
    ctx.getenv = [this](const std::string& key) -> std::optional<std::string> {
      if (key == "PATH") return search_path_;
      return std::nullopt;
    };
    int status = RunInit(options, ctx, Deps());
    EXPECT_EQ(err.str(), "");
    return {status, out.str()};
  }

  InitDeps Deps() {
    InitDeps deps;
    deps.create_app = [this](const project::Tool& tool) -> Result<platform::App> {
      // Recorded before the failure is decided, so registered_ counts attempts, including refused
      // ones.
      registered_.push_back(tool);
      if (registration_error_) return Fail(*registration_error_);
      return platform::App{.id = "app-123"};
    };
    return deps;
  }

  // The names directly in the working directory, files and folders alike, with dot files included.
  // Comparing the whole set also catches leftovers that init should not have made.
  static std::set<std::string> Listing() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  qv::testing::TempDir dir_;
  // Declared after dir_ because its initialiser uses that folder, and members are initialised in
  // order of declaration.
  testing::ScriptedPython python_{dir_.path()};
  std::string search_path_ = testing::ScriptedPython::Folder();
  fs::path root_;
  fs::path bin_;  // an empty PATH folder
  fs::path previous_;
  std::vector<project::Tool> registered_;
  std::optional<std::string> registration_error_;
};

TEST_F(InitTest, AllFiveOptionsForEachLibrary) {
  struct Case {
    std::string key;
    int port;
    std::string requirements;
    std::string main_file;
  };
  // The key is not always the package: plotly needs dash and gunicorn. The port is each library's
  // own default and goes into the manifest.
  const Case cases[] = {
      {"streamlit", 80, "streamlit\n", ""},
      {"plotly", 8050, "dash\ngunicorn\n", ""},
      {"marimo", 8000, "marimo\n", ""},
      {"quorvane", 7001, "quorvane\n", kStarter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EnterFreshFolder(c.key);
    // The fixture lives through all four cases, so without this the size check below would fail
    // from the second case on.
    registered_.clear();
    Outcome run = Run(AllOptions(c.key));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kWelcome + kSuccess);
    EXPECT_EQ(Listing(), (std::set<std::string>{".tool_id.txt", ".gitignore", "main.py", "reqs.txt",
                                                "app_cover.jpg", "quorvane.toml"}));
    EXPECT_EQ(Read(".tool_id.txt"), "app-123");
    // There is no line feed at the end, and none before the comment because the file was new.
    EXPECT_EQ(Read(".gitignore"), "# added by quorvane init\n.tool_id.txt");
    EXPECT_EQ(Read("main.py"), c.main_file);
    EXPECT_EQ(Read("reqs.txt"), c.requirements);
    EXPECT_EQ(Read("app_cover.jpg"), assets::PlaceholderCover());
    EXPECT_EQ(Read("quorvane.toml"),
              Manifest("My App", "Counts things", c.key, "3.9", "main.py", "reqs.txt", c.port));

    ASSERT_EQ(registered_.size(), 1u);
    const project::Tool& tool = registered_[0];
    EXPECT_EQ(tool.name, "My App");
    EXPECT_EQ(tool.description, "Counts things");
    EXPECT_EQ(tool.library.key, c.key);
    EXPECT_EQ(tool.python, "3.9");
    EXPECT_EQ(tool.app_file, "main.py");
    EXPECT_EQ(tool.requirements_file, "reqs.txt");
    EXPECT_EQ(tool.cover_image, "app_cover.jpg");
  }
  EXPECT_EQ(kStarter.size(), 208u);
}

TEST_F(InitTest, NewFilesAreReadableAndWritableByEveryoneBeforeTheMask) {
  // The mask belongs to the whole process. With it cleared, the bits show what init asked for;
  // under a usual mask of 022 a request for 0666 would show as 0644. It is put back before the
  // first ASSERT, so a failure cannot leave it cleared for later tests.
  mode_t old_mask = ::umask(0);
  Outcome run = Run(AllOptions("quorvane"));
  ::umask(old_mask);
  ASSERT_EQ(run.out, kWelcome + kSuccess);
  for (const char* name :
       {".tool_id.txt", ".gitignore", "main.py", "reqs.txt", "app_cover.jpg", "quorvane.toml"}) {
    struct stat status {};
    ASSERT_EQ(::stat(name, &status), 0);
    // The & 0777 strips the file type. 0666 means read and write for everyone and no execute bit.
    EXPECT_EQ(status.st_mode & 0777, 0666u) << name;
  }
}

TEST_F(InitTest, PlaceholderCoverIsA266SquarePngWithAlpha) {
  std::string_view png = assets::PlaceholderCover();
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 for the length, 4 for the type,
  // 13 of data and 4 for the checksum. The fixed offsets below, up to 25, lie within them.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG stores numbers with the high byte first. The casts keep a byte of 0x80 or more from being
  // sign-extended where char is signed. 266 is stored as 00 00 01 0A, or 256 + 10.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) |
           (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 266u);
  EXPECT_EQ(be32(20), 266u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // colour type: RGBA
  // The type and the constant checksum of the empty closing chunk, so nothing may follow the
  // image.
  EXPECT_TRUE(png.ends_with(std::string_view("IEND\xae\x42\x60\x82", 8)));
}

TEST_F(InitTest, OnlyTheDescriptionMissingSkipsTheWizardSilently) {
  InitOptions options = AllOptions("plotly");
  options.description = "";
  // Had the line been read, it would turn up as the description; the manifest below must have an
  // empty one.
  Outcome run = Run(options, "this line must not be read\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kSuccess);
  EXPECT_EQ(Read("quorvane.toml"),
            Manifest("My App", "", "plotly", "3.9", "main.py", "reqs.txt", 8050));
}

TEST_F(InitTest, WizardAsksEveryEmptyFieldInOrderWithChecksAndCleaning) {
  // The lines in turn: an empty name is refused and asked again, "My App" is taken, an empty
  // description is allowed, 2 picks the second library, main.txt is refused for its ending,
  // ./src/../main.py is cleaned to main.py, and the last empty line accepts requirements.txt.
  Outcome run = Run({}, "\nMy App\n\n2\nmain.txt\n./src/../main.py\n\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(run.out.starts_with(kWelcome)) << run.out;
  EXPECT_TRUE(run.out.ends_with(kSuccess)) << run.out;
  std::size_t at = 0;
  for (const char* expected :
       {"? Name your app: \n", "✗ Value is required\n", "? Name your app: My App\n",
        "? Provide a short description for your app: \n",
        "? Select which app library you are using: \n", "  Enter a number (1): Plotly-dash\n",
        "? Provide the path to your app: (app.py) main.txt\n", "✗ input must be a .py file\n",
        "? Provide the path to your app: (app.py) ./src/../main.py\n",
        "? Provide the path to your requirements file: (requirements.txt) requirements.txt\n"}) {
    // Each search starts at the previous hit, so a text that appears too early in the output
    // counts as missing.
    std::size_t found = run.out.find(expected, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << expected << run.out;
    at = found;
  }
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0].name, "My App");
  EXPECT_EQ(registered_[0].description, "");
  EXPECT_EQ(registered_[0].library.key, "plotly");
  EXPECT_EQ(registered_[0].app_file, "main.py");
  EXPECT_EQ(registered_[0].requirements_file, "requirements.txt");
  EXPECT_EQ(Read("requirements.txt"), "dash\ngunicorn\n");
  EXPECT_EQ(Read("quorvane.toml"),
            Manifest("My App", "", "plotly", "3.9", "main.py", "requirements.txt", 8050));
}

// The separator is the system's: "/" on Linux, a backslash on Windows, which the manifest
// doubles and reads back unchanged.
TEST_F(InitTest, WizardPathsAreCleanedWithTheSystemsSeparator) {
  const std::string separator(1, project::kPathSeparator);
  // init opens the files but makes no folders for them, so both must exist before it runs.
  fs::create_directory("src");
  fs::create_directory("deps");
  // Cleaning drops the "." in src/./main.py and joins the doubled slash in deps//r.txt.
  Outcome run = Run({}, "My App\n\n1\nsrc/./main.py\ndeps//r.txt\n");
  EXPECT_TRUE(run.out.ends_with(kSuccess)) << run.out;
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0].app_file, "src" + separator + "main.py");
  EXPECT_EQ(registered_[0].requirements_file, "deps" + separator + "r.txt");
  const std::string in_toml = separator == "\\" ? "\\\\" : separator;
  EXPECT_EQ(Read("quorvane.toml"),
            Manifest("My App", "", "streamlit", "3.9", "src" + in_toml + "main.py",
                     "deps" + in_toml + "r.txt", 80));
  auto manifest = project::LoadManifest("quorvane.toml");
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->app_file, "src" + separator + "main.py");
  EXPECT_EQ(Read(fs::path("deps") / "r.txt"), "streamlit\n");
  EXPECT_TRUE(fs::is_regular_file(fs::path("src") / "main.py"));
}

TEST_F(InitTest, WizardAsksOnlyWhatTheOptionsLeftOpen) {
  InitOptions options;
  options.name = "Given";
  options.app_library = "marimo";
  // Three questions remain for three lines: the description, the app file, where the empty line
  // takes the default app.py, and the requirements file.
  Outcome run = Run(options, "A description\n\nr.txt\n");
  EXPECT_EQ(run.out.find("Name your app:"), std::string::npos);
  EXPECT_EQ(run.out.find("Select which app library"), std::string::npos);
  EXPECT_NE(run.out.find("? Provide a short description for your app: A description\n"),
            std::string::npos);
  EXPECT_TRUE(run.out.ends_with(kSuccess)) << run.out;
  EXPECT_EQ(Read("quorvane.toml"),
            Manifest("Given", "A description", "marimo", "3.9", "app.py", "r.txt", 8000));
}

TEST_F(InitTest, NamesWithBlanksNonAsciiQuotesAndControlCharacters) {
  struct Case {
    std::string option;  // given as --name when not empty, else typed into the wizard
    std::string typed;
    std::string toml_name;
  };
  // Typed names keep their blanks and non-ASCII letters but lose control characters and whole
  // colour sequences, leaving "My App" in the second case. Names given as an option keep even a
  // tab, and the manifest escapes it, as it does quotes and backslashes.
  const Case cases[] = {
      {"", "  Café ☕ «app» \n", "  Café ☕ «app» "},
      {"", "My\x01 \x1b[31mApp\x1b[0m\x07\n", "My App"},
      {"say \"hi\" \\ now", "", "say \\\"hi\\\" \\\\ now"},
      {"tab\there", "", "tab\\there"},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml_name);
    EnterFreshFolder("names" + std::to_string(folder++));
    InitOptions options = AllOptions("streamlit");
    // An empty option makes the name the one question the wizard asks, which the typed line
    // answers.
    options.name = c.option;
    Outcome run = Run(options, c.typed);
    EXPECT_TRUE(run.out.ends_with(kSuccess)) << run.out;
    EXPECT_EQ(Read("quorvane.toml"), Manifest(c.toml_name, "Counts things", "streamlit", "3.9",
                                              "main.py", "reqs.txt", 80));
  }
}

TEST_F(InitTest, RefusedInAnInitialisedFolder) {
  // What counts is that the name is taken, not what is there: a folder blocks init as a file does.
  for (bool as_folder : {false, true}) {
    SCOPED_TRACE(as_folder ? "folder" : "file");
    EnterFreshFolder(as_folder ? "with-folder" : "with-file");
    if (as_folder) {
      fs::create_directory(".tool_id.txt");
    } else {
      Write(".tool_id.txt", "old-id");
    }
    Outcome run = Run(AllOptions("plotly"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "project is already initialized in this folder, please go to another folder and "
              "use this command.\n");
    EXPECT_EQ(Listing(), std::set<std::string>{".tool_id.txt"});
  }
  EXPECT_TRUE(registered_.empty());
}

TEST_F(InitTest, UnsupportedLibraryKey) {
  // Keys are matched with their case, so Streamlit is refused, and dash is a package name rather
  // than a key. Both fit in one folder because a refusal writes nothing.
  for (const char* key : {"Streamlit", "dash"}) {
    Outcome run = Run(AllOptions(key));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "\"" + std::string(key) +
                           "\" is not a valid app library. \nThe valid options are: streamlit, "
                           "plotly, marimo, and quorvane\n");
  }
  EXPECT_TRUE(registered_.empty());
  EXPECT_TRUE(Listing().empty());
}

TEST_F(InitTest, WithoutPythonTheVersionDefaultsTo311) {
  // The folder is empty, so the search for an interpreter finds none, whatever the machine has
  // installed.
  search_path_ = Utf8FromPath(bin_);
  Outcome run = Run(AllOptions("marimo"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "could not detect Python\nDefaulting to Python 3.11\n" + kWelcome + kSuccess);
  EXPECT_EQ(Read("quorvane.toml"),
            Manifest("My App", "Counts things", "marimo", "3.11", "main.py", "reqs.txt", 8000));
}

TEST_F(InitTest, PythonWithoutAVersionAlsoDefaults) {
  python_.Steps({"err:Python 2.7.18"});  // old interpreters wrote to stderr
  // Here an interpreter is found and run, but its standard output holds no version, hence a
  // different first line from the test above. The 2.7 on standard error is not used.
  Outcome run = Run(AllOptions("marimo"));
  EXPECT_EQ(run.out,
            "could not detect python version\nDefaulting to Python 3.11\n" + kWelcome + kSuccess);
}

TEST_F(InitTest, RegistrationFailureWritesNothing) {
  // Registration comes before any file is written, so a failure leaves the folder free for another
  // init.
  registration_error_ = "platform unreachable";
  Outcome run = Run(AllOptions("quorvane"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            kWelcome + "error creating app in the database.\n error: platform unreachable)");
  EXPECT_EQ(registered_.size(), 1u);
  EXPECT_TRUE(Listing().empty());
}

TEST_F(InitTest, InterruptedWizardRegistersAndWritesNothing) {
  // The input ends at the first question, which stops the wizard instead of asking for the
  // required name again.
  Outcome run = Run({}, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kWelcome + "? Name your app: \nend of input\n");
  EXPECT_TRUE(registered_.empty());
  EXPECT_TRUE(Listing().empty());
}

TEST_F(InitTest, ExistingFilesAreKeptExceptTheCover) {
  Write("main.py", "print(1)\n");
  Write("quorvane.toml", "old = true\n");
  Write(".gitignore", "venv/");
  // With no final line feed, each addition is given one in front: "numpy", then "\ndash\n", then
  // "\ngunicorn\n", which leaves an empty line between the two packages.
  Write("reqs.txt", "numpy");
  Write("app_cover.jpg", "not a picture");
  Outcome run = Run(AllOptions("plotly"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kWelcome + "Warning: main.py already exists - skipping\n" +
                         "Warning: quorvane.toml already exists - skipping\n" + kSuccess);
  EXPECT_EQ(Read("main.py"), "print(1)\n");
  EXPECT_EQ(Read("quorvane.toml"), "old = true\n");
  EXPECT_EQ(Read(".gitignore"), "venv/\n# added by quorvane init\n.tool_id.txt");
  // Both tests use the content before the first addition: numpy had no final line feed.
  EXPECT_EQ(Read("reqs.txt"), "numpy\ndash\n\ngunicorn\n");
  EXPECT_EQ(Read("app_cover.jpg"), assets::PlaceholderCover());
}

TEST_F(InitTest, RequirementsAlreadyMentionedAreNotAddedAgain) {
  struct Case {
    std::string key;
    std::string before;
    std::string after;
  };
  // A looser mention than the exact package is enough: streamlit-extras keeps streamlit from being
  // added, and dash==2.0 stands for dash, so only gunicorn is missing. Text without a final line
  // feed gets one before the addition, as after "gunicorn".
  const Case cases[] = {
      {"streamlit", "streamlit-extras\n", "streamlit-extras\n"},
      {"plotly", "dash==2.0\n", "dash==2.0\ngunicorn\n"},
      {"plotly", "gunicorn", "gunicorn\ndash\n"},
      {"marimo", "pandas\n", "pandas\nmarimo\n"},
      {"quorvane", "", "quorvane\n"},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + ": " + c.before);
    EnterFreshFolder("req" + std::to_string(folder++));
    Write("reqs.txt", c.before);
    Outcome run = Run(AllOptions(c.key));
    EXPECT_TRUE(run.out.ends_with(kSuccess)) << run.out;
    EXPECT_EQ(Read("reqs.txt"), c.after);
  }
}

TEST_F(InitTest, BootstrapFailuresStopTheSequenceAndKeepWhatWasWritten) {
  struct Case {
    std::string name;
    std::function<void(InitOptions&)> prepare;
    std::string failure;  // what follows the welcome lines, up to the system's reason
    std::string posix_reason;
    // All names in the folder afterwards, including a folder that prepare made.
    std::set<std::string> left;
  };
  // The files left show the order of writing: the app ID, .gitignore, the main file, then the
  // requirements. The cover and the manifest are missing in each case, so they come after the
  // steps that fail here.
  const Case cases[] = {
      {"main file in a missing folder",
       [](InitOptions& o) { o.app_file = "nodir/main.py"; },
       "error bootstrapping files.\n error: open nodir/main.py: ",
       "No such file or directory",
       {".tool_id.txt", ".gitignore"}},
      {"requirements file is a folder",
       [](InitOptions&) { fs::create_directory("reqs.txt"); },
       "error bootstrapping files.\n error: open reqs.txt: ",
       "Is a directory",
       {".tool_id.txt", ".gitignore", "main.py", "reqs.txt"}},
      {".gitignore is a folder",
       [](InitOptions&) { fs::create_directory(".gitignore"); },
       "Could not open '.gitignore'\nerror bootstrapping files.\n error: open .gitignore: ",
       "Is a directory",
       {".tool_id.txt", ".gitignore"}},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnterFreshFolder("fail" + std::to_string(folder++));
    InitOptions options = AllOptions("quorvane");
    // Runs after the new folder is entered, because it may create its obstacle in the working
    // directory.
    c.prepare(options);
    Outcome run = Run(options);
    EXPECT_EQ(run.status, 0);
#ifdef _WIN32
    // The reason is the Windows error's text, which Wine words otherwise than Windows.
    const std::string before = kWelcome + c.failure;
    // The extra 1 stands for the closing bracket: longer than that means some reason was given.
    EXPECT_TRUE(run.out.starts_with(before) && run.out.size() > before.size() + 1 &&
                run.out.ends_with(")"))
        << run.out;
#else
    EXPECT_EQ(run.out, kWelcome + c.failure + c.posix_reason + ")");
#endif
    EXPECT_EQ(Listing(), c.left);
    EXPECT_EQ(Read(".tool_id.txt"), "app-123");
    // The app ID file is written first, so a second init is refused.
    EXPECT_TRUE(Run(options).out.starts_with("project is already initialized"));
  }
}

TEST_F(InitTest, LinksInTheProjectAreReportedAndNeverWrittenThrough) {
  struct Case {
    std::string link;
    std::string warning;
  } cases[] = {
      {".gitignore", "Warning: .gitignore is a symbolic link - skipping\n"},
      {"reqs.txt", "Warning: reqs.txt is a symbolic link - skipping\n"},
      {"app_cover.jpg", "Warning: app_cover.jpg is a symbolic link - skipping\n"},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // The target lies outside the project folder, where a write through the link would do its
    // harm.
    const fs::path victim = root_ / ("victim" + std::to_string(folder));
    EnterFreshFolder("link" + std::to_string(folder++));
    Write(victim, "keep");
    // Creating links can be refused, on Windows for want of a privilege; the skip then ends the
    // whole test, the part on the dangling link included.
    if (!testing::CreateFileLink(victim, c.link)) GTEST_SKIP() << "no symbolic links here";
    Outcome run = Run(AllOptions("quorvane"));
    EXPECT_EQ(run.out, kWelcome + c.warning + kSuccess);
    EXPECT_EQ(Read(victim), "keep");
    EXPECT_EQ(Read(c.link), "keep") << "still the link";
    // The project is complete all the same.
    EXPECT_EQ(Read(".tool_id.txt"), "app-123");
    EXPECT_TRUE(fs::is_regular_file("quorvane.toml"));
  }

  // An app ID file that is a link, even one to nothing, is a project already: nothing is
  // registered and nothing is created where it points.
  EnterFreshFolder("dangling");
  // Following this link finds nothing, as if the name were free, so init has to notice the link
  // itself.
  ASSERT_TRUE(testing::CreateFileLink(root_ / "nowhere", ".tool_id.txt"));
  registered_.clear();
  EXPECT_TRUE(Run(AllOptions("quorvane")).out.starts_with("project is already initialized"));
  EXPECT_TRUE(registered_.empty());
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

// Keys on a pseudo-terminal; the console's keys are the console tests'.
#ifndef _WIN32
TEST_F(InitTest, WizardOnATerminal) {
  struct Case {
    std::string keys;
    std::string library;  // empty: the prompt was interrupted
  };
  // ESC [B is the down arrow and ESC [A the up arrow. From the first of four libraries, three
  // downs reach quorvane, while two ups wrap round the top to quorvane and then marimo. 0x03 is
  // Ctrl-C.
  const Case cases[] = {
      {"\x1b[B\x1b[B\x1b[B\r", "quorvane"},
      {"\x1b[A\x1b[A\r", "marimo"},
      {"\x1b[B\x03", ""},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    EnterFreshFolder("tty" + std::to_string(folder++));
    registered_.clear();
    testing::Pty pty;
    std::istringstream unused;
    std::ostringstream out, err;
    Context ctx{unused, out, err};
    ctx.stdin_is_terminal = true;
    ctx.getenv = [this](const std::string&) { return std::optional<std::string>(search_path_); };
    InitDeps deps = Deps();
    deps.terminal_fd = pty.slave();
    InitOptions options = AllOptions("");
    // RunInit blocks while it waits for keys, so it runs on another thread while this one types.
    // out belongs to that thread until get() returns.
    auto pending = std::async(std::launch::async, [&] { return RunInit(options, ctx, deps); });
    // Keys sent earlier would meet the terminal's normal line handling, where 0x03 raises a signal
    // and an arrow is held back until the line ends.
    ASSERT_TRUE(pty.WaitForRawMode());
    pty.Type(c.keys);
    EXPECT_EQ(pending.get(), 0);
    if (c.library.empty()) {
      EXPECT_TRUE(out.str().ends_with("interrupt\n")) << out.str();
      EXPECT_EQ(out.str().find("The app has been initialized"), std::string::npos);
      EXPECT_TRUE(registered_.empty());
      // The app ID file is absent too, so init can be run again in this folder.
      EXPECT_TRUE(Listing().empty());
      continue;
    }
    EXPECT_TRUE(out.str().ends_with(kSuccess)) << out.str();
    ASSERT_EQ(registered_.size(), 1u);
    EXPECT_EQ(registered_[0].library.key, c.library);
    EXPECT_EQ(Read("main.py"), c.library == "quorvane" ? kStarter : "");
  }
}
#endif

}  // namespace
}  // namespace qv::cli
