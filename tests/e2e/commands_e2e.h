// The fixture of the end-to-end tests of push, log and the app and organization commands: the
// built binary against the fake platform, with the login checked against the test identity
// provider.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fake_idp.h"
#include "fake_platform.h"
#include "platform/graphql_client.h"
#include "platform/operations.h"
#include "project/zip_reader.h"
#include "support/process.h"
#include "support/temp_dir.h"

/// Shared by the test files, so that their cases make one suite of one fixture.
namespace qv::e2e {

namespace fs = std::filesystem;
using fake_platform::BuildStep;
using fake_platform::FakePlatform;
using testing::NoBrowserEnvironment;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

// Serves both as the fake platform's public front-end address and as the binary's
// QUORVANE_WEB_URL, so both sides work from one web address.
inline constexpr char kWebUrl[] = "https://web.test";
inline constexpr char kAppDef[] =
    "from quorvane import app\n\n@app\nclass A:\n    x: str\n\nappdef = A\n";
// Compared with the whole standard output, so the space before the first line feed is part of the
// expected text.
inline const std::string kNotAnApp =
    "The current directory is not a quorvane app \nrun \"quorvane init\" to initialize a "
    "quorvane app in the current directory\n";

// An unset variable gives nullopt, while one set to the empty string gives an engaged optional
// holding "". A plain truth test on the result therefore asks whether the variable is set, not
// whether it has text.
inline std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Creates missing parent folders and replaces an existing file. Binary mode keeps "\n" as one byte
// on Windows, which the sizes in the dry-run listing depend on. The temporary stream closes at the
// end of the statement, so the content is written out before a command runs.
inline void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

/// The entry names of a zip archive, in order.
inline std::vector<std::string> ZipEntries(const std::string& bytes) {
  return qv::project::testing::Names(qv::project::testing::ReadZipBytes(bytes));
}

// Drops at most one final line feed, cuts after the last one left and puts a line feed back:
// "a\nb\n" gives "b\n". Without a line feed rfind returns npos, and npos + 1 wraps to 0, so the
// whole text is kept. "a\nb" also gives "b\n", so the result does not tell whether the output
// ended its last line.
inline std::string LastLine(const std::string& text) {
  std::string trimmed = text.substr(0, text.size() - (text.ends_with('\n') ? 1 : 0));
  return trimmed.substr(trimmed.rfind('\n') + 1) + "\n";
}

class CommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no command runs without a
    // platform.
    ASSERT_TRUE(platform_.Start().has_value());
    token_ = idp_.AccessToken({{"sub", "ada"}});
  }

  // Carries the same token that the binary gets, so apps made through this client belong to the
  // account the commands act for. Call it only after SetUp, which starts the platform and fills
  // the token.
  platform::GraphQLClient Client() const {
    return platform::GraphQLClient(platform_.HttpURL(),
                                   platform::HttpOptions{.bearer_token = token_});
  }

  /// Registers an app as the test user and writes a project for it into `folder`.
  platform::App MakeProject(const fs::path& folder, const std::string& library = "streamlit",
                            const std::string& main_file = "x = 1\n") {
    project::Tool tool;
    tool.name = "Counter";
    tool.description = "Counts";
    tool.library.key = library;
    tool.library.port = 8080;
    tool.python = "3.11";
    tool.app_file = "app.py";
    tool.requirements_file = "requirements.txt";
    // Registered before any file is written, because the ID file needs the ID that the platform
    // hands out.
    auto app = platform::CreateApp(tool, Client());
    EXPECT_TRUE(app.has_value()) << app.error().Message();
    WriteFile(folder / ".tool_id.txt", app->id);
    WriteFile(
        folder / "quorvane.toml",
        "name = \"Counter\"\nlibrary = \"" + library +
            "\"\napp_file = \"app.py\"\nport = 8080\nexclude = [\"*venv\", \"venv*\", \".git\"]\n");
    WriteFile(folder / "app.py", main_file);
    WriteFile(folder / "requirements.txt", library + "\n");
    // Names the ID file, yet the push tests expect that file in the archive.
    WriteFile(folder / ".gitignore", ".tool_id.txt\n");
    // This folder and .git match the manifest's exclude patterns; they are there to be filtered
    // out.
    WriteFile(folder / ".venv" / "lib.py", "pass\n");
    WriteFile(folder / ".git" / "HEAD", "ref\n");
    WriteFile(folder / "src" / "mod.py", "y = 2\n");
    return *app;
  }

  ProcessResult Quorvane(const std::vector<std::string>& args, const std::string& stdin_text = "",
                         std::map<std::string, std::string> env = {},
                         std::optional<fs::path> cwd = {}) {
    ProcessOptions options;
    options.stdin_text = stdin_text;
    options.working_directory = Utf8FromPath(cwd ? *cwd : dir_);
    options.extra_env = NoBrowserEnvironment();
    // insert leaves keys that are already present alone, so the browser settings above would win
    // over an equal key here.
    options.extra_env.insert({{"QUORVANE_AUTH_URL", idp_.base_url()},
                              {"QUORVANE_API_URL", platform_.HttpURL()},
                              {"QUORVANE_WS_URL", platform_.WsURL()},
                              {"QUORVANE_WEB_URL", kWebUrl},
                              {"QUORVANE_TOKEN", token_}});
    // Assignment replaces, so a test's own variables override all the defaults, for example an
    // empty QUORVANE_TOKEN to run without the fixture's token.
    for (auto& [k, v] : env) options.extra_env[k] = v;
    return RunProcess(QV_BINARY, args, options);
  }

  fake_idp::FakeIdp idp_;
  FakePlatform platform_{
      {.frontend_public_url = kWebUrl, .proxy_public_url = "https://proxy.test/"}};
  std::string token_;
  testing::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  fs::path dir_ = temp_.path();
};

}  // namespace qv::e2e
