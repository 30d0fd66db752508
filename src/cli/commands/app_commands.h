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

/// The creation date as the app table shows it: UTC, "2024-Apr-10".
std::string FormatCreatedAt(std::chrono::system_clock::time_point time);

table::Table AppTable(const std::vector<platform::App>& apps);
table::Table OrganizationTable(const platform::User& user);

/// The app ID of the current directory for publish and unpublish; a missing or unreadable file
/// is reported on `out` and gives nullopt.
std::optional<std::string> ReadAppID(std::ostream& out);

/// Whether the tables are drawn in colour on `ctx.out`.
bool UseColor(const Context& ctx);

}  // namespace qv::cli::app_commands
