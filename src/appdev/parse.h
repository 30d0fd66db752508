#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "session/app_definition.h"

namespace qv::appdev {

struct AppModuleNotFoundError {
  std::string module;
};

struct AppNotFoundError {
  std::string app;
  std::vector<std::string> found_apps;
};

struct AppCodeCoordinate {
  std::uint64_t line = 0;
  std::uint64_t offset = 0;
  bool operator==(const AppCodeCoordinate&) const = default;
};

struct AppSyntaxError {
  std::string msg;
  std::string context;
  AppCodeCoordinate pos;
};

struct AppUnknownError {
  std::string type_name;
  std::string traceback;
};

/// Why the reader could not load the app; the first present member is the one reported.
struct ParseAppDefinitionError {
  std::optional<AppModuleNotFoundError> module_not_found;
  std::optional<AppNotFoundError> app_not_found;
  std::optional<AppSyntaxError> syntax;
  std::optional<AppUnknownError> unknown;
};

/// The reader's one JSON answer.
struct ParseAppDefinitionResult {
  std::optional<session::AppDefinition> app;
  std::optional<ParseAppDefinitionError> error;
  /// With `read --imports`: files of the developer's code the app imported.
  std::vector<std::string> imports;
};

/// Reads the reader's answer and links the definition's elements to their parents. Fails when it is
/// not exactly one JSON document of the expected shape (logged as "Failed to unmarshal app
/// definition").
Result<ParseAppDefinitionResult> ParseAppDefinition(std::string_view data);

Status DecodeJson(const json::Value& v, AppModuleNotFoundError& out);
Status DecodeJson(const json::Value& v, AppNotFoundError& out);
Status DecodeJson(const json::Value& v, AppCodeCoordinate& out);
Status DecodeJson(const json::Value& v, AppSyntaxError& out);
Status DecodeJson(const json::Value& v, AppUnknownError& out);
Status DecodeJson(const json::Value& v, ParseAppDefinitionError& out);
Status DecodeJson(const json::Value& v, ParseAppDefinitionResult& out);

}  // namespace qv::appdev
