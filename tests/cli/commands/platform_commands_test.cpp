// Commands that reach the platform, run in-process against the fake platform on loopback: the
// context hands them clients for that address, so no binary and no environment are involved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands/list.h"
#include "cli/commands/log.h"
#include "cli/commands/organization.h"
#include "cli/commands/push.h"
#include "common/utf16.h"
#include "fake_platform.h"
#include "platform/clients.h"
#include "platform/operations.h"
#include "support/temp_dir.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using fake_platform::FakePlatform;

// Makes the parent folders first, because an ofstream creates none; this lets a test write
// .venv/lib.py in one call. Binary mode keeps "\n" a single byte on Windows.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class PlatformCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.Start().has_value());
    // Built after Start, so the addresses are asked of a running platform. The callback reads
    // token_ when it is called, not a copy taken here, so assigning token_ later changes the user.
    clients_.emplace(platform::ClientConfig{platform_.HttpURL(), platform_.WsURL(),
                                            [this] { return std::optional(token_); }, ""});
    start_dir_ = fs::current_path();
    dir_ = dir_holder_.path();
  }
  void TearDown() override {
    // The holder deletes its folder after this, and Windows refuses to remove a folder that is
    // some process's working directory.
    fs::current_path(start_dir_);  // push changes into the project's folder
  }

  /// A context whose clients and $QUORVANE_TOKEN carry the test user's token.
  Context MakeContext() {
    // The context writes to the fixture's own streams and points at its clients, so output adds up
    // over several commands until a test clears it.
    Context ctx{in_, out_, err_};
    ctx.getenv = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "QUORVANE_TOKEN") return token_;
      return std::nullopt;
    };
    ctx.platform = &*clients_;
    return ctx;
  }

  // Registers through the real client call, so the app belongs to the user in token_. A failure is
  // recorded but does not stop the test, which then goes on with an empty App.
  platform::App CreateApp(const std::string& name) {
    project::Tool tool;
    tool.name = name;
    tool.library.key = "streamlit";
    tool.library.port = 8080;
    tool.python = "3.11";
    tool.app_file = "app.py";
    tool.requirements_file = "requirements.txt";
    auto app = platform::CreateApp(tool, clients_->GetClient());
    EXPECT_TRUE(app.has_value()) << app.error().Message();
    return app.value_or(platform::App{});
  }

  // Members are destroyed in reverse order: the clients go before token_, which their callback
  // reads, and before the platform they talk to.
  FakePlatform platform_{
      {.frontend_public_url = "https://web.test", .proxy_public_url = "https://proxy.test/"}};
  std::string token_ = fake_platform::MakeToken({{"sub", "ada"}, {"name", "Ada"}});
  std::optional<platform::Clients> clients_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  qv::testing::TempDir dir_holder_;
  fs::path start_dir_, dir_;
};

TEST_F(PlatformCommands, PushUploadsTheFilteredArchiveStopsOldJobsAndPrintsTheUrl) {
  platform::App app = CreateApp("Counter");
  // A job from an earlier push gives this one something to stop; its ID is what StoppedJobs must
  // report below.
  auto job = platform_.AddJob(app.id);
  ASSERT_TRUE(job.has_value());
  WriteFile(dir_ / ".tool_id.txt", app.id);
  WriteFile(dir_ / "quorvane.toml",
            "name = \"Counter\"\nlibrary = \"streamlit\"\napp_file = \"app.py\"\nport = 8080\n"
            "exclude = [\"*venv\"]\n");
  WriteFile(dir_ / "app.py", "x = 1\n");
  WriteFile(dir_ / ".venv" / "lib.py", "pass\n");

  Context ctx = MakeContext();
  EXPECT_EQ(RunPush(PushOptions{}, {Utf8FromPath(dir_)}, ctx), 0);
  EXPECT_EQ(out_.str(),
            "Preparing app for upload\nUploading app...\nApp uploaded!\nBuilding app...\n"
            "Build: Step 1/2 : FROM python\nBuild: Successfully built\nDeploying your App...\n"
            "Shareable url: " +
                app.shared_url + "\n");
  auto uploads = platform_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, ".zipped_project.zip");
  ASSERT_TRUE(uploads[0].content.has_value());
  // Zip headers hold file names uncompressed, so a plain search of the bytes finds them even where
  // the contents are compressed.
  EXPECT_EQ(uploads[0].content->find(".venv"), std::string::npos);
  EXPECT_NE(uploads[0].content->find("app.py"), std::string::npos);
  EXPECT_EQ(platform_.StoppedJobs(), std::vector<std::string>{*job});
  // push builds the archive inside the project folder and must remove it once it is done.
  EXPECT_FALSE(fs::exists(dir_ / ".zipped_project.zip"));
}

TEST_F(PlatformCommands, ListAsJsonCarriesTheUsersAppsOnly) {
  CreateApp("First");
  CreateApp("Second");
  Context ctx = MakeContext();
  EXPECT_EQ(RunList(ListOptions{.json = true}, ctx), 0);
  EXPECT_EQ(err_.str(), "");
  auto apps = nlohmann::json::parse(out_.str());
  ASSERT_EQ(apps.size(), 2u) << out_.str();
  EXPECT_EQ(apps[0]["name"], "First");
  EXPECT_EQ(apps[1]["name"], "Second");

  // Clients for another user's token: the platform answers with that user's (empty) list.
  token_ = fake_platform::MakeToken({{"sub", "bob"}, {"name", "Bob"}});
  // Without this the buffer would hold two JSON documents in a row, and parse would throw.
  out_.str("");
  platform::Clients bob(
      {platform_.HttpURL(), platform_.WsURL(), [this] { return std::optional(token_); }, ""});
  ctx.platform = &bob;
  EXPECT_EQ(RunList(ListOptions{.json = true}, ctx), 0);
  EXPECT_EQ(nlohmann::json::parse(out_.str()), nlohmann::json::array()) << out_.str();
}

TEST_F(PlatformCommands, PlatformTextsReachTheTerminalAsPlainText) {
  // Retitles the window and turns what follows red; then a C1 CSI and a carriage return.
  const std::string hostile =
      "\x1b]0;pwned\x07\x1b[31mRED\xc2\x9b"
      "2J\r!";
  // What is left of the text above when ESC, BEL, the two-byte CSI and the carriage return are
  // dropped: the printable rest of each sequence stays, so "ESC [31mRED" becomes "[31mRED" and
  // "CSI 2J CR !" becomes "2J!".
  const std::string plain = "]0;pwned[31mRED2J!";
  platform::App app = CreateApp("Counter");
  ASSERT_TRUE(platform_.AddJob(app.id).has_value());
  platform_.AddMembership("ada", "Org " + hostile, "admin");
  fake_platform::Script script;
  script.build = {{fake_platform::BuildStep::Kind::kInfo,
                   nlohmann::json{{"stream", "Step 1/1 : " + hostile}}.dump()},
                  {fake_platform::BuildStep::Kind::kFailure, "build failed " + hostile}};
  script.logs = {{std::chrono::system_clock::now(), "log " + hostile}};
  WriteFile(dir_ / ".tool_id.txt", app.id);
  WriteFile(dir_ / "quorvane.toml",
            "name = \"Counter\"\nlibrary = \"streamlit\"\napp_file = \"app.py\"\nport = 8080\n");
  WriteFile(dir_ / "app.py", "x = 1\n");

  Context ctx = MakeContext();
  struct Run {
    std::string name;
    std::map<std::string, std::string> failures;  // of the fake platform, during the run
    std::function<int()> command;
    std::vector<std::string> shown;  // each shown as plain text
  };
  // Each run brings the text in by another road: build output and errors, a refused stop, log
  // lines, a refused log request and an organization's name.
  const Run runs[] = {
      {"push",
       {{"jobs.Stop", "stop failed " + hostile}},
       [&] { return RunPush(PushOptions{}, {Utf8FromPath(dir_)}, ctx); },
       {"Build: Step 1/1 : " + plain + "\n", "build failed " + plain,
        "Error: build failed " + plain + "\nRetrying...\n", "stop failed " + plain}},
      {"log", {}, [&] { return RunLog({Utf8FromPath(dir_)}, ctx); }, {"log " + plain + "\n"}},
      {"log, refused",
       {{"jobs.GetJobLogs", "no logs " + hostile}},
       [&] { return RunLog({Utf8FromPath(dir_)}, ctx); },
       {"Error listening for logs. platform error: no logs " + plain + "\n"}},
      {"organization list", {}, [&] { return RunOrganizationList({}, ctx); }, {"Org " + plain}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    // Replaces the failures of the run before; the build steps and log lines stay the same for all
    // runs.
    script.failures = run.failures;
    platform_.SetScript(script);
    out_.str("");
    err_.str("");
    // push leaves the process in the project's folder, so each run is put back to the same start.
    fs::current_path(start_dir_);
    // Failures of the platform are told in the text, and the status stays 0 even for the failed
    // build.
    EXPECT_EQ(run.command(), 0);
    const std::string shown = out_.str() + err_.str();
    for (char control : {'\x1b', '\x07', '\r'})
      EXPECT_EQ(shown.find(control), std::string::npos) << shown;
    // In UTF-8 this control is two bytes, so it needs a string search; the loop above looks for
    // single bytes.
    EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << shown;
    for (const std::string& text : run.shown)
      EXPECT_NE(shown.find(text), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace qv::cli
