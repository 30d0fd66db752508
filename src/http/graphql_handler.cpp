/*
 * Turns HTTP requests into GraphQL operations and their results into HTTP responses. The handler
 * settles origin, upgrade, method and media type itself, and gives what remains to a
 * GraphQLAnswer, which takes the request's contents over. Its Start decodes them into a
 * GraphQLRequest, resolves persisted queries and starts the service; Poll then hands out responses
 * until it reports the end, with Wait telling when to poll again. Start may have to be called
 * twice, because a request can turn out heavy only after it is decoded. Single answers and early
 * errors alike pass through InResponseMedia, which settles the media type and status.
 */
#include "http/graphql_handler.h"

#include <expected>

#include "common/json_reader.h"
#include "http/multipart.h"

namespace qv::http {

using Json = nlohmann::ordered_json;

// Finds the upload that a variable stands for by the marker object PlaceUpload left in its place.
// Null when the value has no string marker or no upload has that key; the upload stays owned by
// the request.
const Upload* GraphQLRequest::UploadFor(const json::Node& value) const {
  const json::Node* marker = value.Find("__upload");
  if (!marker || !marker->IsString()) return nullptr;
  const std::string& key = marker->AsString();
  for (const auto& upload : uploads) {
    if (upload->Field() == key) return upload.get();
  }
  return nullptr;
}

bool RefusedBeforeExecution(std::string_view response) {
  // Responses that ran begin with their data or carry it after their errors; only error
  // answers need a closer look.
  if (!response.starts_with("{\"errors\":")) return false;
  // With exceptions off, text that does not parse gives a discarded value, which is no object, so
  // the result is false. An answer with only "errors" gives true; one that also has "data":null
  // gives false, as the member is present.
  Json parsed = Json::parse(response, nullptr, false);
  return parsed.is_object() && !parsed.contains("data");
}

TransportContext ContextFromHeaders(const Headers& headers) {
  TransportContext context;
  context.organization = std::string(headers.Value("Organization"));
  context.authorization = std::string(headers.Value("Authorization"));
  return context;
}

Response JsonResponse(int status, std::string body) {
  return TextResponse(status, "application/json", std::move(body));
}

namespace {

// Returns the first member of that name, as a pointer into the object that callers may move from
// or overwrite.
json::Node* MemberOf(json::Node& object, std::string_view name) {
  for (auto& [key, value] : object.MutableMembers()) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

// Takes the object apart: texts are copied, variables and extensions moved out. Unknown members
// are ignored. When it refuses, fields decoded before the bad one stay set in out.
TransportStatus DecodeOperation(json::Node&& object, GraphQLRequest& out) {
  if (!object.IsObject()) return Refuse({"the operation must be a JSON object"});
  auto text = [&](std::string_view name, std::string& field) -> bool {
    const json::Node* value = object.Find(name);
    // A null member counts as absent, so the field keeps the value it had.
    if (!value || value->IsNull()) return true;
    if (!value->IsString()) return false;
    field = value->AsString();
    return true;
  };
  if (!text("query", out.query)) return Refuse({"query must be a string"});
  if (!text("operationName", out.operation_name)) return Refuse({"operationName must be a string"});
  if (json::Node* value = MemberOf(object, "variables"); value && !value->IsNull()) {
    if (!value->IsObject()) return Refuse({"variables must be an object"});
    out.variables = std::move(*value);
  }
  if (json::Node* value = MemberOf(object, "extensions"); value && !value->IsNull()) {
    if (!value->IsObject()) return Refuse({"extensions must be an object"});
    out.extensions = std::move(*value);
  }
  return {};
}

namespace {

constexpr std::string_view kGraphQLResponse = "application/graphql-response+json";

Response Error(const TransportError& error) {
  return JsonResponse(error.status, ErrorResponse(error));
}

/// A client's JSON object, or the 400 for `what`: it does not parse, is no object, or nests
/// deeper than the reader takes (said so, as that is not a syntax error the client can see).
std::expected<json::Node, TransportError> ReadObject(std::string_view text,
                                                     const std::string& what) {
  auto value = json::ReadClientJson(text);
  if (!value && value.error().Is(json::ErrJsonTooDeep)) {
    return Refuse({what + " could not be decoded: " + value.error().Message()});
  }
  if (!value || !value->IsObject()) return Refuse({what + " could not be decoded"});
  return std::move(*value);
}

// Unknown parameters are skipped, and a repeated one replaces the earlier value. Unlike in a POST
// body, variables=null is refused, because ReadObject takes nothing but objects.
TransportStatus DecodeGet(const std::string& query, GraphQLRequest& out) {
  for (auto& [key, value] : ParseQuery(query)) {
    if (key == "query") {
      out.query = std::move(value);
    } else if (key == "operationName") {
      out.operation_name = std::move(value);
    } else if (key == "variables" || key == "extensions") {
      auto json = ReadObject(value, key);
      if (!json) return Refuse(json.error());
      (key == "variables" ? out.variables : out.extensions) = std::move(*json);
    }
  }
  return {};
}

/// Puts {"__upload": key} at a dotted path such as "variables.files.1".
TransportStatus PlaceUpload(json::Node& operation, std::string_view path, const std::string& key) {
  if (!path.starts_with("variables.")) {
    return Refuse({"invalid operations paths for key " + key});
  }
  // Walks the path one part at a time through values that must already exist. For
  // "variables.files.1" it steps to the member variables, then to files, then to item 1 of that
  // array, whose value is replaced by the marker.
  json::Node* node = &operation;
  while (!path.empty()) {
    std::size_t dot = path.find('.');
    std::string part(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (node->IsArray()) {
      std::size_t index = 0;
      try {
        // Text that is no number, or one too large, throws and is refused. A negative number wraps
        // to a huge index, which the size check below refuses.
        index = std::stoul(part);
      } catch (...) {
        return Refuse({"invalid operations paths for key " + key});
      }
      if (index >= node->size()) return Refuse({"invalid operations paths for key " + key});
      node = &node->MutableItems()[index];
    } else if (json::Node* member = node->IsObject() ? MemberOf(*node, part) : nullptr) {
      node = member;
    } else {
      return Refuse({"invalid operations paths for key " + key});
    }
  }
  std::vector<json::Node::Member> marker;
  marker.emplace_back("__upload", json::Node::String(key));
  *node = json::Node::Object(std::move(marker));
  return {};
}

TransportStatus DecodeMultipart(const MultipartForm& form, GraphQLRequest& out) {
  auto ops_field = form.fields.find("operations");
  if (ops_field == form.fields.end()) return Refuse({"operations form field is missing"});
  auto operations = ReadObject(ops_field->second, "operations form field");
  if (!operations) return Refuse(operations.error());
  auto map_field = form.fields.find("map");
  if (map_field == form.fields.end()) return Refuse({"map form field is missing"});
  auto map = ReadObject(map_field->second, "map form field");
  if (!map) return Refuse(map.error());
  // Each map key names a file of the form, and its value lists the places in the operations that
  // use it, such as {"0": ["variables.file"]}. A file used in several places is still added to the
  // uploads once.
  for (const auto& [key, paths] : map->Members()) {
    auto file = form.File(key);
    if (!file) return Refuse({"failed to get key " + key + " from form"});
    if (!paths.IsArray()) return Refuse({"invalid operations paths for key " + key});
    for (const auto& path : paths.Items()) {
      if (!path.IsString()) return Refuse({"invalid operations paths for key " + key});
      if (auto placed = PlaceUpload(*operations, path.AsString(), key); !placed) return placed;
    }
    out.uploads.push_back(file);
  }
  // Must come after the markers are placed, since it moves the variables out of operations.
  return DecodeOperation(std::move(*operations), out);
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
  // The delimiter is "--" followed by the boundary "-", hence three dashes.
  std::string out = "\r\n---\r\nContent-Type: application/json; charset=utf-8\r\n\r\n";
  out += json;
  return out;
}
// Two more dashes after the delimiter close the body, which makes five.
constexpr std::string_view kLastDelimiter = "\r\n-----\r\n";

// A client that asks for the GraphQL response media type gets it, and learns from the status
// when its request never ran (an answer without "data": unparsable, invalid, bad variables).
// Everyone else keeps 200 for those, as the platform's own clients expect.
Response InResponseMedia(std::string_view accept, Response response) {
  // Only plain application/json is rewritten. Multipart heads and pending responses without a
  // content type pass unchanged, and so does an answer already converted, so a second pass has no
  // effect.
  if (!Accepts(accept, kGraphQLResponse) ||
      response.headers.Value("Content-Type") != "application/json") {
    return response;
  }
  response.headers.Set("Content-Type", std::string(kGraphQLResponse) + "; charset=utf-8");
  // Only a 200 becomes 400; errors with a status of their own, such as 403 or 503, keep it.
  if (response.status == 200 && RefusedBeforeExecution(response.body)) response.status = 400;
  return response;
}

enum class Transport { kGet, kPostJson, kMultipart };

/// One GraphQL request over HTTP, from decoding to its answer. A response without deferred
/// parts is one JSON answer; otherwise each response is one part of a multipart/mixed body,
/// sent as it is produced. A subscription answers with its first event.
class GraphQLAnswer final : public PendingAnswer {
 public:
  // Moves the query, body and form out of the request, which must not be read for them afterwards.
  // What is needed from the headers is copied.
  GraphQLAnswer(std::shared_ptr<GraphQLService> service,
                std::shared_ptr<PersistedQueries> persisted, std::shared_ptr<AnswerBudget> answers,
                Request& request, Transport transport)
      : service_(std::move(service)),
        persisted_(std::move(persisted)),
        answers_(std::move(answers)),
        transport_(transport),
        query_string_(std::move(request.query)),
        body_(std::move(request.body)),
        form_(std::move(request.form)),
        form_error_(std::move(request.form_error)),
        context_(ContextFromHeaders(request.headers)),
        accept_(request.headers.Value("Accept")) {
    // Uploaded files are left out of the size: only the text to be decoded as the operation makes
    // a request heavy.
    std::size_t size = query_string_.size() + body_.size();
    if (form_) {
      if (auto ops = form_->fields.find("operations"); ops != form_->fields.end())
        size += ops->second.size();
    }
    heavy_ = size > kMaxInlineRequestBytes;
  }

  bool Heavy() const override { return heavy_; }
  bool Started() const override { return started_; }

  // Decoding happens in the first call only, as it consumes the body. If that call returns with
  // Started() still false, the request has just become heavy and Start has to be called again.
  void Start() override {
    if (!decoded_) {
      decoded_ = true;
      if (auto decoded = Decode(); !decoded) return Answer(Error(decoded.error()));
      if (auto resolved = persisted_->Resolve(operation_); !resolved)
        return Answer(Error(resolved.error()));
      if (!heavy_ && operation_.query.size() > kMaxInlineRequestBytes) {
        heavy_ = true;  // a large persisted document: the rest belongs on the pool
        return;
      }
    }
    // An operation whose kind cannot be told is treated as a query, so it goes on to the service
    // instead of being refused here.
    auto kind = service_->KindOf(operation_).value_or(OperationKind::kQuery);
    if (transport_ == Transport::kGet && kind != OperationKind::kQuery) {
      return Answer(Error({"GET requests only allow query operations", "", 406}));
    }
    subscription_ = kind == OperationKind::kSubscription;
    incremental_ = !subscription_ && Accepts(accept_, "multipart/mixed");
    // Held with this answer until it has been sent.
    context_.answer = answers_->Reserve();
    // The share must be in the context by now, since the service receives it through this call.
    running_ = service_->Start(operation_, context_, incremental_);
    started_ = true;
  }

  // Each call gives at most one response. An operation with three incremental results gives a head
  // holding the first part, two more parts and the closing delimiter, then the end.
  Polled<Response> Poll() override {
    // The exchange empties ready_, so the next call finds nothing running and reports the end.
    if (ready_) return Polled<Response>::Value(Finish(*std::exchange(ready_, std::nullopt)));
    if (!running_) return Polled<Response>::Ended();
    auto response = running_->Poll();
    if (!response.HasValue()) {
      if (!response.IsEnded()) return Polled<Response>::NotYet();
      // Dropping the operation makes the next call report the end, after the closing delimiter or
      // the substitute answer below has gone out.
      running_.reset();
      if (!answered_) return Polled<Response>::Value(Finish(JsonResponse(200, "{\"data\":null}")));
      if (!multipart_) return Polled<Response>::Ended();
      Response last;
      last.body = kLastDelimiter;
      return Polled<Response>::Value(std::move(last));
    }
    // Only a multipart answer gets here: in the other cases the first response drops running_.
    if (answered_) {
      Response part;
      part.body = Part(*response);
      return Polled<Response>::Value(std::move(part));
    }
    answered_ = true;
    // Checked for the first response only, while the status can still be chosen. A refusal for an
    // answer that is too large is not turned into a 503; the service's own response goes out.
    if (context_.answer->Refusal() == kAnswersBusy) {
      running_.reset();
      Response busy = Error({kAnswersBusy, "", 503});
      busy.headers.Set("Retry-After", "1");
      return Polled<Response>::Value(std::move(busy));
    }
    // Whether more parts follow is read from the end of the text, so "hasNext" has to be the last
    // member, written without spaces. Otherwise even an incremental request gets a single JSON
    // answer.
    if (incremental_ && response->ends_with(",\"hasNext\":true}")) {
      multipart_ = true;
      Response head;
      head.headers.Set("Content-Type", "multipart/mixed; boundary=\"-\"");
      head.body = Part(*response);
      head.chunked = true;
      return Polled<Response>::Value(std::move(head));
    }
    running_.reset();  // one answer: a subscription ends with its first event
    return Polled<Response>::Value(Finish(JsonResponse(200, std::move(*response))));
  }

  // Calls back at once, from inside Wait, when Poll already has its result; the caller must be
  // ready for that.
  void Wait(std::function<void()> ready) override {
    if (ready_ || !running_) return ready();
    running_->Wait(std::move(ready));
  }

 private:
  TransportStatus Decode() {
    switch (transport_) {
      case Transport::kGet: return DecodeGet(query_string_, operation_);
      case Transport::kPostJson: {
        auto body = json::ReadClientJson(body_);
        // Frees the body's memory as soon as it is parsed instead of holding it until the answer
        // is sent.
        std::string().swap(body_);
        if (!body && body.error().Is(json::ErrJsonTooDeep)) {
          return Refuse({"json request body could not be decoded: " + body.error().Message()});
        }
        if (!body) return Refuse({"json request body could not be decoded"});
        return DecodeOperation(std::move(*body), operation_);
      }
      case Transport::kMultipart:
        if (form_error_) return Refuse({*form_error_});
        if (!form_) return Refuse({"failed to parse multipart form"});
        return DecodeMultipart(*form_, operation_);
    }
    return {};
  }

  // Sets an answer without running anything: running_ stays null, so Poll gives this response once
  // and then ends.
  void Answer(Response response) {
    ready_ = std::move(response);
    started_ = true;
  }

  Response Finish(Response response) { return InResponseMedia(accept_, std::move(response)); }

  std::shared_ptr<GraphQLService> service_;
  std::shared_ptr<PersistedQueries> persisted_;
  std::shared_ptr<AnswerBudget> answers_;
  Transport transport_;
  std::string query_string_;
  std::string body_;
  std::shared_ptr<MultipartForm> form_;  // holds the uploads until the answer is sent
  std::optional<std::string> form_error_;
  TransportContext context_;
  std::string accept_;
  bool heavy_ = false;

  GraphQLRequest operation_;
  bool decoded_ = false, started_ = false;
  std::optional<Response> ready_;  // an answer known before anything ran
  // Null before the start and again after the last result; Poll and Wait both rely on that.
  std::unique_ptr<Operation> running_;
  bool subscription_ = false, incremental_ = false, answered_ = false, multipart_ = false;
};

}  // namespace

// The checks run in order. The origin comes first so that it covers WebSocket upgrades too, and
// upgrades come before the methods, because a handshake would otherwise be taken for a GET query.
Handler GraphQLHttpHandler(std::shared_ptr<GraphQLService> service,
                           std::shared_ptr<PersistedQueries> persisted, OriginPolicy policy,
                           std::shared_ptr<AnswerBudget> answers) {
  Handler serve = [service, persisted, policy, answers](Request& request) -> Response {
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
    const std::string media = MediaType(request.headers.Value("Content-Type"));
    Transport transport;
    if (request.method == "GET") {
      transport = Transport::kGet;
    } else if (request.method == "POST" && media == "application/json") {
      transport = Transport::kPostJson;
    } else if (request.method == "POST" && media == "multipart/form-data") {
      transport = Transport::kMultipart;
    } else {
      return Error({"transport not supported"});
    }
    Response response;
    // Nothing has been decoded yet: the work starts when the caller runs the pending answer.
    response.pending =
        std::make_shared<GraphQLAnswer>(service, persisted, answers, request, transport);
    return response;
  };
  // Covers the errors answered directly, such as a refused origin. A pending answer passes
  // unchanged here and is converted by its own Finish.
  return [serve = std::move(serve)](Request& request) {
    std::string accept(request.headers.Value("Accept"));
    return InResponseMedia(accept, serve(request));
  };
}

}  // namespace qv::http
