#include "http/graphql_handler.h"

#include "http/multipart.h"

namespace qv::http {

using Json = nlohmann::ordered_json;

const Upload* GraphQLRequest::UploadFor(const Json& value) const {
  if (!value.is_object() || !value.contains("__upload") || !value["__upload"].is_string()) return nullptr;
  const std::string& key = value["__upload"].get_ref<const std::string&>();
  for (const auto& upload : uploads) {
    if (upload->Field() == key) return upload.get();
  }
  return nullptr;
}

RequestContext ContextFromHeaders(const Headers& headers) {
  RequestContext context;
  context.organization = std::string(headers.Value("Organization"));
  context.authorization = std::string(headers.Value("Authorization"));
  return context;
}

Response JsonResponse(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.Set("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

std::optional<TransportError> DecodeOperation(const Json& object, GraphQLRequest& out) {
  if (!object.is_object()) return TransportError{"the operation must be a JSON object"};
  auto text = [&](const char* name, std::string& field) -> bool {
    if (!object.contains(name) || object[name].is_null()) return true;
    if (!object[name].is_string()) return false;
    field = object[name].get<std::string>();
    return true;
  };
  if (!text("query", out.query)) return TransportError{"query must be a string"};
  if (!text("operationName", out.operation_name)) return TransportError{"operationName must be a string"};
  if (object.contains("variables") && !object["variables"].is_null()) {
    if (!object["variables"].is_object()) return TransportError{"variables must be an object"};
    out.variables = object["variables"];
  }
  if (object.contains("extensions") && !object["extensions"].is_null()) {
    if (!object["extensions"].is_object()) return TransportError{"extensions must be an object"};
    out.extensions = object["extensions"];
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kGraphQLResponse = "application/graphql-response+json";

Response Error(const TransportError& error) { return JsonResponse(error.status, ErrorResponse(error)); }

std::optional<Json> ParseJson(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<TransportError> DecodeGet(const Request& request, GraphQLRequest& out) {
  for (auto& [key, value] : ParseQuery(request.query)) {
    if (key == "query") {
      out.query = value;
    } else if (key == "operationName") {
      out.operation_name = value;
    } else if (key == "variables" || key == "extensions") {
      auto json = ParseJson(value);
      if (!json || !json->is_object()) return TransportError{key + " could not be decoded"};
      (key == "variables" ? out.variables : out.extensions) = std::move(*json);
    }
  }
  return std::nullopt;
}

/// Puts {"__upload": key} at a dotted path such as "variables.files.1".
std::optional<TransportError> PlaceUpload(Json& operation, std::string_view path, const std::string& key) {
  if (!path.starts_with("variables.")) {
    return TransportError{"invalid operations paths for key " + key};
  }
  Json* node = &operation;
  while (!path.empty()) {
    std::size_t dot = path.find('.');
    std::string part(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (node->is_array()) {
      std::size_t index = 0;
      try {
        index = std::stoul(part);
      } catch (...) {
        return TransportError{"invalid operations paths for key " + key};
      }
      if (index >= node->size()) return TransportError{"invalid operations paths for key " + key};
      node = &(*node)[index];
    } else if (node->is_object() && node->contains(part)) {
      node = &(*node)[part];
    } else {
      return TransportError{"invalid operations paths for key " + key};
    }
  }
  *node = Json{{"__upload", key}};
  return std::nullopt;
}

std::optional<TransportError> DecodeMultipart(const Request& request, GraphQLRequest& out) {
  if (!request.form) return TransportError{"failed to parse multipart form"};
  const MultipartForm& form = *request.form;
  auto ops_field = form.fields.find("operations");
  if (ops_field == form.fields.end()) return TransportError{"operations form field is missing"};
  auto operations = ParseJson(ops_field->second);
  if (!operations || !operations->is_object()) return TransportError{"operations form field could not be decoded"};
  auto map_field = form.fields.find("map");
  if (map_field == form.fields.end()) return TransportError{"map form field is missing"};
  auto map = ParseJson(map_field->second);
  if (!map || !map->is_object()) return TransportError{"map form field could not be decoded"};
  for (auto& [key, paths] : map->items()) {
    auto file = form.File(key);
    if (!file) return TransportError{"failed to get key " + key + " from form"};
    if (!paths.is_array()) return TransportError{"invalid operations paths for key " + key};
    for (const auto& path : paths) {
      if (!path.is_string()) return TransportError{"invalid operations paths for key " + key};
      if (auto err = PlaceUpload(*operations, path.get<std::string>(), key)) return err;
    }
    out.uploads.push_back(file);
  }
  return DecodeOperation(*operations, out);
}

bool Accepts(std::string_view accept, std::string_view media) {
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    if (MediaType(accept.substr(0, comma)) == media) return true;
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
  }
  return false;
}

// Each part of a multipart/mixed body with boundary "-": the delimiter line, then the part.
std::string Part(std::string_view json) {
  std::string out = "\r\n---\r\nContent-Type: application/json; charset=utf-8\r\n\r\n";
  out += json;
  return out;
}

// A response without deferred parts stays plain JSON; otherwise each response is one part of a
// multipart/mixed body, sent as it is produced.
Response IncrementalResponse(std::function<std::optional<std::string>()> next) {
  std::string first = next().value_or("{}");
  Json parsed = Json::parse(first, nullptr, false);
  if (!parsed.is_object() || parsed.value("hasNext", false) != true) return JsonResponse(200, std::move(first));
  Response response;
  response.headers.Set("Content-Type", "multipart/mixed; boundary=\"-\"");
  response.body = Part(first);
  response.more_body = [next = std::move(next), ended = false]() mutable -> std::optional<std::string> {
    if (ended) return std::nullopt;
    if (auto payload = next()) return Part(*payload);
    ended = true;
    return "\r\n-----\r\n";
  };
  return response;
}

}  // namespace

Handler GraphQLHttpHandler(std::shared_ptr<GraphQLService> service,
                           std::shared_ptr<PersistedQueries> persisted, OriginPolicy policy) {
  Handler serve = [service, persisted, policy](Request& request) -> Response {
    // Pages of other sites may not drive the API: no CORS answer lets them read it, and this
    // keeps their simple (unpreflighted) requests, such as form posts, from acting on it.
    if (auto origin = request.headers.Get("Origin"); origin && !policy.Allowed(*origin)) {
      return Error({"origin not allowed", "", 403});
    }
    if (request.headers.Has("Upgrade")) {
      Response upgrade;
      upgrade.upgrade_websocket = true;
      upgrade.websocket_service = service;
      return upgrade;
    }
    if (request.method == "OPTIONS") {
      Response response;
      response.headers.Set("Allow", "OPTIONS, GET, POST");
      return response;
    }
    if (request.method == "HEAD") {
      Response response;
      response.status = 405;
      return response;
    }

    GraphQLRequest operation;
    const std::string media = MediaType(request.headers.Value("Content-Type"));
    if (request.method == "GET") {
      if (auto err = DecodeGet(request, operation)) return Error(*err);
    } else if (request.method == "POST" && media == "application/json") {
      auto body = ParseJson(request.body);
      if (!body) return Error({"json request body could not be decoded"});
      if (auto err = DecodeOperation(*body, operation)) return Error(*err);
    } else if (request.method == "POST" && media == "multipart/form-data") {
      if (request.form_error) return Error({*request.form_error});
      if (auto err = DecodeMultipart(request, operation)) return Error(*err);
    } else {
      return Error({"transport not supported"});
    }

    if (auto err = persisted->Resolve(operation)) return Error(*err);
    if (request.method == "GET" && service->KindOf(operation).value_or(OperationKind::kQuery) != OperationKind::kQuery) {
      return Error({"GET requests only allow query operations", "", 406});
    }
    RequestContext context = ContextFromHeaders(request.headers);
    if (Accepts(request.headers.Value("Accept"), "multipart/mixed") &&
        service->KindOf(operation).value_or(OperationKind::kQuery) != OperationKind::kSubscription) {
      return IncrementalResponse(service->ExecuteIncremental(operation, context));
    }
    return JsonResponse(200, service->Execute(operation, context));
  };
  // A client that asks for the GraphQL response media type gets it, and learns from the status
  // when its request never ran (an answer without "data": unparsable, invalid, bad variables).
  // Everyone else keeps 200 for those, as the platform's own clients expect.
  return [serve = std::move(serve)](Request& request) {
    Response response = serve(request);
    if (!Accepts(request.headers.Value("Accept"), kGraphQLResponse) ||
        response.headers.Value("Content-Type") != "application/json") {
      return response;
    }
    response.headers.Set("Content-Type", std::string(kGraphQLResponse) + "; charset=utf-8");
    if (response.status == 200) {
      Json answer = Json::parse(response.body, nullptr, false);
      if (answer.is_object() && !answer.contains("data")) response.status = 400;
    }
    return response;
  };
}

}  // namespace qv::http
