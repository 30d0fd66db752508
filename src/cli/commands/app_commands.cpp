/*
 * Holds the steps that the listing and current-app commands share. A listing turns its records
 * into a table or a JSON array, with separate builders for apps and organizations, and UseColor
 * decides how the table is styled. Error texts go through PlainText before they are printed.
 * ReadCurrentApp reads the ID from the working directory and queries the platform only when that
 * worked, so callers get both parts or nothing.
 */
#include "cli/commands/app_commands.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/authenticator.h"
#include "cli/color.h"
#include "cli/terminal_text.h"
#include "project/tool_id.h"

namespace qv::cli::app_commands {

bool LoggedIn(Context& ctx) {
  if (ctx.getenv) {
    // A non-empty token answers at once, without consulting the credential store; an empty one
    // counts as unset and falls through to the store.
    auto token = ctx.getenv(std::string(auth::kTokenEnvironmentVariable));
    if (token && !token->empty()) return true;
  }
  return ctx.authenticator != nullptr &&
         ctx.authenticator->GetLoggedInUserFromKeyring().has_value();
}

void PrintWithError(std::ostream& out, std::string_view text, const Error& error) {
  out << text << " " << PlainText(error.Message()) << "\n";
}

int ReportFailure(std::ostream& out, const Error& error) {
  out << PlainText(error.Message()) << "\n";
  PrintWithError(out, "Error: ", error);
  return 1;
}

void PrintTable(Context& ctx, const table::Table& table) {
  ctx.out << table.Render(UseColor(ctx)) << "\n";
}

std::string FormatCreatedAt(std::chrono::system_clock::time_point time) {
  // English month names whatever the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring rather than truncating keeps times before 1970 on their own day. For 2024-04-10 23:59
  // UTC, month() is 4, so index 3 gives "Apr" and the result is "2024-Apr-10".
  std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{:04d}-{}-{:02d}", static_cast<int>(date.year()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<unsigned>(date.day()));
}

table::Table AppTable(const std::vector<platform::App>& apps) {
  table::Table table({"ID", "Name", "Description", "Created At ", "Shareable URL", "Public App"});
  table.SetAlign(5, table::Align::kCenter);
  for (const platform::App& app : apps) {
    // Cells must follow the order of the headers above; an app without a public URL leaves the
    // last one blank.
    table.AddRow({app.id, app.name, app.description, FormatCreatedAt(app.created_at),
                  app.shared_url, app.public_url.empty() ? "" : "✅"});
  }
  return table;
}

table::Table OrganizationTable(const platform::User& user) {
  table::Table table({"Name", "Slug", "Role"});
  for (const platform::OrganizationMembership& membership : user.memberships) {
    table.AddRow({membership.organization.name, membership.organization.slug, membership.role});
  }
  return table;
}

namespace {

// Platform texts are not trusted to be UTF-8; a bad byte becomes U+FFFD rather than an abort.
std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string AppsJson(const std::vector<platform::App>& apps) {
  auto rows = nlohmann::ordered_json::array();
  for (const platform::App& app : apps) {
    // ordered_json keeps the members in the order written here; a plain json object would sort
    // them by name.
    rows.push_back({
        {"id", app.id},
        {"name", app.name},
        {"description", app.description},
        {"createdAt", FormatRFC3339(app.created_at)},
        {"sharedUrl", app.shared_url},
        {"publicUrl", app.public_url.empty() ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json(app.public_url)},
    });
  }
  return Dump(rows);
}

std::string OrganizationsJson(const platform::User& user) {
  auto rows = nlohmann::ordered_json::array();
  for (const platform::OrganizationMembership& membership : user.memberships) {
    rows.push_back({{"name", membership.organization.name},
                    {"slug", membership.organization.slug},
                    {"role", membership.role}});
  }
  return Dump(rows);
}

std::optional<CurrentApp> ReadCurrentApp(std::ostream& out, const platform::GraphQLClient& client,
                                         const CurrentAppWords& words) {
  auto app_id = project::ReadToolID(".");
  if (!app_id) {
    // A missing ID file just means this is not an app folder, so its error text is left out; any
    // other read error is printed.
    if (app_id.error().Is(project::ErrToolIDNotFound)) {
      out << words.not_an_app;
    } else {
      out << words.unreadable;
      PrintWithError(out, "Error: ", app_id.error());
    }
    return std::nullopt;
  }
  auto app = platform::Query(*app_id, client);
  if (!app) {
    out << words.unknown;
    return std::nullopt;
  }
  return CurrentApp{*app_id, *app};
}

}  // namespace qv::cli::app_commands
