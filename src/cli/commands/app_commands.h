#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/table/table.h"
#include "common/error.h"
#include "platform/operations.h"

/// What the app and organization commands share.
namespace qv::cli::app_commands {

/// Whether someone is logged in: $QUORVANE_TOKEN is set, or the credential store holds a user.
bool LoggedIn(Context& ctx);

/// `text`, one blank, the error's text and a line feed.
void PrintWithError(std::ostream& out, std::string_view text, const Error& error);

/// A query that failed, as the commands report it: its text, then "Error: " and the text again.
/// Gives the commands' exit status for it, 1.
int ReportFailure(std::ostream& out, const Error& error);

/// The table drawn for the terminal on standard output.
void PrintTable(Context& ctx, const table::Table& table);

/// The end of a listing command: its records on standard output, as JSON (`json`) or as a table,
/// or the query's failure on `out`. Gives the exit status.
template <typename Records>
int ShowRecords(Context& ctx, bool json, std::ostream& out, const Result<Records>& records,
                std::string (*as_json)(const Records&), table::Table (*as_table)(const Records&)) {
  if (!records) return ReportFailure(out, records.error());
  if (json) {
    ctx.out << as_json(*records);
  } else {
    PrintTable(ctx, as_table(*records));
  }
  return 0;
}

/// The creation date as the app table shows it: UTC, "2024-Apr-10".
std::string FormatCreatedAt(std::chrono::system_clock::time_point time);

table::Table AppTable(const std::vector<platform::App>& apps);
table::Table OrganizationTable(const platform::User& user);

inline constexpr std::string_view kJsonFlagUsage =
    "Print the records as one JSON array instead of the table";

/// The rows of the tables as one JSON array, for scripts (`--json`): stable member names, times
/// in RFC 3339, an unpublished app's "publicUrl" null. Ends with a line feed.
std::string AppsJson(const std::vector<platform::App>& apps);
std::string OrganizationsJson(const platform::User& user);

/// The app of the current directory and what the platform knows of it, for publish and
/// unpublish. A missing or unreadable ID file or an app the platform does not know is reported
/// on `out` and gives nullopt.
struct CurrentApp {
  std::string id;
  platform::App app;
};
/// What ReadCurrentApp says when it cannot give the app; each text ends with a line feed.
struct CurrentAppWords {
  std::string_view not_an_app =
      "The current directory is not a quorvane app \nrun \"quorvane init\" to initialize a "
      "quorvane app in the current directory\n";
  std::string_view unreadable = "An error occurred reading the app ID\n";  // the error follows
  std::string_view unknown = "The app could not be found in the database.\n";
};
std::optional<CurrentApp> ReadCurrentApp(std::ostream& out, const platform::GraphQLClient& client,
                                         const CurrentAppWords& words = {});

}  // namespace qv::cli::app_commands
