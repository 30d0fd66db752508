#include "appdev/parse.h"

#include "common/log.h"

namespace qv::appdev {

Status DecodeJson(const json::Value& v, AppModuleNotFoundError& out) {
  json::ObjectReader r(v, "AppModuleNotFoundError");
  r.Field("module", out.Module);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, AppNotFoundError& out) {
  json::ObjectReader r(v, "AppNotFoundError");
  r.Field("app", out.App).Field("found_apps", out.FoundApps);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, AppCodeCoordinate& out) {
  json::ObjectReader r(v, "AppCodeCoordinate");
  r.Field("line", out.Line).Field("offset", out.Offset);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, AppSyntaxError& out) {
  json::ObjectReader r(v, "AppSyntaxError");
  r.Field("msg", out.Msg).Field("context", out.Context).Field("pos", out.Pos);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, AppUnknownError& out) {
  json::ObjectReader r(v, "AppUnknownError");
  r.Field("typename", out.Typename).Field("traceback", out.Traceback);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, ParseAppDefinitionError& out) {
  json::ObjectReader r(v, "ParseAppDefinitionError");
  r.Field("modulenotfound", out.ModuleNotFound)
      .Field("appnotfound", out.AppNotFound)
      .Field("appsyntax", out.Syntax)
      .Field("unknown", out.Unknown);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, ParseAppDefinitionResult& out) {
  json::ObjectReader r(v, "ParseAppDefinitionResult");
  r.Field("app", out.App).Field("error", out.Error);
  return r.Finish();
}

Result<ParseAppDefinitionResult> ParseAppDefinition(std::string_view data) {
  ParseAppDefinitionResult result;
  auto value = json::Parse(data);
  Status decoded = value ? DecodeJson(*value, result) : Status(Fail(value.error()));
  if (!decoded) {
    log::Warn("Failed to unmarshal app definition", {{"definition", data}});
    return Fail(decoded.error());
  }
  if (result.App) result.App->SetElementParents();
  return result;
}

}  // namespace qv::appdev
