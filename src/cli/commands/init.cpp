#include "cli/commands/init.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <regex>

#include "cli/assets/assets.h"
#include "cli/prompt/paths.h"
#include "cli/prompt/prompt.h"
#include "cli/terminal_text.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "platform/clients.h"
#include "project/manifest.h"
#include "project/tool_id.h"

extern char** environ;

namespace qv::cli {

namespace {

constexpr std::string_view kDefaultPython = "3.11";
constexpr mode_t kNewFileMode = 0666;  // before the process's permission mask

}  // namespace

void RegisterInit(Command& parent, Context& ctx) {
  auto options = std::make_shared<InitOptions>();
  auto command = std::make_unique<Command>();
  command->use = "init [flags]";
  command->aliases = {"initialize"};
  command->short_help = "Initialize a quorvane project";
  command->long_help = "Helps the user bootstrap a python project as a quorvane project.";
  command->args_check = NoArgs;
  command->run = [options, &ctx](const std::vector<std::string>&) {
    InitDeps deps;
    deps.terminal_fd = STDIN_FILENO;
    deps.create_app = [&ctx](const project::Tool& tool) {
      return platform::CreateApp(tool, ctx.platform->GetClient());
    };
    return RunInit(*options, ctx, deps);
  };
  Command& added = parent.Add(std::move(command));
  CLI::App& app = *added.app;
  app.add_option("-n,--name", options->name, "Name of the app")->type_name("string");
  app.add_option("-d,--description", options->description, "Description of your app")
      ->type_name("string");
  app.add_option("-t,--app-library", options->app_library, "Library the app is made with")
      ->type_name("string");
  app.add_option("-f,--app-file", options->app_file, "Path to that main file of the project")
      ->type_name("string");
  app.add_option("-r,--requirements-file", options->requirements_file,
                 "Requirements file of the project")
      ->type_name("string");
}

// ---- Python version ---------------------------------------------------------------------

namespace {

/// The first executable regular file called `name` in the folders of `search_path`.
std::optional<std::string> FindProgram(const std::string& name,
                                       const std::optional<std::string>& search_path) {
  if (!search_path) return std::nullopt;
  std::string_view rest = *search_path;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    if (folder.empty()) folder = ".";  // an empty element is the working directory
    std::string candidate = folder + "/" + name;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

/// Runs `program` to its end and returns its standard output; standard error is discarded.
/// Fails when it cannot start or ends with a non-zero status.
Result<std::string> CaptureOutput(const std::string& program, std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions,
                                           STDERR_FILENO + 1);  // only 0-2 are the child's
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.Reset();  // the child's copy is the only writer left: its end is our end of file
  if (rc != 0) return Fail(Errorf("starting {}: {}", program, std::strerror(rc)));
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_end.Get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  read_end.Reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("{} ended with status {:#x}", program, status));
  }
  return output;
}

}  // namespace

Result<std::string> PythonVersionFromOutput(std::string_view output) {
  static const std::regex kPython(R"(Python [\d]+.[\d]+)");
  static const std::regex kVersion(R"([\d]+.[\d]+)");
  std::string text(output);
  if (!std::regex_search(text, kPython)) return Fail("could not detect python version");
  std::smatch version;
  std::regex_search(text, version, kVersion);
  return version.str();
}

Result<std::string> DetectPythonVersion(const std::optional<std::string>& search_path) {
  auto program = FindProgram("python", search_path);
  if (!program) {
    log::Debug("python not found", {{"path", search_path.value_or("")}});
    return Fail("could not detect Python");
  }
  auto output = CaptureOutput(*program, {"python", "-V"});
  if (!output) {
    log::Debug("python -V failed", {{"error", output.error().Message()}});
    return Fail("could not detect Python");
  }
  return PythonVersionFromOutput(*output);
}

// ---- The wizard ---------------------------------------------------------------------------

namespace {

struct SurveyAnswers {
  std::string name;
  std::string description;
  std::string library_name;
  std::string app_file;
  std::string requirements_file;
};

/// One question and the answer field it fills.
struct WizardQuestion {
  std::string field;  // "Name", "Description", "LibraryName", "AppFile", "RequirementsFile"
  std::string SurveyAnswers::*answer;
  std::optional<prompt::TextQuestion> text;
  std::optional<prompt::ChoiceQuestion> choice;
};

prompt::TextQuestion PathQuestion(std::string message, std::string default_answer,
                                  std::string extension) {
  prompt::TextQuestion q;
  q.message = std::move(message);
  q.default_answer = std::move(default_answer);
  q.validate = [extension](const std::string& a) { return prompt::CheckPath(a, extension); };
  q.suggest = [extension](const std::string& t) { return prompt::SuggestPaths(t, extension); };
  q.transform = [](const std::string& a) { return prompt::CleanPath(a); };
  return q;
}

/// One question per field that is still empty, in the wizard's order.
std::vector<WizardQuestion> BuildQuestions(const project::Tool& tool) {
  std::vector<WizardQuestion> questions;
  if (tool.name.empty()) {
    prompt::TextQuestion q;
    q.message = "Name your app:";
    q.validate = prompt::Required;
    questions.push_back({"Name", &SurveyAnswers::name, q, std::nullopt});
  }
  if (tool.description.empty()) {
    prompt::TextQuestion q;
    q.message = "Provide a short description for your app:";
    questions.push_back({"Description", &SurveyAnswers::description, q, std::nullopt});
  }
  if (tool.library.key.empty()) {
    prompt::ChoiceQuestion q;
    q.message = "Select which app library you are using:";
    for (const auto& library : project::Libraries()) q.options.push_back(library.name);
    questions.push_back({"LibraryName", &SurveyAnswers::library_name, std::nullopt, q});
  }
  if (tool.app_file.empty()) {
    questions.push_back({"AppFile", &SurveyAnswers::app_file,
                         PathQuestion("Provide the path to your app:", "app.py", ".py"),
                         std::nullopt});
  }
  if (tool.requirements_file.empty()) {
    questions.push_back(
        {"RequirementsFile", &SurveyAnswers::requirements_file,
         PathQuestion("Provide the path to your requirements file:", "requirements.txt", ".txt"),
         std::nullopt});
  }
  return questions;
}

std::string TrimBlanks(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end + 1 - begin);
}

Status RunWizard(project::Tool& tool, prompt::Prompter& prompter, std::ostream& out) {
  std::vector<WizardQuestion> questions = BuildQuestions(tool);
  // A missing description alone is not worth a wizard.
  if (questions.size() == 1 && questions.front().field == "Description") return {};

  out << "Hi there, welcome to Quorvane.\n"
      << "We're happy you're here!\n"
      << "Let's get started by entering basic information about your app.\n";

  SurveyAnswers answers{tool.name, tool.description, tool.library.name, tool.app_file,
                        tool.requirements_file};
  for (const WizardQuestion& question : questions) {
    auto answer = question.text ? prompter.Ask(*question.text) : prompter.Choose(*question.choice);
    if (!answer) return Fail(answer.error());
    answers.*question.answer = std::move(*answer);
  }

  auto library = project::GetLibraryByName(answers.library_name);
  if (!library) return Fail(library.error());
  tool.name = answers.name;
  tool.description = answers.description;
  tool.library = *library;
  tool.app_file = TrimBlanks(answers.app_file);
  tool.requirements_file = TrimBlanks(answers.requirements_file);
  return {};
}

}  // namespace

// ---- Project files ------------------------------------------------------------------------

namespace {

Error SystemError(std::string_view op, const std::string& path, int errnum) {
  return Errorf("{} {}: {}", op, path, std::strerror(errnum));
}

/// Writes all of `data`; false when a write fails.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Creates `path` empty when it does not exist; anything already there is left alone.
Status CreateIfMissing(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return {};
  if (errno != ENOENT) return Fail(SystemError("stat", path, errno));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kNewFileMode));
  if (!fd) return Fail(SystemError("open", path, errno));
  return {};
}

// Files that init changes in place are opened without following a link in their own name
// (O_NOFOLLOW) and changed only when they are regular files: a project folder from elsewhere
// may hold a ".gitignore" that points at any file of the user's. O_NONBLOCK keeps a named pipe
// from blocking the open; it changes nothing for regular files.
constexpr int kInPlaceFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

/// The requirements file is read whole; a larger one is no requirements file.
constexpr std::size_t kMaxRequirementsBytes = 16 << 20;

/// Opens `path` for changing it in place. nullopt, after a warning, when it is a symbolic link:
/// that file is left alone. An error when it cannot be opened or is not a regular file.
Result<std::optional<UniqueFd>> OpenInPlace(const std::string& path, int flags, std::ostream& out) {
  UniqueFd fd(::open(path.c_str(), flags | kInPlaceFlags, kNewFileMode));
  if (!fd && errno == ELOOP) {
    out << "Warning: " << path << " is a symbolic link - skipping\n";
    return std::optional<UniqueFd>();
  }
  if (!fd) return Fail(SystemError("open", path, errno));
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISREG(status.st_mode)) return Fail(Errorf("open {}: not a regular file", path));
  return std::optional<UniqueFd>(std::move(fd));
}

/// Appends `text` to an existing file, after a line feed unless the file is empty.
Status WriteOrAppendFile(const std::string& path, std::string_view text, std::ostream& out) {
  auto opened = OpenInPlace(path, O_WRONLY | O_APPEND, out);
  if (!opened) {
    out << "Could not open '" << path << "'\n";
    return Fail(opened.error());
  }
  if (!*opened) return {};
  const UniqueFd& fd = **opened;
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) {
    int e = errno;
    out << "Could not determine file size of '" << path << "'\n";
    return Fail(SystemError("stat", path, e));
  }
  std::string data = status.st_size != 0 ? "\n" + std::string(text) : std::string(text);
  if (!WriteAll(fd.Get(), data)) out << "Could not write to '" << path << "'\n";
  return {};
}

/// Writes a new file; an existing one is kept, with a warning. Missing folders are not made.
Status CreateAndWriteIfFileNotExist(const std::string& path, std::string_view content,
                                    std::ostream& out) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    out << "Warning: " << path << " already exists - skipping\n";
    return {};
  }
  if (errno != ENOENT) return Fail(SystemError("stat", path, errno));
  // O_EXCL: a file (or dangling link) that appeared meanwhile is never written through.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (!fd) return Fail(SystemError("open", path, errno));
  if (!WriteAll(fd.Get(), content)) out << "Could not write to " << path << "\n";
  return {};
}

/// The whole content of an open file, at most kMaxRequirementsBytes of it.
Result<std::string> ReadBounded(int fd, const std::string& path) {
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", path, errno));
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > kMaxRequirementsBytes) {
      return Fail(Errorf("read {}: larger than {} bytes", path, kMaxRequirementsBytes));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

/// Adds each of the library's packages that the file does not mention yet.
Status AddRequirements(const std::string& path, const std::vector<std::string>& packages,
                       std::ostream& out) {
  // Read and appended through one descriptor: what is appended to is what was read.
  auto opened = OpenInPlace(path, O_RDWR | O_APPEND, out);
  if (!opened) return Fail(opened.error());
  if (!*opened) return {};
  const UniqueFd& fd = **opened;
  auto content = ReadBounded(fd.Get(), path);
  if (!content) return Fail(content.error());
  // Both tests look at the content as it was before the first addition.
  const bool needs_line_feed = !content->empty() && content->back() != '\n';
  for (const std::string& package : packages) {
    if (content->find(package) != std::string::npos) continue;
    std::string line = (needs_line_feed ? "\n" : "") + package + "\n";
    if (!WriteAll(fd.Get(), line)) return Fail(SystemError("write", path, errno));
  }
  return {};
}

/// Writes the placeholder picture, replacing an existing cover. A symbolic link in its place
/// is left alone with a warning: the project folder must not overwrite files elsewhere.
Status CopyToolPlaceholderCover(const std::string& path, std::ostream& out) {
  auto opened = OpenInPlace(path, O_WRONLY | O_CREAT, out);
  if (!opened) return Fail(opened.error());
  if (!*opened) return {};
  const UniqueFd& fd = **opened;
  // Emptied only once it is known to be a regular file of its own.
  if (::ftruncate(fd.Get(), 0) != 0 || !WriteAll(fd.Get(), assets::PlaceholderCover())) {
    return Fail(SystemError("write", path, errno));
  }
  return {};
}

}  // namespace

Status BootstrapFiles(const std::string& app_id, const project::Tool& tool, std::ostream& out) {
  auto manifest = project::ToToml(project::FromTool(tool));
  if (!manifest) {
    out << "Error encoding manifest file\n";
    return Fail(manifest.error());
  }

  const std::string tool_id_file = project::kToolIDFile;
  if (auto ok = CreateIfMissing(tool_id_file); !ok) {
    out << "Error creating tool id file\nError: " << ok.error().Message();
    return ok;
  }
  if (auto ok = WriteOrAppendFile(tool_id_file, app_id, out); !ok) return ok;

  if (auto ok = CreateIfMissing(".gitignore"); !ok) {
    out << "Error creating .gitignore\n";
    return ok;
  }
  if (auto ok = WriteOrAppendFile(".gitignore", "# added by quorvane init\n.tool_id.txt", out);
      !ok) {
    return ok;
  }

  if (auto ok =
          CreateAndWriteIfFileNotExist(tool.app_file, project::DefaultAppFile(tool.library), out);
      !ok) {
    return ok;
  }
  if (auto ok = CreateIfMissing(tool.requirements_file); !ok) return ok;
  if (auto ok = AddRequirements(tool.requirements_file, tool.library.requirements, out); !ok)
    return ok;
  if (auto ok = CopyToolPlaceholderCover(tool.cover_image, out); !ok) return ok;
  return CreateAndWriteIfFileNotExist(project::kManifestFile, *manifest, out);
}

// ---- The command --------------------------------------------------------------------------

int RunInit(const InitOptions& options, Context& ctx, const InitDeps& deps) {
  std::ostream& out = ctx.out;
  if (project::ToolIDExistsInCurrentDir().exists) {
    out << "project is already initialized in this folder, please go to another folder and use "
           "this command.\n";
    return 0;
  }

  project::Tool tool;
  tool.name = options.name;
  tool.description = options.description;
  tool.app_file = options.app_file;
  tool.requirements_file = options.requirements_file;
  if (!options.app_library.empty()) {
    auto library = project::GetLibraryByKey(options.app_library);
    if (!library) {
      out << library.error().Message() << "\n";
      return 0;
    }
    tool.library = *library;
  }

  std::optional<std::string> search_path;
  if (ctx.getenv) search_path = ctx.getenv("PATH");
  auto python = DetectPythonVersion(search_path);
  if (python) {
    tool.python = *python;
  } else {
    out << python.error().Message() << "\n";
    out << "Defaulting to Python " << kDefaultPython << "\n";
    tool.python = kDefaultPython;
  }

  prompt::Prompter prompter(
      {ctx.in, ctx.out, ctx.stdin_is_terminal ? deps.terminal_fd : -1, ctx.stdout_is_terminal});
  if (auto ok = RunWizard(tool, prompter, out); !ok) {
    out << ok.error().Message() << "\n";
    return 0;
  }

  auto app = deps.create_app(tool);
  if (!app) {
    out << "error creating app in the database.\n error: " << PlainText(app.error().Message())
        << ")";
    return 0;
  }

  if (auto ok = BootstrapFiles(app->id, tool, out); !ok) {
    out << "error bootstrapping files.\n error: " << PlainText(ok.error().Message()) << ")";
    return 0;
  }

  out << "\nThe app has been initialized!\nIf you need to edit some of the information you have "
         "just entered\ngo to "
      << project::kManifestFile << "\n\nAPP ID:\n"
      << PlainText(app->id)
      << "\n\nThe APP ID is an access id to this app.\nIt exists in this project, but be sure to "
         "save it somewhere else in case you delete this folder and still want access.\n";
  return 0;
}

}  // namespace qv::cli
