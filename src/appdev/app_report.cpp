/*
 * Turns one report's JSON text into an ActionReport by parsing it, decoding it into file-local
 * records shaped like the JSON, then building the result from those; the first step to fail ends
 * the work with its error.
 */
#include "appdev/app_report.h"

#include "common/json.h"

namespace qv::appdev {
namespace {

struct ErrorRecord {
  std::string type;
  std::string message;
  std::string traceback;
};

Status DecodeJson(const json::Value& v, ErrorRecord& out) {
  json::ObjectReader r(v, "ActionError");
  r.Field("type", out.type).Field("message", out.message).Field("traceback", out.traceback);
  return r.Finish();
}

struct Record {
  std::optional<std::string> action;
  std::optional<ErrorRecord> error;
};

Status DecodeJson(const json::Value& v, Record& out) {
  json::ObjectReader r(v, "ActionReport");
  r.Field("action", out.action).Field("error", out.error);
  return r.Finish();
}

}  // namespace

Result<ActionReport> ParseAppReport(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Fail(value.error());
  if (!value->is_object()) return Fail("app report: not an object");
  Record record;
  if (auto decoded = DecodeJson(*value, record); !decoded) return Fail(decoded.error());
  // Only an unset action fails here; an empty string passes and becomes the element ID.
  if (!record.action) return Fail("app report: no action");
  ActionReport report{.element_id = *record.action};
  if (record.error) {
    // The ID is copied, since report and error both carry it: action "3" gives "3" in each.
    report.error = ActionError{.element_id = *record.action,
                               .type = std::move(record.error->type),
                               .message = std::move(record.error->message),
                               .traceback = std::move(record.error->traceback)};
  }
  return report;
}

}  // namespace qv::appdev
