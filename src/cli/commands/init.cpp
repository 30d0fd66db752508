/*
 * Turns the working directory into an app project: details come from flags and questions, the app
 * is registered with the platform, then the local files are written. RunInit drives this and
 * carries one project::Tool through the stages: flags fill it first, Python detection adds a
 * version, and RunWizard asks for what is still empty. Registration has to come before
 * BootstrapFiles, because the ID in the platform's answer goes into the tool ID file. Symbolic
 * links and existing files that must be kept lead to a warning and a skipped step, not to a
 * failure.
 */
#include "cli/commands/init.h"

#include <CLI/CLI.hpp>
#include <regex>

#include "cli/assets/assets.h"
#include "cli/commands/program_output.h"
#include "cli/prompt/paths.h"
#include "cli/prompt/prompt.h"
#include "cli/terminal_text.h"
#include "common/log.h"
#include "platform/clients.h"
#include "project/manifest.h"
#include "project/project_file.h"
#include "project/tool_id.h"

namespace qv::cli {

namespace {

constexpr std::string_view kDefaultPython = "3.11";
constexpr int kStandardInput = 0;  // the descriptor number on both systems

}  // namespace

void RegisterInit(Command& parent, Context& ctx) {
  auto options = std::make_shared<InitOptions>();
  auto command = std::make_unique<Command>();
  command->use = "init [flags]";
  command->aliases = {"initialize"};
  command->short_help = "Initialize a quorvane project";
  command->long_help = "Helps the user bootstrap a python project as a quorvane project.";
  command->args_check = NoArgs;
  // The handler runs after RegisterInit has returned, so it shares ownership of the options; the
  // add_option calls below bind to fields of that same object. ctx is held by reference and has to
  // outlive the command.
  command->run = [options, &ctx](const std::vector<std::string>&) {
    InitDeps deps;
    deps.terminal_fd = kStandardInput;
    // The client is asked for only when RunInit calls this, so a run that ends at the
    // existing-project check or in the wizard does not get that far.
    deps.create_app = [&ctx](const project::Tool& tool) {
      return platform::CreateApp(tool, ctx.platform->GetClient());
    };
    return RunInit(*options, ctx, deps);
  };
  // The move leaves command empty, so the options are added through the reference that Add
  // returns.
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

Result<std::string> PythonVersionFromOutput(std::string_view output) {
  // The static patterns are compiled on the first call only. The first one checks that the output
  // names a Python version, the second picks the numbers out: "Python 3.11.4" passes the first and
  // yields "3.11", without the patch number.
  static const std::regex kPython(R"(Python [\d]+.[\d]+)");
  static const std::regex kVersion(R"([\d]+.[\d]+)");
  // std::smatch keeps iterators into the string it searched, so the text needs a named std::string
  // that lives until version.str() has copied the match out.
  std::string text(output);
  if (!std::regex_search(text, kPython)) return Fail("could not detect python version");
  std::smatch version;
  std::regex_search(text, version, kVersion);
  return version.str();
}

Result<std::string> DetectPythonVersion(const std::optional<std::string>& search_path) {
  auto program = FindProgram("python", search_path);
  if (!program) {
    // The underlying reason goes to the debug log only; the caller gets a short message, which
    // RunInit prints before it falls back to kDefaultPython.
    log::Debug("python not found",
               {{"path", search_path.value_or("")}, {"error", program.error().Message()}});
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

// RunWizard initializes this by position, and the fields are all strings: a new order here would
// still compile but mix up the answers unless the initializer there changes with it.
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
  // A pointer to member, so that one loop in RunWizard can store the answers without branching on
  // the field.
  std::string SurveyAnswers::*answer;
  // BuildQuestions sets exactly one of text and choice. RunWizard relies on this when it
  // dereferences choice after finding text empty.
  std::optional<prompt::TextQuestion> text;
  std::optional<prompt::ChoiceQuestion> choice;
};

prompt::TextQuestion PathQuestion(std::string message, std::string default_answer,
                                  std::string extension) {
  prompt::TextQuestion q;
  q.message = std::move(message);
  q.default_answer = std::move(default_answer);
  // The closures outlive this call, since they run while the wizard is asking, so each keeps its
  // own copy of the extension.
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
    // The options are the libraries' names, not their keys, so RunWizard has to resolve the answer
    // with GetLibraryByName.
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

// Strips spaces and tabs at both ends, but no line feeds. For two spaces, "app.py" and a tab,
// begin is 2 and end is 7, so 7 + 1 - 2 = 6 characters are kept. A text of blanks only gives the
// empty string.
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

  // Starting from the tool keeps the values no question is asked for: with "-n demo" the name
  // question is left out and "demo" is still in answers.name afterwards. A library chosen by flag
  // gets its name in here too, which the lookup below needs.
  SurveyAnswers answers{tool.name, tool.description, tool.library.name, tool.app_file,
                        tool.requirements_file};
  for (const WizardQuestion& question : questions) {
    auto answer = question.text ? prompter.Ask(*question.text) : prompter.Choose(*question.choice);
    // A failed question leaves the tool as it was, because the answers are copied over only after
    // the last question and the library lookup.
    if (!answer) return Fail(answer.error());
    answers.*question.answer = std::move(*answer);
  }

  auto library = project::GetLibraryByName(answers.library_name);
  if (!library) return Fail(library.error());
  tool.name = answers.name;
  tool.description = answers.description;
  tool.library = *library;
  // Once the wizard has run, paths that came from flags are trimmed here as well as typed ones.
  tool.app_file = TrimBlanks(answers.app_file);
  tool.requirements_file = TrimBlanks(answers.requirements_file);
  return {};
}

}  // namespace

// ---- Project files ------------------------------------------------------------------------

namespace {

using project::ProjectFile;

/// The requirements file is read whole; a larger one is no requirements file.
constexpr std::size_t kMaxRequirementsBytes = 16 << 20;

/// Opens `path` for changing it in place. nullopt, after a warning, when it is a symbolic link:
/// that file is left alone. An error when it cannot be opened or is not a regular file.
Result<std::optional<ProjectFile>> OpenInPlace(const std::string& path, ProjectFile::Mode mode,
                                               std::ostream& out) {
  auto opened = ProjectFile::OpenInPlace(path, mode);
  // The result has two layers, an error or a value that may itself be empty; the inner one may be
  // read only after the outer one has been found good. Callers test both in that order.
  if (opened && !*opened) out << "Warning: " << path << " is a symbolic link - skipping\n";
  return opened;
}

/// Appends `text` to an existing file, after a line feed unless the file is empty.
Status WriteOrAppendFile(const std::string& path, std::string_view text, std::ostream& out) {
  auto opened = OpenInPlace(path, ProjectFile::Mode::kAppend, out);
  if (!opened) {
    out << "Could not open '" << path << "'\n";
    return Fail(opened.error());
  }
  // A skipped link counts as success, so BootstrapFiles goes on to its next step.
  if (!*opened) return {};
  ProjectFile& file = **opened;
  auto size = file.Size();
  if (!size) {
    out << "Could not determine file size of '" << path << "'\n";
    return Fail(size.error());
  }
  // A file holding "build/" continues with a line feed and the text, so the two do not run
  // together. The line feed does not depend on how the file ends: after "build/" and a line feed,
  // one blank line separates old from new.
  std::string data = *size != 0 ? "\n" + std::string(text) : std::string(text);
  // A failed write is reported but does not change the status, unlike a failed open or size query.
  if (!file.Write(data)) out << "Could not write to '" << path << "'\n";
  return {};
}

/// Writes a new file; an existing one is kept, with a warning. Missing folders are not made.
Status CreateAndWriteIfFileNotExist(const std::string& path, std::string_view content,
                                    std::ostream& out) {
  auto taken = ProjectFile::NameTaken(path);
  if (!taken) return Fail(taken.error());
  if (*taken) {
    out << "Warning: " << path << " already exists - skipping\n";
    return {};
  }
  auto file = ProjectFile::CreateNew(path);
  if (!file) return Fail(file.error());
  if (!file->Write(content)) out << "Could not write to " << path << "\n";
  return {};
}

/// Adds each of the library's packages that the file does not mention yet.
Status AddRequirements(const std::string& path, const std::vector<std::string>& packages,
                       std::ostream& out) {
  // Read and appended through one open file: what is appended to is what was read.
  auto opened = OpenInPlace(path, ProjectFile::Mode::kReadAppend, out);
  if (!opened) return Fail(opened.error());
  if (!*opened) return {};
  ProjectFile& file = **opened;
  auto content = file.ReadAll(kMaxRequirementsBytes);
  if (!content) return Fail(content.error());
  // Both tests look at the content as it was before the first addition.
  const bool needs_line_feed = !content->empty() && content->back() != '\n';
  for (const std::string& package : packages) {
    if (content->find(package) != std::string::npos) continue;
    // With the content "numpy" and no final line feed, the first addition of "flask" is written as
    // line feed, "flask", line feed, so it does not become "numpyflask". An empty file gets just
    // "flask" and a line feed.
    std::string line = (needs_line_feed ? "\n" : "") + package + "\n";
    // A failed write ends the loop and is returned; lines appended before it stay in the file.
    if (auto written = file.Write(line); !written) return written;
  }
  return {};
}

/// Writes the placeholder picture, replacing an existing cover. A symbolic link in its place
/// is left alone with a warning: the project folder must not overwrite files elsewhere.
Status CopyToolPlaceholderCover(const std::string& path, std::ostream& out) {
  auto opened = OpenInPlace(path, ProjectFile::Mode::kWrite, out);
  if (!opened) return Fail(opened.error());
  if (!*opened) return {};
  ProjectFile& file = **opened;
  // Emptied only once it is known to be a regular file of its own.
  if (auto emptied = file.Truncate(); !emptied) return emptied;
  return file.Write(assets::PlaceholderCover());
}

}  // namespace

// The steps run in a fixed order and the first one to return an error ends the run, with the files
// written so far left in place.
Status BootstrapFiles(const std::string& app_id, const project::Tool& tool, std::ostream& out) {
  // Encoded before a file is touched, so a tool that cannot be encoded leaves the folder as it
  // was. The text itself is written by the last step.
  auto manifest = project::ToToml(project::FromTool(tool));
  if (!manifest) {
    out << "Error encoding manifest file\n";
    return Fail(manifest.error());
  }

  const std::string tool_id_file = project::kToolIDFile;
  // WriteOrAppendFile works on an existing file, so the file is made first. A newly made one is
  // empty, and the ID then starts it without a leading line feed.
  if (auto ok = ProjectFile::CreateIfMissing(tool_id_file); !ok) {
    out << "Error creating tool id file\nError: " << ok.error().Message();
    return ok;
  }
  if (auto ok = WriteOrAppendFile(tool_id_file, app_id, out); !ok) return ok;

  if (auto ok = ProjectFile::CreateIfMissing(".gitignore"); !ok) {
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
  // AddRequirements opens the file in place and reads it, so it too has to exist by then.
  if (auto ok = ProjectFile::CreateIfMissing(tool.requirements_file); !ok) return ok;
  if (auto ok = AddRequirements(tool.requirements_file, tool.library.requirements, out); !ok)
    return ok;
  if (auto ok = CopyToolPlaceholderCover(tool.cover_image, out); !ok) return ok;
  return CreateAndWriteIfFileNotExist(project::kManifestFile, *manifest, out);
}

// ---- The command --------------------------------------------------------------------------

int RunInit(const InitOptions& options, Context& ctx, const InitDeps& deps) {
  std::ostream& out = ctx.out;
  // Tested before all else, so that a folder with a project gets neither questions nor a second
  // registration.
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
  // The flag takes a library's key, while the wizard works with names. An unknown key ends the
  // command here; without the flag, the key stays empty and BuildQuestions adds the library
  // question.
  if (!options.app_library.empty()) {
    auto library = project::GetLibraryByKey(options.app_library);
    if (!library) {
      out << library.error().Message() << "\n";
      return 0;
    }
    tool.library = *library;
  }

  std::optional<std::string> search_path;
  // When ctx.getenv is not set, search_path stays nullopt and is handed to FindProgram like that.
  if (ctx.getenv) search_path = ctx.getenv("PATH");
  auto python = DetectPythonVersion(search_path);
  // A missing Python does not stop the command: the message is shown and the default version goes
  // into the tool.
  if (python) {
    tool.python = *python;
  } else {
    out << python.error().Message() << "\n";
    out << "Defaulting to Python " << kDefaultPython << "\n";
    tool.python = kDefaultPython;
  }

  // The prompter gets a real descriptor only when standard input is a terminal, and -1 otherwise.
  prompt::Prompter prompter(
      {ctx.in, ctx.out, ctx.stdin_is_terminal ? deps.terminal_fd : -1, ctx.stdout_is_terminal});
  if (auto ok = RunWizard(tool, prompter, out); !ok) {
    out << ok.error().Message() << "\n";
    return 0;
  }

  // Needs the finished tool, so it follows the wizard. On failure the command returns before
  // BootstrapFiles, and no project file is written.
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
