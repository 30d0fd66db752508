// The reader and the app process run both ways, a process of their own and a fork of a warm
// interpreter, against the same table: what the run sees of its process must not differ.
#include "appdev/warm_interpreter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "appdev/python_setup.h"
#include "support/temp_dir.h"

namespace qv::appdev {
namespace {

using qv::testing::TempDir;
using qv::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// MakeExecutor turns the value into an executor, and PackageRun takes it as its parameter, so each
// of that suite's tests runs once per way.
enum class Way { kOwnProcess, kWarm };

// A failed read ends the loop just as the zero-byte read at the end of the stream does, so the
// caller gets what arrived until then and no error. Appending by count keeps zero bytes in the
// output.
std::string ReadAll(ByteStream& stream) {
  std::string text;
  char buffer[4096];
  while (auto n = stream.Read(buffer, sizeof buffer, {})) {
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

// A file that does not exist yet reads as empty text. The stop test relies on this when it polls
// for its process ID file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<CommandExecutor> MakeExecutor(Way way) {
  if (way == Way::kWarm) return std::make_unique<WarmCommandExecutor>();
  return std::make_unique<ExecCommandExecutor>();
}

// Signal 0 delivers nothing and only checks that the process can be signalled. A process that has
// ended but has not been reaped by its parent still counts as existing.
bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0; }

// Both roles as the runner starts them, with the session's few environment entries.
struct Runs {
  // Declared first because `app` is built from it, and members are initialised in the order of
  // declaration. It is also destroyed last, so the folder outlives the executor.
  TempDir dir;
  std::string app = dir / "app.py";
  std::unique_ptr<CommandExecutor> executor;
  std::string python = QV_PYTHON;

  explicit Runs(Way way) : executor(MakeExecutor(way)) {}

  // Reader and App write to the same app.py, so a command must be run before the next one is made,
  // or it would load the later source.
  std::shared_ptr<Command> Reader(const std::string& source) {
    WriteFile(app, source);
    auto cmd = executor->Create(python, {"-m", "quorvane", "read", app, "MyApp"});
    SetPythonEnvironment(*cmd, "/usr/bin:/bin", QV_PYTHON_SOURCE_DIR);
    return cmd;
  }
  // The entries of `extra_env` have the form NAME=value and are set after the common Python
  // environment.
  std::shared_ptr<Command> App(const std::string& source, std::vector<std::string> extra_env = {}) {
    WriteFile(app, source);
    // Port 9 (discard) on loopback: nothing answers, so the app retries until it is stopped.
    auto cmd = executor->Create(
        python, {"-m", "quorvane", "run", "--graphql-url", "http://127.0.0.1:9/query",
                 "--graphql-ws-url", "ws://127.0.0.1:9/query", app, "MyApp", "0"});
    SetPythonEnvironment(*cmd, "/usr/bin:/bin", QV_PYTHON_SOURCE_DIR);
    for (const auto& entry : extra_env) {
      // Only the first '=' separates name and value: "QV_MARK=a b" gives QV_MARK and "a b", and a
      // value may itself contain further '=' characters.
      auto eq = entry.find('=');
      cmd->SetEnv(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return cmd;
  }
};

// What a finished run left behind. `ended` holds the text from Wait, such as "exit status 0" or
// "signal: killed", or "not ended" when Wait itself failed.
struct Ran {
  std::string out, err, ended;
};

// The pipes are taken before Start, both streams are drained to their end, and only then is the
// process waited for, so no output is lost.
Ran StartAndWait(const std::shared_ptr<Command>& cmd) {
  auto out = cmd->StdoutPipe();
  auto err = cmd->StderrPipe();
  EXPECT_TRUE(out && err);
  EXPECT_TRUE(cmd->Start());
  Ran ran;
  // Standard error needs a thread of its own: were the streams read one after the other, an app
  // that filled the second pipe would block and the first would not reach its end.
  std::thread err_reader([&] { ran.err = ReadAll(**err); });
  ran.out = ReadAll(**out);
  err_reader.join();
  ran.ended = cmd->Wait({}).value_or("not ended");
  return ran;
}

class PackageRun : public ::testing::TestWithParam<Way> {};

// The lambda gives the instances readable names, ending in Warm or OwnProcess, in place of an
// index.
INSTANTIATE_TEST_SUITE_P(BothWays, PackageRun, ::testing::Values(Way::kOwnProcess, Way::kWarm),
                         [](const auto& info) {
                           return info.param == Way::kWarm ? "Warm" : "OwnProcess";
                         });

// Each case is an app module that prints what it sees of its process. Most end themselves with
// os._exit during import, so the app does not get as far as connecting to the engine address.
TEST_P(PackageRun, TheAppSeesWhatAProcessOfItsOwnWould) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string name;
    std::string module;  // runs at import, in the app process
    std::string out;     // standard output, exactly
    std::string err;     // a part of standard error
    std::string ended;
  };
  const std::string python_path = QV_PYTHON_SOURCE_DIR;
  // LC_CTYPE is left out of the environment case because CPython may set it itself when it starts
  // in the C locale. In the streams case descriptor 3 is the one os.listdir opens to read the
  // folder, so a list of 0 to 3 means that nothing else leaked into the app, and the empty text
  // read from standard input means that it is at its end.
  const std::vector<Case> cases = {
      {"arguments",
       "print(json.dumps(sys.argv[1:]))\nprint(sys.argv[0].endswith('/quorvane/__main__.py'))\n"
       "os._exit(0)\n",
       "[\"run\", \"--graphql-url\", \"http://127.0.0.1:9/query\", \"--graphql-ws-url\", "
       "\"ws://127.0.0.1:9/query\", \"<APP>\", \"MyApp\", \"0\"]\nTrue\n",
       "", "exit status 0"},
      {"environment",
       "env = {k: v for k, v in os.environ.items() if k != 'LC_CTYPE'}\n"
       "print(json.dumps(env, sort_keys=True))\nos._exit(0)\n",
       "{\"PATH\": \"/usr/bin:/bin\", \"PYTHONPATH\": \"" + python_path +
           "\", \"PYTHONUNBUFFERED\": \"1\", \"QV_MARK\": \"a b\"}\n",
       "", "exit status 0"},
      {"working folder and module path",
       "print(os.getcwd())\nprint(sys.path[1] == os.getcwd())\n"
       "os._exit(0)\n",
       cwd + "\nTrue\n", "", "exit status 0"},
      {"argument list in the process list",
       "args = open('/proc/self/cmdline', 'rb').read().rstrip(b'\\0').split(b'\\0')\n"
       "print(json.dumps([a.decode() for a in args]))\nos._exit(0)\n",
       "[\"<PYTHON>\", \"-m\", \"quorvane\", \"run\", \"--graphql-url\", "
       "\"http://127.0.0.1:9/query\", "
       "\"--graphql-ws-url\", \"ws://127.0.0.1:9/query\", \"<APP>\", \"MyApp\", \"0\"]\n",
       "", "exit status 0"},
      {"standard streams",
       "print('to out')\nprint('to err', file=sys.stderr)\nprint(repr(sys.stdin.read()))\n"
       "print(sorted(os.listdir('/proc/self/fd')))\nos._exit(0)\n",
       "to out\n''\n['0', '1', '2', '3']\n", "to err", "exit status 0"},
      {"process group and signals",
       "import signal\nprint(os.getpgid(0) == os.getpid())\n"
       "print(signal.getsignal(signal.SIGCHLD) == signal.SIG_DFL,\n"
       "      signal.getsignal(signal.SIGTERM).__name__,\n"
       "      signal.pthread_sigmask(signal.SIG_BLOCK, []))\nos._exit(0)\n",
       "True\nTrue _stop set()\n", "", "exit status 0"},
      {"exit status", "print('bye')\nos._exit(7)\n", "bye\n", "", "exit status 7"},
      {"killed by a signal", "import signal\nos.kill(os.getpid(), signal.SIGKILL)\n", "", "",
       "signal: killed"},
      {"exit handlers run at the end",
       "import atexit\natexit.register(lambda: print('atexit ran'))\nraise RuntimeError('boom')\n",
       "atexit ran\n", "boom", "exit status 1"},
  };
  // Set in the test's own process. The environment case compares the whole environment, so this
  // entry would show up there if it were passed on.
  ASSERT_EQ(setenv("QV_INHERITED_MARK", "never seen by the app", 1), 0);
  // One executor serves the whole table, so in the warm way a later case may be forked from an
  // interpreter that has already served earlier ones.
  Runs runs(GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = StartAndWait(runs.App("import json, os, sys\n" + c.module, {"QV_MARK=a b"}));
    std::string expected = c.out;
    // The app's path is known only now, because its folder has a random name, so the table holds
    // placeholders. Only the first occurrence of each is replaced, which is enough as no expected
    // text has the same one twice.
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"<APP>", runs.app}, {"<PYTHON>", QV_PYTHON}}) {
      if (auto at = expected.find(from); at != std::string::npos)
        expected.replace(at, from.size(), to);
    }
    EXPECT_EQ(ran.out, expected);
    // An empty expected part matches any text, so cases that leave `err` empty do not check
    // standard error.
    EXPECT_THAT(ran.err, HasSubstr(c.err));
    EXPECT_EQ(ran.ended, c.ended);
  }
}

// Module state must start afresh in each run. The app raises one counter in its own helper module
// and one on the quorvane package, then appends both to a file. A fresh process writes "11 ";
// state left over from the first run would make the second write a 2.
TEST_P(PackageRun, NothingOfOneRunReachesTheNext) {
  Runs runs(GetParam());
  WriteFile(runs.dir / "helper.py", "count = 0\n");
  const std::string marker = runs.dir / "marker";
  const std::string module =
      "import helper, quorvane\nhelper.count += 1\n"
      "quorvane.seen = getattr(quorvane, 'seen', 0) + 1\n"
      "with open(" +
      ("'" + marker + "'") +
      ", 'a') as f:\n"
      "    f.write(f'{helper.count}{quorvane.seen} ')\n"
      "from quorvane import app\n@app\nclass MyApp:\n    x: float = 1\n";
  for (int i = 0; i < 3; ++i) {
    std::string out;
    ASSERT_TRUE(runs.Reader(module)->Output(out)) << out;
    EXPECT_THAT(out, HasSubstr("\"name\": \"x\""));
  }
  // Three reads, each with both counters at 1. Since the file is opened for appending, a module
  // imported twice within one read would show up here as well.
  EXPECT_EQ(ReadFile(marker), "11 11 11 ");
}

// The app leaves a child behind that sleeps for 30 s. The read must return without waiting for it,
// and the child must be gone soon afterwards.
TEST_P(PackageRun, AReadEndsWithItsProcessAndTakesItsGroupAlong) {
  Runs runs(GetParam());
  const std::string pid_file = runs.dir / "pid";
  // The forked child holds the reader's answer descriptor and would keep the stream open.
  auto reader = runs.Reader(
      "import os, time\npid = os.fork()\nif pid == 0:\n    time.sleep(30)\n    os._exit(0)\n"
      "open('" +
      pid_file +
      "', 'w').write(str(pid))\n"
      "from quorvane import app\n@app\nclass MyApp:\n    x: float = 1\n");
  std::string out;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader->Output(out)) << out;
  // The bound lies below the child's 30 s of sleep, so a read that waited for the child to close
  // the stream would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_THAT(out, HasSubstr("\"name\": \"x\""));
  pid_t left = std::stoi(ReadFile(pid_file));
  // Allows up to 200 × 10 ms = 2 s, since a killed orphan still counts as existing until its new
  // parent has reaped it.
  for (int i = 0; i < 200 && ProcessExists(left); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ProcessExists(left)) << "what the read started went with it";
}

// Output blocks, so it runs on a second thread while this one waits for the app to be under way
// and then asks for the stop. `out` and `read` belong to that thread until it is joined.
TEST_P(PackageRun, AStopEndsARunningReadAtOnce) {
  Runs runs(GetParam());
  const std::string pid_file = runs.dir / "pid";
  auto reader = runs.Reader("import os, time\nopen('" + pid_file +
                            "', 'w').write(str(os.getpid()))\ntime.sleep(60)\n");
  std::stop_source stop;
  std::string out;
  Status read;
  std::thread waiting([&] { read = reader->Output(out, stop.get_token()); });
  // The process ID file appears only once the app's code runs, so the stop meets a read in
  // progress and not one still starting. The wait is bounded at 1000 × 10 ms = 10 s.
  for (int i = 0; i < 1000 && ReadFile(pid_file).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t pid = std::stoi(ReadFile(pid_file));
  auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  waiting.join();
  // Far below the 60 s the app would sleep, so only the stop can explain a return in this time.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "signal: killed");
  // Checked without a grace period: by the time Output returns, the process must have been reaped
  // and not merely killed.
  EXPECT_FALSE(ProcessExists(pid));
}

TEST_P(PackageRun, TerminateAsksTheAppToStopAndKillEndsItOnce) {
  Runs runs(GetParam());
  const std::string module = "from quorvane import app\n@app\nclass MyApp:\n    x: float = 1\n";
  {
    auto app = runs.App(module);
    auto err = app->StderrPipe();
    ASSERT_TRUE(err);
    ASSERT_TRUE(app->Start());
    char buffer[256];
    // Blocks until the app first writes to standard error. These bytes are dropped; the message
    // about stopping comes after Terminate and is found by ReadAll below.
    ASSERT_TRUE((*err)->Read(buffer, sizeof buffer, {}));  // it has started serving
    app->Terminate(std::chrono::seconds(10));
    EXPECT_THAT(ReadAll(**err), HasSubstr("quorvane: stopped"));
    EXPECT_EQ(app->Wait({}), "exit status 0") << "the app's own handler ends it";
  }
  {
    auto app = runs.App(module);
    ASSERT_TRUE(app->Start());
    ASSERT_TRUE(app->Kill());
    EXPECT_EQ(app->Wait({}), "signal: killed");
    // Wait has already collected the end of the process, so a second Kill has nothing left to
    // signal and must report that.
    auto again = app->Kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "os: process already finished");
  }
  auto never = runs.App(module);
  EXPECT_FALSE(never->Kill()) << "never started";
}

// The parent of a run: the warm interpreter, or the test itself for a process of its own.
pid_t ParentOfRun(Runs& runs, std::vector<std::string> env = {}) {
  // The app prints its parent's process ID and leaves at once. `env` matters to the warm way,
  // where a different environment calls for a different interpreter.
  auto ran = StartAndWait(runs.App("import os\nprint(os.getppid())\nos._exit(0)\n", env));
  EXPECT_EQ(ran.ended, "exit status 0") << ran.err;
  // Without output the result is 0, which is no process's ID, instead of an exception from
  // std::stol.
  return static_cast<pid_t>(std::stol(ran.out.empty() ? "0" : ran.out));
}

// Interpreters are told apart by their process IDs: the same parent twice means that one was kept,
// a new parent that it was replaced, and the test's own ID that no warm interpreter was used.
TEST(WarmPool, ReplacesTheInterpreterWhenItDiesOrTheEnvironmentChanges) {
  Runs runs(Way::kWarm);
  pid_t first = ParentOfRun(runs);
  ASSERT_NE(first, getpid()) << "forked from a warm interpreter";
  EXPECT_EQ(ParentOfRun(runs), first) << "kept between runs";

  ASSERT_EQ(kill(first, SIGKILL), 0);
  // Gives the killed interpreter time to go, so that the next run finds it dead and does not race
  // with its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pid_t second = ParentOfRun(runs);
  EXPECT_NE(second, first);
  EXPECT_NE(second, getpid());

  pid_t other_env = ParentOfRun(runs, {"QV_MARK=1"});
  EXPECT_NE(other_env, second);
  EXPECT_NE(other_env, getpid());
  EXPECT_EQ(ParentOfRun(runs, {"QV_MARK=1"}), other_env);

  // Another file at the interpreter's path (a virtual environment made anew, say).
  runs.python = runs.dir / "python";
  // Because of `exec` the shell turns into Python under the same process ID, so the parent seen by
  // the app is still the interpreter that was started.
  WriteFile(runs.python, "#!/bin/sh\nexec " QV_PYTHON " \"$@\"\n");
  chmod(runs.python.c_str(), 0755);
  pid_t script = ParentOfRun(runs);
  EXPECT_EQ(ParentOfRun(runs), script);
  // The new script has the same path and text, so only the file itself differs. Moving the old one
  // aside keeps its inode in use, which the new file therefore cannot be given.
  std::filesystem::rename(runs.python, runs.dir / "old-python");
  WriteFile(runs.python, "#!/bin/sh\nexec " QV_PYTHON " \"$@\"\n");
  chmod(runs.python.c_str(), 0755);
  pid_t renewed = ParentOfRun(runs);
  EXPECT_NE(renewed, script);
  EXPECT_NE(renewed, getpid());
}

// An interpreter whose warm mode is a stand-in: `warm` is the Python code it runs instead,
// with the control socket on descriptor 3.
std::string InterpreterWithWarmMode(const TempDir& dir, const std::string& warm) {
  // The script looks at its second argument, which is quorvane.warm in `-m quorvane.warm`. Other
  // calls go to the real interpreter unchanged, so a normal run still works beside a broken warm
  // mode.
  std::string script = dir / "python";
  WriteFile(dir / "warm_stand_in.py", warm);
  WriteFile(script,
            std::string("#!/bin/sh\nif [ \"$2\" = quorvane.warm ]; then exec " QV_PYTHON " ") +
                (dir / "warm_stand_in.py").string() + "; fi\nexec " QV_PYTHON " \"$@\"\n");
  chmod(script.c_str(), 0755);
  return script;
}

TEST(WarmCommand, RunsAsAProcessOfItsOwnWhenTheWarmInterpreterFails) {
  // Takes the request from the control socket together with up to three descriptors. The first of
  // these is the job's own socket, on which the answer is sent.
  const std::string answer_first =
      "import socket, time\ns = socket.socket(fileno=3)\n"
      "msg, fds, _, _ = socket.recv_fds(s, 70000, 3)\njob = socket.socket(fileno=fds[0])\n";
  struct Case {
    std::string name, warm;
  };
  const std::vector<Case> cases = {
      {"cannot start", "import sys\nsys.exit(1)\n"},
      {"refuses", answer_first + "job.send(b'E no')\ntime.sleep(5)\n"},
      {"a process ID that is not a number", answer_first + "job.send(b'P 12x')\ntime.sleep(5)\n"},
      {"an answer beyond the bound", answer_first + "job.send(b'P 1' * 10000)\ntime.sleep(5)\n"},
      {"ends without an answer", answer_first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs(Way::kWarm);
    runs.python = InterpreterWithWarmMode(runs.dir, c.warm);
    EXPECT_EQ(ParentOfRun(runs), getpid()) << "started by the test itself";
    std::string out;
    EXPECT_TRUE(runs.Reader("from quorvane import app\n@app\nclass MyApp:\n    x: float = 1\n")
                    ->Output(out))
        << out;
    EXPECT_THAT(out, HasSubstr("\"name\": \"x\""));
    EXPECT_THAT(out, Not(HasSubstr("Warning")));
  }
}

// A fork copies only the calling thread, and a lock held by another thread would stay locked in
// the child. With such a thread running, the app must therefore be started as a process of its
// own.
TEST(WarmCommand, AnInterpreterWithAThreadRunningDoesNotFork) {
  // The real warm mode, after the stand-in has started a thread (as a start-up hook could).
  struct Case {
    std::string name, before;
    bool forked;
  };
  const std::vector<Case> cases = {
      {"no thread", "", true},
      {"a thread that runs",
       "threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n", false},
      {"a thread that has ended",
       "t = threading.Thread(target=time.sleep, args=(0,))\nt.start()\nt.join()\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs(Way::kWarm);
    runs.python =
        InterpreterWithWarmMode(runs.dir, "import threading, time\n" + c.before +
                                              "from quorvane import warm\nwarm.main('run')\n");
    pid_t parent = ParentOfRun(runs);
    // ParentOfRun gives 0 when the app printed nothing, and 0 would pass for a warm parent in the
    // comparison below.
    EXPECT_NE(parent, 0);
    EXPECT_EQ(parent != getpid(), c.forked);
  }
}

}  // namespace
}  // namespace qv::appdev
