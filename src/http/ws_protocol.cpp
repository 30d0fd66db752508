/*
 * Runs GraphQL operations over a websocket in two message dialects that share one engine. A start
 * request goes through Start, which enters the operation in a table, then Pump, which takes the
 * responses that are ready, then Deliver, which sends them and chooses between pumping again,
 * waiting and finishing. Large documents are started and polled on the work pool, and the results
 * come back to the connection's strand, where the table is used. Callbacks carry an ID and a
 * generation rather than a table pointer, so one that arrives after a stop or restart finds no
 * entry.
 */
#include "http/ws_protocol.h"

#include <vector>

#include "common/json_reader.h"
#include "http/graphql_handler.h"

namespace qv::http {

using Json = nlohmann::ordered_json;

namespace {

/// Responses one operation sends in one turn before the others on its connection get theirs.
constexpr std::size_t kResponsesPerTurn = 16;
constexpr const char* kTooManyOperations = "too many operations on this connection";

std::string ErrorsArray(std::string_view message) {
  // The nested braces build an array holding one object: [{"message":"..."}].
  return Json::array({{{"message", message}}}).dump();
}

/// The "errors" member of a refused request's response.
std::string ErrorsOf(std::string_view response) {
  // With exceptions turned off, unreadable text gives a discarded value, which is not an object
  // and so ends in the fallback below.
  Json parsed = Json::parse(response, nullptr, false);
  if (parsed.is_object() && parsed.contains("errors")) return parsed["errors"].dump();
  return ErrorsArray("invalid response");
}

/// An operation's message; both protocols frame them alike.
std::string Frame(const std::string& id, std::string_view type, std::string_view payload) {
  // The ID is client text, so Json quotes and escapes it. The payload is pasted as it stands and
  // must already be valid JSON: ID "1", type "next" and payload {"data":null} give
  // {"id":"1","type":"next","payload":{"data":null}}.
  std::string out = R"({"id":)" + Json(id).dump() + R"(,"type":")";
  out += type;
  out += R"(","payload":)";
  out += payload;
  out += '}';
  return out;
}

}  // namespace

/// What one turn took from an operation.
struct WsProtocol::Batch {
  std::vector<std::string> responses;
  // kMore is what remains when a turn stops at its limit; the other two are set when Poll had no
  // response to give.
  enum class Then { kMore, kWait, kEnded } then = Then::kMore;
};

WsProtocol::WsProtocol(Dependencies deps, std::shared_ptr<WsConnection> connection)
    : deps_(std::move(deps)), connection_(std::move(connection)) {}

WsProtocol::~WsProtocol() { OnClose(); }

// The flag makes Start and Deliver return early, and the emptied table makes Find fail for
// callbacks still under way. The destructor calls this too; a second run changes nothing.
void WsProtocol::OnClose() {
  closed_ = true;
  operations_.clear();
}

Result<json::Node> WsProtocol::ReadMessage(std::string_view text) {
  return json::ReadClientJson(text);
}

std::string WsProtocol::DataMessage(const std::string& id, std::string_view response) const {
  return Frame(id, DataType(), response);
}

std::string WsProtocol::ErrorMessage(const std::string& id, std::string_view errors_array) const {
  return Frame(id, "error", errors_array);
}

std::string WsProtocol::CompleteMessage(const std::string& id) const {
  return Json{{"id", id}, {"type", "complete"}}.dump();
}

// An ID can be reused while callbacks of its former operation are pending. If generation 7 is
// stopped and the ID starts again as 8, a callback holding 7 gets nullptr here and cannot touch
// the new operation. The pointer is good only until the entry is erased.
WsProtocol::Running* WsProtocol::Find(const std::string& id, std::uint64_t generation) {
  auto it = operations_.find(id);
  return it == operations_.end() || it->second.generation != generation ? nullptr : &it->second;
}

void WsProtocol::Start(const std::string& id, GraphQLRequest request) {
  if (closed_) return;
  if (auto resolved = deps_.persisted->Resolve(request); !resolved) {
    return connection_->Send(ErrorMessage(id, ErrorsArray(resolved.error().message)));
  }
  // The new operation is not in the table yet: with a limit of 100, the 101st is refused.
  if (operations_.size() >= deps_.settings.max_operations) {
    return connection_->Send(ErrorMessage(id, ErrorsArray(kTooManyOperations)));
  }
  const std::uint64_t generation = ++next_generation_;
  // This would overwrite a running entry of the same ID, so callers deal with that first:
  // TransportWs closes the connection, LegacyWs stops the old operation.
  Running& running = operations_[id];
  // The request's size and kind are read now because the pool path below moves the request away.
  running = Running{.generation = generation,
                    .heavy = request.query.size() > kMaxInlineRequestBytes,
                    .refusal_is_error = RefusalIsError(request)};
  TransportContext context = deps_.context;
  if (deps_.answers && deps_.service->KindOf(request) != OperationKind::kSubscription)
    context.answer = deps_.answers->Reserve();
  if (!running.heavy) {
    running.operation = deps_.service->Start(request, context, true);
    return Pump(id, generation);
  }
  // A slot shared by the two callbacks: the work fills it on the pool, and the follow-up empties
  // it on the strand. If the client stopped the operation meanwhile, Find fails and the result is
  // let go with the slot.
  auto started = std::make_shared<std::shared_ptr<Operation>>();
  auto work = [started, service = deps_.service, request = std::move(request),
               context = std::move(context)] { *started = service->Start(request, context, true); };
  bool queued = connection_->Offload(std::move(work), [this, id, generation, started] {
    if (Running* r = Find(id, generation)) {
      r->operation = std::move(*started);
      Pump(id, generation);
    }
  });
  // The pool took nothing, so no callback will come. Left in the table, the entry would hold its
  // ID and count against the limit.
  if (!queued) {
    operations_.erase(id);
    connection_->Send(ErrorMessage(id, ErrorsArray(kServerBusy)));
  }
}

void WsProtocol::Pump(const std::string& id, std::uint64_t generation) {
  Running* running = Find(id, generation);
  // Nothing to do when the operation is gone or replaced, is still being started, or has a batch
  // being taken on the pool; in the last two cases the pool's follow-up carries on.
  if (!running || !running->operation || running->busy) return;
  // Holds its own reference to the operation and leaves the table alone, so it can run on the pool
  // even if the entry is erased meanwhile.
  auto take = [operation = running->operation] {
    Batch batch;
    // With 40 responses ready, successive turns take 16, 16 and 8; the third then finds none and
    // records whether to wait or end.
    while (batch.responses.size() < kResponsesPerTurn) {
      auto response = operation->Poll();
      if (response.HasValue()) {
        batch.responses.push_back(std::move(*response));
        continue;
      }
      batch.then = response.IsEnded() ? Batch::Then::kEnded : Batch::Then::kWait;
      break;
    }
    return batch;
  };
  if (!running->heavy) return Deliver(id, generation, take());
  running->busy = true;
  auto batch = std::make_shared<Batch>();
  bool queued = connection_->Offload([batch, take] { *batch = take(); },
                                     [this, id, generation, batch] {
                                       // Cleared before Deliver, whose next step leads back to
                                       // Pump; with the flag still set, each later Pump would
                                       // return at once and the operation would stall.
                                       if (Running* r = Find(id, generation)) r->busy = false;
                                       Deliver(id, generation, std::move(*batch));
                                     });
  if (!queued) {
    operations_.erase(id);
    connection_->Send(ErrorMessage(id, ErrorsArray(kServerBusy)));
  }
}

void WsProtocol::Deliver(const std::string& id, std::uint64_t generation, Batch batch) {
  Running* running = Find(id, generation);
  if (!running || closed_) return;
  for (auto& response : batch.responses) {
    // Only the first response can count as a refusal. Once one has gone out as data, later ones
    // are sent as data too, whatever errors they hold.
    if (!running->answered && running->refusal_is_error && RefusedBeforeExecution(response)) {
      // Refused before it ran: one error message ends the operation.
      connection_->Send(ErrorMessage(id, ErrorsOf(response)));
      operations_.erase(id);
      return;
    }
    running->answered = true;
    connection_->Send(DataMessage(id, response));
  }
  switch (batch.then) {
    case Batch::Then::kEnded:
      // The entry goes first, so the ID is free again by the time the client reads that the
      // operation is complete.
      operations_.erase(id);
      connection_->Send(CompleteMessage(id));
      return;
    case Batch::Then::kMore:
      // Posted rather than called, so that work already waiting on the strand gets its turn.
      connection_->Post([this, id, generation] { Pump(id, generation); });
      return;
    case Batch::Then::kWait:
      // The wake-up only posts; `this` and the table are used later, on the strand. Its copy of
      // the connection pointer keeps the target of that Post alive.
      running->operation->Wait([connection = connection_, this, id, generation] {
        connection->Post([this, id, generation] { Pump(id, generation); });
      });
      return;
  }
}

namespace {

// An empty or non-string ID counts as none.
std::optional<std::string> MessageId(const json::Node& message) {
  const json::Node* id = message.Find("id");
  if (!id || !id->IsString() || id->AsString().empty()) return std::nullopt;
  return id->AsString();
}

/// The message's type, or nullptr when it has none (or is not an object).
const std::string* TypeOf(const json::Node& message) {
  const json::Node* type = message.Find("type");
  return type && type->IsString() ? &type->AsString() : nullptr;
}

/// The payload, to be moved out of the message; nullptr when absent.
json::Node* PayloadOf(json::Node& message) {
  for (auto& [key, value] : message.MutableMembers()) {
    if (key == "payload") return &value;
  }
  return nullptr;
}

/// graphql-transport-ws: the client must initialise first; every protocol breach closes the
/// socket with the protocol's 44xx code. A request refused before execution is answered with
/// one error message.
class TransportWs final : public WsProtocol {
 public:
  TransportWs(Dependencies deps, std::shared_ptr<WsConnection> connection)
      : WsProtocol(std::move(deps), std::move(connection)) {}

  // A message that cannot be read, nested too deep included, is an invalid message: the
  // protocol has no way to answer one operation of it.
  void OnMessage(Result<json::Node> message) override {
    const std::string* type_of = message ? TypeOf(*message) : nullptr;
    // Also guards the dereference below: a null `type_of` covers a message that could not be read.
    if (!type_of) return connection_->Close(4400, "Invalid message received");
    const std::string type = *type_of;
    json::Node* payload = PayloadOf(*message);
    if (type == "connection_init") {
      if (init_received_) return connection_->Close(4429, "Too many initialisation requests");
      init_received_ = true;
      // Start copies this context for each operation, so the operations begun from here on carry
      // the payload.
      if (payload) deps_.context.init_payload = payload->ToJson();
      acknowledged_ = true;
      connection_->Send(R"({"type":"connection_ack"})");
    } else if (type == "ping") {
      std::string pong = R"({"type":"pong")";
      // The ping's payload is echoed back; without one the pong has no "payload" key.
      if (payload) {
        pong += R"(,"payload":)";
        payload->DumpTo(pong);
      }
      connection_->Send(pong + '}');
    } else if (type == "pong") {
      // An answer to nothing we sent, or a unidirectional heartbeat: both are fine.
    } else if (type == "subscribe") {
      if (!acknowledged_) return connection_->Close(4401, "Unauthorized");
      auto id = MessageId(*message);
      if (!id) return connection_->Close(4400, "Invalid message received");
      GraphQLRequest request;
      if (!payload || !DecodeOperation(std::move(*payload), request)) {
        return connection_->Close(4400, "Invalid message received");
      }
      if (IsRunning(*id))
        return connection_->Close(4409, "Subscriber for " + *id + " already exists");
      Start(*id, std::move(request));
    } else if (type == "complete") {
      // Stopping an unknown ID does nothing, so a "complete" that crosses the server's own is
      // harmless. No reply is sent.
      if (auto id = MessageId(*message)) Stop(*id);
    } else {
      connection_->Close(4400, "Invalid message received");
    }
  }

  std::optional<std::chrono::milliseconds> TickInterval() const override {
    // One tick is enough: it is due only while the client has yet to initialise, and none follows
    // it.
    if (ticked_ || acknowledged_) return std::nullopt;
    return deps_.settings.init_timeout;
  }

  void Tick() override {
    ticked_ = true;
    if (!acknowledged_) connection_->Close(4408, "Connection initialisation timeout");
  }

 protected:
  std::string_view DataType() const override { return "next"; }
  bool RefusalIsError(const GraphQLRequest&) override { return true; }

 private:
  bool init_received_ = false;
  bool acknowledged_ = false;
  bool ticked_ = false;
};

/// graphql-ws, the older protocol: keep-alive "ka" messages after the acknowledgement and
/// errors reported as connection_error messages rather than close codes.
class LegacyWs final : public WsProtocol {
 public:
  LegacyWs(Dependencies deps, std::shared_ptr<WsConnection> connection)
      : WsProtocol(std::move(deps), std::move(connection)) {}

  void OnMessage(Result<json::Node> message) override {
    // Nesting too deep is told apart from other unreadable input, so the client learns the reason.
    if (!message && message.error().Is(json::ErrJsonTooDeep)) {
      return ConnectionError("invalid message received: " + message.error().Message());
    }
    const std::string* type_of = message ? TypeOf(*message) : nullptr;
    if (!type_of) return ConnectionError("invalid message received");
    const std::string type = *type_of;
    json::Node* payload = PayloadOf(*message);
    if (type == "connection_init") {
      // A repeated connection_init is accepted here, unlike in TransportWs: it is acknowledged
      // again, and a payload replaces the earlier one for later operations.
      if (payload) deps_.context.init_payload = payload->ToJson();
      acknowledged_ = true;
      connection_->Send(R"({"type":"connection_ack"})");
      connection_->Send(R"({"type":"ka"})");
    } else if (type == "connection_terminate") {
      connection_->Close(1000, "");
    } else if (type == "start") {
      auto id = MessageId(*message);
      if (!acknowledged_) return ConnectionError("connection not initialised");
      if (!id) return ConnectionError("invalid message received");
      GraphQLRequest request;
      if (!payload) return ConnectionError("invalid message received");
      // The ID is known by now, so the error goes to that one operation and the connection carries
      // on.
      if (auto decoded = DecodeOperation(std::move(*payload), request); !decoded) {
        return connection_->Send(ErrorMessage(*id, ErrorsArray(decoded.error().message)));
      }
      Stop(*id);  // a start that reuses a running ID replaces that operation
      Start(*id, std::move(request));
    } else if (type == "stop") {
      if (auto id = MessageId(*message)) Stop(*id);
    } else {
      ConnectionError("unexpected message " + type);
    }
  }

  std::optional<std::chrono::milliseconds> TickInterval() const override {
    return deps_.settings.legacy_keep_alive;
  }

  void Tick() override {
    // Ticks come at the same interval before the acknowledgement too, but send nothing until then.
    if (acknowledged_) connection_->Send(R"({"type":"ka"})");
  }

 protected:
  std::string_view DataType() const override { return "data"; }
  // As this protocol always did: a subscription refused before it ran gets an error message;
  // anything else a data message with the errors, then complete.
  bool RefusalIsError(const GraphQLRequest& request) override {
    return deps_.service->KindOf(request) == OperationKind::kSubscription;
  }

 private:
  void ConnectionError(const std::string& text) {
    connection_->Send(Json{{"type", "connection_error"}, {"payload", {{"message", text}}}}.dump());
  }

  bool acknowledged_ = false;
};

}  // namespace

std::unique_ptr<WsProtocol> WsProtocol::Create(std::string_view subprotocol, Dependencies deps,
                                               std::shared_ptr<WsConnection> connection) {
  if (subprotocol == kTransportWs)
    return std::make_unique<TransportWs>(std::move(deps), std::move(connection));
  // A client that names no subprotocol gets the older one.
  if (subprotocol.empty() || subprotocol == kLegacyWs) {
    return std::make_unique<LegacyWs>(std::move(deps), std::move(connection));
  }
  return nullptr;
}

// The client's order decides between the two known names: "foo, graphql-ws, graphql-transport-ws"
// gives "graphql-ws". With "foo, bar" the result is "foo", for which Create returns nullptr.
std::string NegotiateSubprotocol(std::string_view offered) {
  std::string first;
  for (std::string_view item : ListItems(offered)) {
    if (item == WsProtocol::kTransportWs || item == WsProtocol::kLegacyWs) return std::string(item);
    if (first.empty()) first = item;
  }
  return first;
}

}  // namespace qv::http
