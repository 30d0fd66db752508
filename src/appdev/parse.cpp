/*
 * Turns the reader's JSON text into typed records. ParseAppDefinition parses the text, then
 * decodes it into a result whose fields lead on to the nested error types. Each decoder binds JSON
 * keys to members through an ObjectReader and returns the status from Finish, which callers check
 * before using the output.
 */
#include "appdev/parse.h"

#include "common/log.h"

namespace qv::appdev {

Status DecodeJson(const json::Value& v, AppModuleNotFoundError& out) {
  json::ObjectReader r(v, "AppModuleNotFoundError");
  r.Field("module", out.module);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, AppNotFoundError& out) {
  json::ObjectReader r(v, "AppNotFoundError");
  r.Field("app", out.app).Field("found_apps", out.found_apps);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, AppCodeCoordinate& out) {
  json::ObjectReader r(v, "AppCodeCoordinate");
  r.Field("line", out.line).Field("offset", out.offset);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, AppSyntaxError& out) {
  json::ObjectReader r(v, "AppSyntaxError");
  r.Field("msg", out.msg).Field("context", out.context).Field("pos", out.pos);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, AppUnknownError& out) {
  json::ObjectReader r(v, "AppUnknownError");
  // The key is a C++ keyword, so the member that receives it is spelled type_name.
  r.Field("typename", out.type_name).Field("traceback", out.traceback);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, ParseAppDefinitionError& out) {
  json::ObjectReader r(v, "ParseAppDefinitionError");
  r.Field("modulenotfound", out.module_not_found)
      .Field("appnotfound", out.app_not_found)
      .Field("appsyntax", out.syntax)
      .Field("unknown", out.unknown);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, ParseAppDefinitionResult& out) {
  json::ObjectReader r(v, "ParseAppDefinitionResult");
  r.Field("app", out.app).Field("error", out.error).Field("imports", out.imports);
  return r.Finish();
}

Result<ParseAppDefinitionResult> ParseAppDefinition(std::string_view data) {
  ParseAppDefinitionResult result;
  auto value = json::Parse(data);
  // Parse and decode failures end in one status, so both take the logging branch below and a
  // partly filled result is never returned.
  Status decoded = value ? DecodeJson(*value, result) : Status(Fail(value.error()));
  if (!decoded) {
    log::Warn("Failed to unmarshal app definition", {{"definition", data}});
    return Fail(decoded.error());
  }
  // An answer that carries only an error has no app to link.
  if (result.app) result.app->SetElementParents();
  return result;
}

}  // namespace qv::appdev
