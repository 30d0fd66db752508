/*
 * Packs the project folder into an archive, uploads it, follows the build and the deployment, and
 * prints the app's address; a dry run only lists what would be packed. RunPush first makes the
 * project folder the working directory, and the steps after it use relative paths. PackArchive and
 * UploadArchive share one ArchiveGuard, which holds the open file and removes the archive at the
 * end. During an upload to a terminal, UploadProgress draws from its own thread by watching the
 * offset of the descriptor being read. The build ID from the upload leads to the build events, and
 * the app ID to the deployment.
 */
#include "cli/commands/push.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/commands/archive_file.h"
#include "cli/commands/events.h"
#include "cli/terminal_text.h"
#include "common/remove_on_signal.h"
#include "common/utf16.h"
#include "platform/clients.h"
#include "platform/operations.h"
#include "project/manifest.h"
#include "project/tool_id.h"

namespace qv::cli {

namespace {

constexpr std::chrono::milliseconds kProgressInterval{200};

/// Removes the archive's name if anything has it; a failure is not reported.
void RemoveArchive() {
  // The error code overload keeps a failed removal from throwing, which matters in the guard's
  // destructor.
  std::error_code ignored;
  std::filesystem::remove(PathFromUtf8(project::kArchiveFile), ignored);
}

/// Deletes the archive on every way out of the command once it has been created; from its
/// construction on, an interrupt or termination deletes it too.
class ArchiveGuard {
 public:
  ArchiveGuard() = default;
  ArchiveGuard(const ArchiveGuard&) = delete;
  ArchiveGuard& operator=(const ArchiveGuard&) = delete;
  ~ArchiveGuard() {
    // Closed before the removal, since Windows may refuse to delete a file that is still open.
    if (file_) (void)file_->Close();
    if (armed_) RemoveArchive();
  }
  // To be called only after the archive has been created, so that the destructor does not remove
  // something this run did not make.
  void Arm() { armed_ = true; }
  std::optional<platform::File>& file() { return file_; }

 private:
  // First in, last out: the file is removed on a signal until the destructor has removed it.
  RemoveOnSignal on_signal_{project::kArchiveFile};
  bool armed_ = false;
  // Empty whenever no archive is open: packing and uploading each fill it, close the file and
  // reset it, which leaves the destructor nothing to close.
  std::optional<platform::File> file_;
};

/// While an upload reads the archive, redraws one line with bytes sent, total and rate. The
/// upload reads the descriptor sequentially, so its offset is how far it has got.
class UploadProgress {
 public:
  // The size and the start time are set before the thread starts, because Loop reads them without
  // a lock. The descriptor is borrowed and must stay open until Finish has returned.
  UploadProgress(int fd, std::ostream& out) : fd_(fd), out_(out) {
    total_ = archive_file::Size(fd).value_or(0);
    start_ = std::chrono::steady_clock::now();
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  ~UploadProgress() { Finish(); }

  void Finish() {
    // After the first call the thread is no longer joinable, so a further call, such as the
    // destructor's, does nothing.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
    // Drawn after the join, so two threads never draw at once. This leaves the final figures on
    // the line even if the upload ended between two redraws.
    Draw();
    out_ << "\n";
    out_.flush();
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      Draw();
      // The predicate is always false, so the wait ends only when the interval has passed or a
      // stop is requested. A stop therefore does not have to sit out the 200 ms.
      cv_.wait_for(lock, stop, kProgressInterval, [] { return false; });
    }
  }

  void Draw() {
    // Capped at the total, so the bar cannot grow past its width. An unreadable position counts as
    // 0.
    std::uint64_t sent = std::min(archive_file::Position(fd_).value_or(0), total_);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::uint64_t rate =
        seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(sent) / seconds) : 0;
    // An empty or unmeasured archive shows 100 percent, which also avoids a division by zero. With
    // 1024 of 2048 bytes sent, `percent` is 50 and `filled` is 15 of the 30 places.
    int percent = total_ == 0 ? 100 : static_cast<int>(sent * 100 / total_);
    constexpr int kWidth = 30;
    int filled = percent * kWidth / 100;
    std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '-');
    // The carriage return and the erase sequence clear the previous text, so a shorter line leaves
    // no remains of a longer one.
    out_ << fmt::format("\r\x1b[2K[{}] {:3d}%  {} / {}  {}/s", bar, percent, HumanBytes(sent),
                        HumanBytes(total_), HumanBytes(rate));
    out_.flush();
  }

  int fd_;
  std::ostream& out_;
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

/// Asks for the app's jobs and stops each; the first failure ends the stopping.
Status StopJobs(const std::string& app_id, const platform::GraphQLClient& client) {
  // The jobs are stopped one after another in the order of the reply. An app without jobs counts
  // as success.
  auto jobs = platform::JobsByTool(app_id, client);
  if (!jobs) return Fail(jobs.error());
  for (const platform::Job& job : *jobs) {
    if (auto stopped = platform::JobStop(job.id, client); !stopped) return stopped;
  }
  return {};
}

int DryRun(const project::Manifest& manifest, bool explain, Context& ctx) {
  // A manifest without an exclude list is planned with an empty one, just as PackArchive does, so
  // the listing and the real archive start from the same patterns.
  auto plan = project::PlanArchive(".", manifest.exclude.value_or(std::vector<std::string>{}));
  if (!plan) {
    ctx.out << "Error preparing app\n" << plan.error().Message() << "\n";
    return 1;
  }
  PrintArchivePlan(*plan, explain, ctx.out);
  return 0;
}

}  // namespace

// Sizes below 1024 stay whole bytes; larger ones are divided by 1024 until they are below it or
// the units run out. 1536 gives "1.5 KiB", and 2048 TiB stays "2048.0 TiB".
std::string HumanBytes(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

void PrintArchivePlan(const std::vector<project::ProjectEntry>& plan, bool explain,
                      std::ostream& out) {
  std::uint64_t total = 0;
  std::size_t count = 0;
  for (const project::ProjectEntry& entry : plan) {
    // Only archived entries are counted: two of 100 and 250 bytes end in "2 entries, 350 bytes
    // would be archived".
    if (entry.verdict != project::Verdict::kArchived) continue;
    out << fmt::format("{:>12}  {}\n", entry.size, entry.name);
    total += entry.size;
    ++count;
  }
  out << fmt::format("{} entries, {} bytes would be archived\n", count, total);
  if (!explain) return;
  bool header = false;
  for (const project::ProjectEntry& entry : plan) {
    std::string why;
    // The `continue` goes to the next entry of the loop, so archived entries never print the
    // heading. A new verdict needs a case here, or its reason would be printed empty.
    switch (entry.verdict) {
      case project::Verdict::kArchived: continue;
      case project::Verdict::kExcluded:
        why = fmt::format("excluded by \"{}\"", entry.pattern);
        break;
      case project::Verdict::kArchiveItself: why = "the upload archive's own name"; break;
      case project::Verdict::kNotArchivable: why = "not a file, folder or link"; break;
      case project::Verdict::kBadName: why = "name is not UTF-8: pushing would fail"; break;
    }
    // The heading waits for the first entry left out; the same flag tells afterwards whether there
    // was one.
    if (!header) out << "Left out:\n";
    header = true;
    out << fmt::format("  {}  ({})\n", entry.path, why);
  }
  if (!header) out << "Nothing is left out\n";
}

void RegisterPush(Command& parent, Context& ctx) {
  // Shared between the flags, which write into it during parsing, and the handler, which reads it
  // later. The handler's copy of the pointer keeps it alive after this function returns.
  auto options = std::make_shared<PushOptions>();
  auto command = std::make_unique<Command>();
  command->use = "push [path]";
  command->short_help = "Pushes the app and returns a shareable URL";
  command->requires_login = true;
  command->long_help =
      "Zip-compresses the tool project and pushes it to the quorvane server, which\n"
      "builds a docker image and runs it as a container.\n"
      "A URL is generated which provides access to the tool, anyone with the URL can access the "
      "tool.";
  command->run = [options, &ctx](const std::vector<std::string>& args) {
    return RunPush(*options, args, ctx);
  };
  // `command` is empty after the move, so the flags are attached through the reference that Add
  // returns.
  Command& added = parent.Add(std::move(command));
  added.app->add_flag("-v,--verbose", options->verbose,
                      "Provide more verbose output of the push process");
  added.app->add_flag("--dry-run", options->dry_run,
                      "List what would be archived, with sizes; pack and upload nothing");
  added.app->add_flag("--explain", options->explain,
                      "With --dry-run, name the pattern that left out each excluded path");
}

namespace {

/// The project's app ID and manifest, or nullopt (after saying so) when the folder holds none.
struct Project {
  std::string app_id;
  project::Manifest manifest;
};

std::optional<Project> ReadProject(std::ostream& out) {
  // The manifest is loaded only when the ID could be read; otherwise its result carries the ID's
  // error. Both failures lead to the same hint to run init.
  auto app_id = project::ReadToolID(".");
  auto manifest = app_id ? project::LoadManifest(project::kManifestFile)
                         : Result<project::Manifest>(Fail(app_id.error()));
  if (!app_id || !manifest) {
    out << "The current directory is not a quorvane app "
        << "\nrun \"quorvane init\" to initialize a quorvane app in the current directory\n";
    return std::nullopt;
  }
  return Project{std::move(*app_id), std::move(*manifest)};
}

/// Whether an app of the app engine passes its own checks; other libraries always do.
bool ValidApp(const project::Manifest& manifest, std::ostream& out) {
  if (manifest.library != "quorvane") return true;
  // There are two ways to fail: an error from the check itself is printed here, while a plain
  // false is passed on without a further message, ValidateApp having been given `out`.
  auto valid = project::ValidateApp(manifest, out);
  if (!valid) {
    out << "An error occurred validating the app: " << valid.error().Message() << "\n";
    return false;
  }
  return *valid;
}

/// Writes the archive of the working directory; false (after saying why) when that failed.
bool PackArchive(const project::Manifest& manifest, ArchiveGuard& archive, std::ostream& out) {
  RemoveArchive();  // left over from an interrupted run
  out << "Preparing app for upload\n";
  out.flush();
  // Created anew: whatever sits at the archive's name now was not removed above (a folder,
  // say), and must not be written through.
  auto created = archive_file::Create(project::kArchiveFile);
  if (!created) {
    out << "Error preparing app\n" << created.error().Message() << "\n";
    return false;
  }
  archive.Arm();
  archive.file() = std::move(*created);
  // The result is kept and looked at only after the file is closed and reset, so success and
  // failure leave the guard in the same state. UploadArchive then opens the archive afresh.
  Status zipped = project::ZipFolder(archive.file()->Descriptor(),
                                     manifest.exclude.value_or(std::vector<std::string>{}));
  (void)archive.file()->Close();
  archive.file().reset();
  if (!zipped) {
    out << "Error preparing app\n" << zipped.error().Message() << "\n";
    return false;
  }
  return true;
}

/// Uploads the packed archive, with a progress line on a terminal; the build ID, or nullopt
/// (after saying why).
std::optional<std::string> UploadArchive(const std::string& app_id, ArchiveGuard& archive,
                                         const platform::GraphQLClient& client, Context& ctx) {
  std::ostream& out = ctx.out;
  out << "Uploading app...\n";
  out.flush();
  auto reopened = archive_file::Reopen(project::kArchiveFile);
  if (!reopened) {
    out << "Error uploading app\n" << PlainText(reopened.error().Message()) << "\n";
    return std::nullopt;
  }
  archive.file() = std::move(*reopened);
  // The inner scope ends the progress display before the file is closed. Its destructor joins the
  // thread and finishes the line, so no redraw uses a closed descriptor and no later message lands
  // on the bar.
  Result<std::string> build_id = [&] {
    std::optional<UploadProgress> progress;
    if (ctx.stdout_is_terminal) progress.emplace(archive.file()->Descriptor(), out);
    return platform::Push(*archive.file(), app_id, client);
  }();
  (void)archive.file()->Close();
  archive.file().reset();
  if (!build_id) {
    out << "Error uploading app\n" << PlainText(build_id.error().Message()) << "\n";
    return std::nullopt;
  }
  return std::move(*build_id);
}

void FollowBuild(const std::string& build_id, bool verbose, Context& ctx) {
  std::ostream& out = ctx.out;
  out << "App uploaded!\n"
      << "Building app...\n";
  out.flush();
  auto subscriptions = ctx.platform->GetSubscriptionClient();
  Status built = events::Follow(
      *subscriptions, platform::BuildEventsSubscription(build_id),
      [&out, verbose](const Result<std::string>& p) {
        return events::HandleBuildEvent(p, verbose, out);
      },
      out);
  if (!built)
    out << "Error listening for build logs. " << PlainText(built.error().Message()) << "\n";
}

/// Stops the app's running jobs and follows the new deployment's events.
void Deploy(const std::string& app_id, const platform::GraphQLClient& client, Context& ctx) {
  std::ostream& out = ctx.out;
  out << "Deploying your App...\n";
  out.flush();
  // A failure to stop the old jobs is printed, and the deployment is followed all the same.
  if (Status stopped = StopJobs(app_id, client); !stopped) {
    out << "Error stopping previous jobs.\nError: " << PlainText(stopped.error().Message());
  }
  auto subscriptions = ctx.platform->GetSubscriptionClient();
  Status deployed = events::Follow(
      *subscriptions, platform::DeployEventsSubscription(app_id),
      [&out](const Result<std::string>& p) { return events::HandleDeployEvent(p, out); }, out);
  if (!deployed)
    out << "Error listening for deploy logs. " << PlainText(deployed.error().Message()) << "\n";
}

}  // namespace

int RunPush(const PushOptions& options, const std::vector<std::string>& args, Context& ctx) {
  std::ostream& out = ctx.out;
  const std::string folder = args.empty() ? "." : args.front();
  std::error_code moved;
  // Has to come before everything that reads the project, as the ID, the manifest, the file plan
  // and the archive are all looked up relative to the working directory.
  std::filesystem::current_path(PathFromUtf8(folder), moved);
  if (moved) {
    out << fmt::format("Could not access \"{}\"", folder);
    return 0;
  }
  std::optional<Project> project = ReadProject(out);
  if (!project) return 0;
  if (!ValidApp(project->manifest, out)) return 1;
  // Returns before the guard exists, so a dry run neither creates nor removes an archive.
  // `explain` is read only here and has no effect on a real push.
  if (options.dry_run) return DryRun(project->manifest, options.explain, ctx);

  const platform::GraphQLClient& client = ctx.platform->GetClient();
  if (auto app = platform::Query(project->app_id, client); !app) {
    out << "Error reading the app.\nError: " << PlainText(app.error().Message());
  }
  // Declared outside the two steps that use it, so the archive lasts from packing through
  // uploading and is removed on each return below.
  ArchiveGuard archive;
  if (!PackArchive(project->manifest, archive, out)) return 0;
  std::optional<std::string> build_id = UploadArchive(project->app_id, archive, client, ctx);
  if (!build_id) return 0;
  FollowBuild(*build_id, options.verbose, ctx);
  Deploy(project->app_id, client, ctx);

  // Asked for again after the deployment, so that the address printed is the current one.
  auto app = platform::Query(project->app_id, client);
  if (!app) {
    out << "Error reading the app.\nError: " << PlainText(app.error().Message());
  } else {
    out << "Shareable url: " << PlainText(app->shared_url) << "\n";
  }
  return 0;
}

}  // namespace qv::cli
