// push, log and the app and organization commands of the built binary against the fake
// platform, with the login checked against the test identity provider.
#include "commands_e2e.h"

#include "auth/credentials.h"
#include "auth/system_secret_store.h"
#include "recording_browser.h"
#include "support/system.h"

namespace qv::e2e {
namespace {

// ---- push ---------------------------------------------------------------------------------

TEST_F(CommandsEndToEnd, PushOfEachLibraryUploadsTheFilteredArchive) {
  // All four rounds share one platform and one account; each has its own folder and its own
  // registered app.
  for (const std::string library : {"streamlit", "plotly", "marimo", "quorvane"}) {
    SCOPED_TRACE(library);
    fs::path folder = dir_ / library;
    // The "quorvane" library has its main file checked for an `appdef` before the upload, so the
    // one-line default would be refused; see PushRefusals.
    platform::App app = MakeProject(folder, library, library == "quorvane" ? kAppDef : "x = 1\n");
    // Uploads pile up over the rounds, so each round checks for exactly one more than before.
    std::size_t before = platform_.Uploads().size();

    ProcessResult r = Quorvane({"push"}, "", {}, folder);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(
        "Preparing app for upload\nUploading app...\nApp uploaded!\nBuilding app...\n"
        "Build: Step 1/2 : FROM python\nBuild: Successfully built\nDeploying your App...\n"))
        << r.out;
    // The build does send this line, as the --verbose test shows; a plain push leaves it out.
    EXPECT_EQ(r.out.find("Build: pulling"), std::string::npos) << r.out;
    EXPECT_EQ(LastLine(r.out), "Shareable url: " + app.shared_url + "\n");
    // The archive is packed inside the project folder and must be gone after the push, or it would
    // lie among the user's files.
    EXPECT_FALSE(fs::exists(folder / ".zipped_project.zip"));

    auto uploads = platform_.Uploads();
    ASSERT_EQ(uploads.size(), before + 1);
    EXPECT_EQ(uploads.back().filename, ".zipped_project.zip");
    EXPECT_EQ(uploads.back().content_type, "application/zip");
    ASSERT_TRUE(uploads.back().content.has_value());
    // The exact list fixes several rules at once: the root and each folder have their own entry
    // ending in "/", the entries come in sorted order, and nothing from .git or .venv gets in.
    EXPECT_EQ(
        ZipEntries(*uploads.back().content),
        (std::vector<std::string>{"./", ".gitignore", ".tool_id.txt", "app.py", "quorvane.toml",
                                  "requirements.txt", "src/", "src/mod.py"}));
  }
}

// The command runs in the parent folder, so the project is found only through the argument. The
// word after the flag is a surplus argument and must change nothing.
TEST_F(CommandsEndToEnd, PushVerboseShowsEveryBuildLineAndAFolderArgumentWorksThere) {
  platform::App app = MakeProject(dir_ / "proj");
  ProcessResult r = Quorvane({"push", "proj", "--verbose", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("Build: Step 1/2 : FROM python\nBuild: pulling\nBuild: Successfully built\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(LastLine(r.out), "Shareable url: " + app.shared_url + "\n");
  // Both places are checked, since the archive could be left in the project or in the working
  // directory.
  EXPECT_FALSE(fs::exists(dir_ / "proj" / ".zipped_project.zip"));
  EXPECT_FALSE(fs::exists(dir_ / ".zipped_project.zip"));
  ASSERT_EQ(platform_.Uploads().size(), 1u);
}

// A failed build does not end the push: the error is shown, a retry is announced, and the deploy
// step still runs with status 0.
TEST_F(CommandsEndToEnd, FailingBuildRetriesThenDeploysAndStopsJobs) {
  platform::App app = MakeProject(dir_);
  auto job1 = platform_.AddJob(app.id);
  auto job2 = platform_.AddJob(app.id);
  ASSERT_TRUE(job1 && job2);
  // The script is read, changed and set back, so the parts not touched here keep their values.
  auto script = platform_.GetScript();
  script.build = {{BuildStep::Kind::kInfo, "{\"stream\":\"Step 1/2 : FROM python\"}"},
                  {BuildStep::Kind::kFailure, "pip failed: 100% of wheels"}};
  platform_.SetScript(script);

  ProcessResult r = Quorvane({"push"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The failure text is printed first as a build message without a line feed, so the next sentence
  // follows directly after "wheels". The percent sign must come through unchanged both times.
  std::size_t failure = r.out.find(
      "pip failed: 100% of wheelsError occurred listening for deploy logs.\n"
      "Error: pip failed: 100% of wheels\nRetrying...\n");
  std::size_t deploying = r.out.find("Deploying your App...\n");
  ASSERT_NE(failure, std::string::npos) << r.out;
  ASSERT_NE(deploying, std::string::npos) << r.out;
  // Order matters here: the retry has to be announced before the deploy begins.
  EXPECT_LT(failure, deploying);
  EXPECT_EQ(LastLine(r.out), "Shareable url: " + app.shared_url + "\n");
  auto stopped = platform_.StoppedJobs();
  // Only a lower bound, so further stops are allowed, but the two jobs added above must be the
  // first ones and in the order they were added. The size is asserted fatally because the next
  // lines index into the list.
  ASSERT_GE(stopped.size(), 2u);
  EXPECT_EQ(stopped[0], *job1);
  EXPECT_EQ(stopped[1], *job2);
  EXPECT_FALSE(fs::exists(dir_ / ".zipped_project.zip"));
}

// Each case prepares a folder, runs push there and compares the answer. A folder that is no app
// ends with status 0; a main file that fails validation ends with status 1.
TEST_F(CommandsEndToEnd, PushRefusals) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole standard output
  };
  // An expected output that starts with "*" is matched as a prefix, for messages whose tail
  // depends on the system; all others must match in full, including a missing final line feed.
  const Case cases[] = {
      {"missing folder",
       [](const fs::path&) {},
       {"push", "nowhere"},
       0,
       "Could not access \"nowhere\""},
      {"no app ID file",
       [&](const fs::path& f) {
         MakeProject(f);
         fs::remove(f / ".tool_id.txt");
       },
       {"push"},
       0,
       kNotAnApp},
      {"unreadable app ID file",
       [&](const fs::path& f) {
         MakeProject(f);
         fs::remove(f / ".tool_id.txt");
         // A folder in place of the file: the name exists but cannot be read as a file, and the
         // answer must be the same as for a missing one.
         fs::create_directory(f / ".tool_id.txt");
       },
       {"push"},
       0,
       kNotAnApp},
      {"no manifest",
       [&](const fs::path& f) {
         MakeProject(f);
         fs::remove(f / "quorvane.toml");
       },
       {"push"},
       0,
       kNotAnApp},
      {"app engine without appdef",
       [&](const fs::path& f) { MakeProject(f, "quorvane", "appdef=1\n"); },
       {"push"},
       1,
       "Your app file must have an app definition called 'appdef'\nYou can solve this by assigning "
       "your app definition to this name, for example:\n\n@app\nclass MyApp:\n    my_field: str\n\n"
       "appdef = MyApp\n"},
      {"app engine main file missing",
       [&](const fs::path& f) {
         MakeProject(f, "quorvane", kAppDef);
         fs::remove(f / "app.py");
       },
       {"push"},
       1,
       "*An error occurred validating the app: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index, so the folders are "0", "1"
    // and so on. This works only while c is a reference into the array; a copy would have an
    // unrelated address.
    fs::path folder = dir_ / std::to_string(&c - cases);
    fs::create_directories(folder);
    c.prepare(folder);
    ProcessResult r = Quorvane(c.args, "", {}, folder);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out.starts_with("*")) {
      EXPECT_TRUE(r.out.starts_with(c.out.substr(1))) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_FALSE(fs::exists(folder / ".zipped_project.zip"));
  }
  // One check after the loop covers all cases, since they share the platform and none may get as
  // far as uploading.
  EXPECT_TRUE(platform_.Uploads().empty());
}

// Each case makes one platform operation fail, or uses an ID the platform does not know, and
// checks which later steps still run. The status is 0 throughout, so the outcome can be read only
// from the output.
TEST_F(CommandsEndToEnd, PushReportsPlatformFailuresAtEachStep) {
  struct Case {
    std::string name;
    std::string failing;  // back-end operation made to fail
    bool unknown_app;
    std::vector<std::string> expected;  // in this order
    bool uploads;
  };
  // In the first case the opening and the closing part hold the same error, because the app is
  // read at the start and again at the end. A failed build start or job stop still leads to a
  // shareable address, while a refused upload leaves nothing recorded on the platform.
  const Case cases[] = {
      // The first query's failure does not stop the push; the fake accepts the upload.
      {"app unknown",
       "",
       true,
       {"Error reading the app.\nError: platform error: tool not foundPreparing app for upload\n",
        "Deploying your App...\nError stopping previous jobs.\nError: platform error: tool not "
        "found",
        "Error reading the app.\nError: platform error: tool not found"},
       true},
      {"upload refused",
       "storage.SaveUpload",
       false,
       {"Uploading app...\nError uploading app\n", "disk full\n"},
       false},
      {"build cannot start",
       "build.Build",
       false,
       {"Building app...\n", "Deploying your App...\n", "Shareable url: "},
       true},
      {"jobs cannot stop",
       "jobs.Stop",
       false,
       {"Deploying your App...\nError stopping previous jobs.\nError: platform error: disk full",
        "Shareable url: "},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir_ / std::to_string(&c - cases);
    platform::App app = MakeProject(folder);
    // Written over the valid ID after registration, so the project is complete and only the lookup
    // on the platform fails.
    if (c.unknown_app) WriteFile(folder / ".tool_id.txt", "no-such-app");
    ASSERT_TRUE(platform_.AddJob(app.id).has_value());
    auto script = platform_.GetScript();
    // The script stays on the platform between rounds. Without this the upload failure of the
    // second case would still be active in the third, and the build would never be reached.
    script.failures.clear();
    if (!c.failing.empty()) script.failures[c.failing] = "disk full";
    platform_.SetScript(script);
    std::size_t before = platform_.Uploads().size();

    ProcessResult r = Quorvane({"push"}, "", {}, folder);
    EXPECT_EQ(r.status, 0) << r.err;
    // Each part is searched from the end of the previous match, which enforces the order. In the
    // "app unknown" case it also means that the last part cannot be satisfied by the first error
    // message again. A part that is not found leaves the offset alone, so the parts after it are
    // still checked.
    std::size_t at = 0;
    for (const std::string& part : c.expected) {
      std::size_t found = r.out.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << "\n---\n" << r.out;
      if (found != std::string::npos) at = found + part.size();
    }
    // Compares two truth values: whether the count grew must equal what the case expects.
    EXPECT_EQ(platform_.Uploads().size() > before, c.uploads);
    if (c.unknown_app) {
      EXPECT_EQ(r.out.find("Shareable url"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(folder / ".zipped_project.zip"));
  }
}

TEST_F(CommandsEndToEnd, ArchiveThatCannotBeWrittenIsReportedAndRemoved) {
  MakeProject(dir_);
  // The escape ends at the dot, which is no hex digit, so the name holds the single byte 0xFF,
  // which never occurs in valid UTF-8.
  WriteFile(dir_ / "bad\xff.py", "x\n");  // zip names must be UTF-8
  // An archive from an earlier run is already there, so the check below also shows that a failed
  // push clears the old file away.
  WriteFile(dir_ / ".zipped_project.zip", "left over");
  ProcessResult r = Quorvane({"push"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Preparing app for upload\nError preparing app\n"), std::string::npos)
      << r.out;
  // The push must stop after the failed packing and not send a partial archive.
  EXPECT_EQ(r.out.find("Uploading"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / ".zipped_project.zip"));
  EXPECT_TRUE(platform_.Uploads().empty());
}

TEST_F(CommandsEndToEnd, DryRunListsWithoutPackingOrUploading) {
  MakeProject(dir_);
  ProcessResult plain = Quorvane({"push", "--dry-run"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  // The size is right-aligned in twelve columns; "y = 2\n" is six bytes, and folders such as "./"
  // count as 0.
  EXPECT_NE(plain.out.find("           6  src/mod.py\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("           0  ./\n"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find(".venv"), std::string::npos) << plain.out;
  // The same eight entries that the push test finds in the real archive, so the listing and the
  // packing are held to one result.
  EXPECT_NE(plain.out.find("8 entries, "), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("Left out"), std::string::npos);

  ProcessResult explained = Quorvane({"push", "--dry-run", "--explain"});
  EXPECT_EQ(explained.status, 0) << explained.err;
  // --explain may only add lines after the plain listing, never change it.
  EXPECT_TRUE(explained.out.starts_with(plain.out)) << explained.out;
  // What is archived is listed by entry name, "/" separated on both systems; what is left out by
  // its relative path, with a backslash on Windows.
  const std::string sep = testing::kWindows ? "\\" : "/";
  // A file inside an excluded folder is listed as well, with the pattern that excluded it. For
  // .venv that is "*venv", whose star takes the dot; "venv*" would not match the name.
  for (const std::string& line : std::vector<std::string>{
           "  .git  (excluded by \".git\")\n", "  .git" + sep + "HEAD  (excluded by \".git\")\n",
           "  .venv  (excluded by \"*venv\")\n",
           "  .venv" + sep + "lib.py  (excluded by \"*venv\")\n"}) {
    EXPECT_NE(explained.out.find(line), std::string::npos) << line << explained.out;
  }
  EXPECT_TRUE(platform_.Uploads().empty());
  EXPECT_FALSE(fs::exists(dir_ / ".zipped_project.zip"));
}

// ---- log ----------------------------------------------------------------------------------

TEST_F(CommandsEndToEnd, LogWritesMessagesOnly) {
  MakeProject(dir_);
  auto script = platform_.GetScript();
  auto t = std::chrono::system_clock::now();
  // The messages cover the line feed rules: an empty one prints nothing at all, and one that
  // already ends in a line feed still gets another, which gives the blank line before "last".
  script.logs = {{t, "hello"}, {t, ""}, {t, "ends with a line feed\n"}, {t, "last"}};
  platform_.SetScript(script);
  ProcessResult r = Quorvane({"log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\nends with a line feed\n\nlast\n");

  ProcessResult missing = Quorvane({"log", "nowhere"});
  EXPECT_EQ(missing.status, 0);
  // The same answer and status as push gives for a missing folder, with no final line feed.
  EXPECT_EQ(missing.out, "Could not access \"nowhere\"");
}

// The platform refuses each request for the logs, so the first failure leads to one retry and the
// second ends the command, still with status 0.
TEST_F(CommandsEndToEnd, LogGivesUpAfterTheSecondFailure) {
  MakeProject(dir_);
  platform_.Fail("jobs.GetJobLogs", "logs unavailable");
  ProcessResult r = Quorvane({"log"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The group captures the error text once and \1 demands exactly the same text in the three later
  // places. A dot does not match a line feed, so the captured text is held to a single line.
  std::regex expected(
      "Error occurred listening for deploy logs\\.\nError: (.*logs "
      "unavailable.*)\nRetrying\\.\\.\\.\n"
      "Error occurred listening for deploy logs\\. This does not mean that you app will be "
      "unavailable\\.\nFirst error: \\1\nSecond error: \\1\nError listening for logs\\. \\1\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
}

// ---- app commands -------------------------------------------------------------------------

TEST_F(CommandsEndToEnd, ListShowsTheAccountsAppsAsPlainTextWhenPiped) {
  ProcessResult empty = Quorvane({"list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  // With no apps the header is still drawn and the widths come from the titles, except "Created
  // At": its ten letters stand in a column of eleven, the length of a date such as 2024-Jan-05.
  EXPECT_EQ(empty.out,
            "┌────┬──────┬─────────────┬─────────────┬───────────────┬────────────┐\n"
            "│ ID │ Name │ Description │ Created At  │ Shareable URL │ Public App │\n"
            "│ ── │ ──── │ ─────────── │ ─────────── │ ───────────── │ ────────── │\n"
            "└────┴──────┴─────────────┴─────────────┴───────────────┴────────────┘\n\n");

  platform::App first = MakeProject(dir_ / "a");
  platform::App second = MakeProject(dir_ / "b");
  ASSERT_TRUE(platform::Publish(second.id, Client()).has_value());
  ProcessResult r = Quorvane({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The output goes to a pipe here, so it may hold no terminal escape sequences.
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
  std::string today = [] {
    std::time_t now = std::time(nullptr);
    char text[16];
    // The date is taken in UTC through gmtime, so the local time zone does not shift the expected
    // day. Eleven characters and the closing zero fit into the buffer.
    std::strftime(text, sizeof text, "%Y-%b-%d", std::gmtime(&now));
    return std::string(text);
  }();
  // "Counts" is padded to the eleven letters of the title "Description", hence the run of spaces
  // before the bar.
  std::size_t row1 = r.out.find("│ " + first.id + " │ Counter │ Counts      │ " + today);
  std::size_t row2 = r.out.find("│ " + second.id + " │ Counter │ Counts      │ " + today);
  ASSERT_NE(row1, std::string::npos) << r.out;
  ASSERT_NE(row2, std::string::npos) << r.out;
  // Only the published app's row carries the mark, centred in its column.
  std::size_t row1_end = r.out.find('\n', row1);
  std::size_t row2_end = r.out.find('\n', row2);
  // The column is ten cells wide with a space on each side, so an empty one shows twelve spaces.
  // The mark takes two cells on a terminal, which leaves five spaces on either side of it.
  EXPECT_TRUE(r.out.substr(row1, row1_end - row1).ends_with("│            │")) << r.out;
  EXPECT_TRUE(r.out.substr(row2, row2_end - row2).ends_with("│     ✅     │")) << r.out;
}

TEST_F(CommandsEndToEnd, ListAndOrganizationListPrintJsonForScripts) {
  // An account without apps must still give a valid document, an empty array, so that scripts can
  // parse it without a special case.
  ProcessResult empty = Quorvane({"list", "--json"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");

  platform::App first = MakeProject(dir_ / "a");
  platform::App second = MakeProject(dir_ / "b");
  ASSERT_TRUE(platform::Publish(second.id, Client()).has_value());
  // Asked for again because `second` was filled in before the publishing and does not hold the
  // public address.
  auto published = platform::Query(second.id, Client());
  ASSERT_TRUE(published.has_value());
  ProcessResult r = Quorvane({"list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // ordered_json keeps the keys as they stand in the text; the plain type would sort them and the
  // key order below could not be checked.
  auto apps = nlohmann::ordered_json::parse(r.out);  // nothing but the one document
  ASSERT_TRUE(apps.is_array());
  ASSERT_EQ(apps.size(), 2u) << r.out;
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
  // The rows are expected in the order in which the apps were created.
  for (std::size_t i = 0; i < 2; ++i) {
    const platform::App& app = i == 0 ? first : *published;
    const auto& row = apps[i];
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "createdAt", "sharedUrl",
                                              "publicUrl"}));
    EXPECT_EQ(row["id"], app.id);
    EXPECT_EQ(row["name"], "Counter");
    EXPECT_EQ(row["description"], "Counts");
    EXPECT_EQ(row["sharedUrl"], app.shared_url);
    std::string created = row["createdAt"];
    EXPECT_TRUE(std::regex_match(created, rfc3339)) << created;
    auto parsed = ParseRFC3339(created);
    ASSERT_TRUE(parsed.has_value());
    // Reading the printed time back must give the very time the platform reported, so no fraction
    // of a second may be lost in printing.
    EXPECT_EQ(*parsed, app.created_at);
  }
  // An unpublished app keeps the key with a null value, so each row has the same keys.
  EXPECT_TRUE(apps[0]["publicUrl"].is_null());
  EXPECT_EQ(apps[1]["publicUrl"], published->public_url);

  // The account starts without an organization, so one is made through the binary itself to have
  // something to list.
  ASSERT_EQ(Quorvane({"organization", "create"}, "Acme Labs\n").status, 0);
  ProcessResult orgs = Quorvane({"organization", "list", "--json"});
  EXPECT_EQ(orgs.status, 0) << orgs.err;
  EXPECT_EQ(orgs.err, "");
  auto memberships = nlohmann::json::parse(orgs.out);
  ASSERT_EQ(memberships.size(), 1u) << orgs.out;
  EXPECT_EQ(memberships[0]["name"], "Acme Labs");
  EXPECT_TRUE(
      std::regex_match(std::string(memberships[0]["slug"]), std::regex("acme-labs-[a-z0-9]{8}")));
  EXPECT_EQ(memberships[0]["role"], "ADMIN");
  // Together with the three lookups above, this rules out further keys.
  EXPECT_EQ(memberships[0].size(), 3u);

  // Failures and hints go to standard error; standard output stays empty.
  ProcessResult failed =
      Quorvane({"list", "--json"}, "", {{"QUORVANE_API_URL", "http://127.0.0.1:9/query"}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("Error:  "), std::string::npos) << failed.err;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"list", "--json"},
        std::vector<std::string>{"organization", "list", "--json"}}) {
    // The empty value replaces the fixture's token. With --json this ends with status 1 and the
    // hint on standard error, whereas the plain `organization list` prints its hint on standard
    // output and ends with 0, as the stored login test shows.
    ProcessResult out = Quorvane(args, "", {{"QUORVANE_TOKEN", ""}});
    EXPECT_EQ(out.status, 1) << args[0];
    EXPECT_EQ(out.out, "") << args[0];
    EXPECT_NE(out.err.find("quorvane login"), std::string::npos) << out.err;
  }
}

// The steps form one sequence on one app, each relying on the state left by the step before, so
// they cannot be reordered or run alone.
TEST_F(CommandsEndToEnd, PublishUnpublishAndDeleteInEachState) {
  platform::App app = MakeProject(dir_);
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string public_url_line = "Access it here: ";
  // A trailing "*" marks an output whose rest is the public address. The second delete gets the
  // answer for an app missing from the database, not the one for a missing ID file, so the first
  // delete has to leave the ID file in place.
  const Step steps[] = {
      {{"unpublish"}, 0, "The app is currently not published to the public app gallery!\n"},
      {{"publish"}, 0, "The app has been published to the open app gallery!\nAccess it here: *"},
      {{"publish"},
       0,
       "The app has already been published to the open app gallery!\nAccess it here: *"},
      {{"unpublish"}, 0, "The app has been removed from the public app gallery!\n"},
      {{"delete"}, 0, "The app has been successfully removed from Quorvane\n"},
      {{"delete"},
       1,
       "Sorry, we could not find the app in our database. \nPlease, make sure that the App ID in "
       "the .quorvane.toml file is correct and try again.\n"},
      {{"publish"}, 1, "The app could not be found in the database.\n"},
      {{"unpublish"}, 1, "The app could not be found in the database.\n"},
  };
  std::string published_url;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0] + " " + std::to_string(&step - steps));
    ProcessResult r = Quorvane(step.args);
    EXPECT_EQ(r.status, step.status) << r.err;
    if (step.out.ends_with("*")) {
      std::string head = step.out.substr(0, step.out.size() - 1);
      // Fatal, because the address is cut out right after this prefix.
      ASSERT_TRUE(r.out.starts_with(head)) << r.out;
      std::string url = r.out.substr(head.size());
      EXPECT_TRUE(std::regex_match(url, std::regex("https://\\S+/app/public/[0-9a-f]+\n"))) << url;
      // The first publish sets the address and the repeated one must print the same, so asking
      // twice does not create a new link.
      if (published_url.empty()) published_url = url;
      EXPECT_EQ(url, published_url);
    } else {
      EXPECT_EQ(r.out, step.out);
    }
  }
}

// Unlike push, which answers both situations alike and ends with 0, these commands tell a missing
// ID file from an unreadable one and end with 1.
TEST_F(CommandsEndToEnd, AppCommandsWithoutOrWithAnUnreadableAppIdFile) {
  struct Case {
    std::string command;
    std::string missing;
    std::string unreadable;
  };
  const Case cases[] = {
      {"delete",
       "Sorry, we could not recognize your app in the specified directory. \nRun \"quorvane "
       "init\" to initialize the app in Quorvane.\n",
       "Whoops! An error occurred when reading the app ID. \n Please make sure you are in the "
       "correct directory and try again.\nError:  "},
      {"publish", kNotAnApp, "An error occurred reading the app ID\nError:  "},
      {"unpublish", kNotAnApp, "An error occurred reading the app ID\nError:  "},
  };
  // Only the subfolder gets an entry named like the ID file, and it is a folder, so reading it
  // fails. The fixture's own folder stays without one and serves the "missing" runs.
  fs::create_directories(dir_ / "unreadable" / ".tool_id.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ProcessResult missing = Quorvane({c.command});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, c.missing);
    ProcessResult unreadable = Quorvane({c.command}, "", {}, dir_ / "unreadable");
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_TRUE(unreadable.out.starts_with(c.unreadable)) << unreadable.out;
    // Text must follow the fixed beginning. The extra 1 allows for a final line feed, so a bare
    // "Error:  " with nothing after it would not pass.
    EXPECT_GT(unreadable.out.size(), c.unreadable.size() + 1);
  }
}

TEST_F(CommandsEndToEnd, DeleteFailureAnswer) {
  platform::App app = MakeProject(dir_);
  // The operation is refused by the platform although the app exists, which must not be reported
  // as an app that was not found.
  platform_.Fail("tools.Delete", "still running");
  ProcessResult r = Quorvane({"delete"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(
      "An error occurred while removing the app from Quorvane. Please try again.\nError:  "))
      << r.out;
  EXPECT_NE(r.out.find("still running"), std::string::npos) << r.out;
  // Asks the platform directly rather than through the binary, so the check does not rest on
  // another command.
  ASSERT_TRUE(platform::Query(app.id, Client()).has_value());  // still there
}

// ---- organizations and report ---------------------------------------------------------------

TEST_F(CommandsEndToEnd, OrganizationCreateTakesTheDefaultOnEnter) {
  // A lone line feed is an empty answer and accepts the suggested name.
  ProcessResult r = Quorvane({"organization", "create"}, "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Searched for rather than matched whole, because the prompt comes before it in the output. The
  // address ends in the name in lower case with hyphens, followed by eight characters that differ
  // from run to run.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nThe organization has been created!\n\nOrganization:\n  name     users "
                        "organization\n  url      https://web\\.test/app/organization/"
                        "users-organization-[a-z0-9]{8}\n\t\n$")))
      << r.out;
}

TEST_F(CommandsEndToEnd, OrganizationCreateAsksAgainAfterAnInvalidName) {
  // Two invalid names, then a valid one.
  ProcessResult r = Quorvane({"organization", "create"}, "bad_name!\nuser's team\nAcme Labs\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string invalid =
      "The input name contains invalid characters. Please choose another name or press ctrl + c "
      "to quit.\n";
  std::size_t first = r.out.find(invalid);
  ASSERT_NE(first, std::string::npos) << r.out;
  // Starting one character further on keeps the search from finding the first message again, so
  // two rejections are needed.
  EXPECT_NE(r.out.find(invalid, first + 1), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("users organization"), std::string::npos) << r.out;  // the shown default
  EXPECT_TRUE(std::regex_search(
      r.out,
      std::regex("\nThe organization has been created!\n\nOrganization:\n  name     Acme Labs\n"
                 "  url      https://web\\.test/app/organization/acme-labs-[a-z0-9]{8}\n\t\n$")))
      << r.out;

  // Shows that the organization was stored on the platform and not only announced, and that its
  // creator became its administrator.
  ProcessResult listed = Quorvane({"organization", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("│ Name      │ Slug"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("│ Acme Labs │ acme-labs-"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("│ ADMIN │"), std::string::npos) << listed.out;

  // The input ends after one invalid name. The command must then stop with an error instead of
  // asking for ever.
  ProcessResult ended = Quorvane({"organization", "create"}, "bad!\n");
  EXPECT_EQ(ended.status, 1);
  EXPECT_TRUE(ended.out.find(invalid) != std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("Error:  "), std::string::npos) << ended.out;
}

TEST_F(CommandsEndToEnd, ReportOpensTheWebAddressInTheBrowser) {
  // The second address holds what a shell would read as its own: it must arrive as it is.
  for (const std::string& url :
       {std::string(kWebUrl), std::string("https://web.test/r?a=1&b=%PATH%^\"x")}) {
    SCOPED_TRACE(url);
    // A new recorder for each address, so the text read back belongs to this run alone.
    RecordingBrowser browser;
    // These variables are applied last in Quorvane, so they take the place of the settings that
    // keep a browser from opening.
    auto env = browser.Environment();
    env["QUORVANE_WEB_URL"] = url;
    ProcessResult r = Quorvane({"report"}, "", env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Opening the report page in your default browser 👌\n");
    // The exact comparison also shows that the browser was started once and with one address.
    EXPECT_EQ(browser.Opened(), url + "\n");
  }
}

// A browser that fails to start is reported on standard output after the announcement, and the
// status stays 0.
TEST_F(CommandsEndToEnd, ReportWithABrowserThatCannotStart) {
  ProcessResult r = Quorvane({"report"}, "", {{"BROWSER", "/nonexistent/browser"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Opening the report page in your default browser 👌\nError: "))
      << r.out;
}

// ---- with the tokens in the Secret Service -------------------------------------------------

class StoredLoginEndToEnd : public CommandsEndToEnd {
 protected:
  void SetUp() override {
    // Without a session bus the tests are skipped, unless QV_REQUIRE_SECRET_SERVICE is set: then
    // they run and fail, so a setup that is meant to have the service cannot pass by skipping. On
    // Windows no bus is needed.
    if (!testing::kWindows && !Env("DBUS_SESSION_BUS_ADDRESS") &&
        !Env("QV_REQUIRE_SECRET_SERVICE")) {
      GTEST_SKIP() << "no session bus; run under scripts/with-secret-service";
    }
    CommandsEndToEnd::SetUp();
    // The tokens are filed under the host and port of the identity provider. Set only after the
    // skip above, so an empty value means that nothing was stored.
    tenant_ = "127.0.0.1:" + std::to_string(idp_.port());
  }
  // GoogleTest calls this after a skipped SetUp too, hence the check. The system's store outlives
  // the test, so the tokens have to be taken out again; the result is dropped because a test may
  // have ended before storing any.
  void TearDown() override {
    if (!tenant_.empty()) (void)credentials_.DeleteTokens(tenant_);
    CommandsEndToEnd::TearDown();
  }
  std::string tenant_;
  std::unique_ptr<auth::SecretStore> store_ = auth::NewSystemSecretStore(Env);
  // Refers to the object that store_ owns, so store_ must be declared first: it is then built
  // before this member and destroyed after it.
  auth::Credentials credentials_{*store_};
};

TEST_F(StoredLoginEndToEnd, LoggedOutCommandsHintAndLoggedInOnesUseTheStore) {
  // An empty variable counts as no token, which makes the commands turn to the stored login.
  const std::map<std::string, std::string> no_env_token = {{"QUORVANE_TOKEN", ""}};
  // The name is supplied but not used: the login is checked before the prompt, so the hint is the
  // whole output.
  ProcessResult create = Quorvane({"organization", "create"}, "Acme\n", no_env_token);
  EXPECT_EQ(create.status, 0);
  EXPECT_EQ(create.out, "Command requires login.\nUse \"quorvane login\" to login or sign up.\n");
  ProcessResult list = Quorvane({"organization", "list"}, "", no_env_token);
  EXPECT_EQ(list.status, 0);
  // Here the second line starts with a space, unlike the hint of `organization create`; both are
  // compared exactly.
  EXPECT_EQ(list.out, "Command requires login.\n Use \"quorvane login\" to login or sign up.\n");

  // Stored only after the logged-out runs, which need an empty store. It is the fixture's own
  // token, so the app made below belongs to the account that the stored login stands for.
  ASSERT_TRUE(credentials_.StoreAccessToken(tenant_, token_));
  ASSERT_TRUE(credentials_.StoreRefreshToken(tenant_, "refresh-token-1"));
  platform::App app = MakeProject(dir_);
  ProcessResult apps = Quorvane({"list"}, "", no_env_token);
  EXPECT_EQ(apps.status, 0) << apps.err;
  EXPECT_NE(apps.out.find("│ " + app.id + " │"), std::string::npos) << apps.out;
  ProcessResult pushed = Quorvane({"push"}, "", no_env_token);
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(LastLine(pushed.out), "Shareable url: " + app.shared_url + "\n");
  // A token read from the store must not show up in either stream, also not in the build output of
  // the push.
  for (const ProcessResult* r : {&apps, &pushed}) {
    EXPECT_EQ(r->out.find(token_), std::string::npos);
    EXPECT_EQ(r->err.find(token_), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::e2e
