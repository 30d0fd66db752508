#include "http/ws_protocol.h"

#include <condition_variable>
#include <thread>

#include "common/log.h"
#include "http/graphql_handler.h"

namespace qv::http {

using Json = nlohmann::ordered_json;

void OperationTracker::Begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void OperationTracker::End() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void OperationTracker::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

/// Running operations by client ID. Shared with the operation threads, which outlive neither
/// the server (the tracker) nor their stop request.
struct WsProtocol::Operations {
  std::mutex mutex;
  std::uint64_t next_generation = 0;
  struct Entry {
    std::stop_source stop;
    std::uint64_t generation;
  };
  std::map<std::string, Entry> running;
  bool closed = false;
};

WsProtocol::WsProtocol(Dependencies deps, std::shared_ptr<WsConnection> connection)
    : deps_(std::move(deps)), connection_(std::move(connection)), operations_(std::make_shared<Operations>()) {}

WsProtocol::~WsProtocol() { OnClose(); }

void WsProtocol::OnClose() {
  std::lock_guard lock(operations_->mutex);
  operations_->closed = true;
  for (auto& [id, entry] : operations_->running) entry.stop.request_stop();
  operations_->running.clear();
}

std::string WsProtocol::CompleteMessage(const std::string& id) {
  return Json{{"id", id}, {"type", "complete"}}.dump();
}

bool WsProtocol::Running(const std::string& id) {
  std::lock_guard lock(operations_->mutex);
  return operations_->running.contains(id);
}

void WsProtocol::Stop(const std::string& id) {
  std::lock_guard lock(operations_->mutex);
  if (auto it = operations_->running.find(id); it != operations_->running.end()) {
    it->second.stop.request_stop();
    operations_->running.erase(it);
  }
}

void WsProtocol::Start(const std::string& id, GraphQLRequest request) {
  std::stop_source stop;
  std::uint64_t generation;
  {
    std::lock_guard lock(operations_->mutex);
    if (operations_->closed) return;
    generation = ++operations_->next_generation;
    operations_->running[id] = {stop, generation};
  }
  // The thread may outlive this object, so it takes the framing as templates with a hole
  // where the payload goes.
  std::string data_prefix = DataMessage(id, "\x01");
  std::string error_prefix = ErrorMessage(id, "\x01");
  auto fill = [](const std::string& templ, const std::string& payload) {
    std::size_t at = templ.find('\x01');
    return templ.substr(0, at) + payload + templ.substr(at + 1);
  };

  deps_.tracker->Begin();
  std::thread([deps = deps_, connection = connection_, operations = operations_, id, generation,
               token = stop.get_token(), request = std::move(request), data_prefix, error_prefix,
               complete = CompleteMessage(id), fill]() mutable {
    auto live = [&] { return !token.stop_requested(); };
    auto send = [&](std::string message) {
      if (live()) connection->Send(std::move(message));
    };
    if (auto err = deps.persisted->Resolve(request)) {
      send(fill(error_prefix, Json::array({{{"message", err->message}}}).dump()));
    } else if (deps.service->KindOf(request) == OperationKind::kSubscription) {
      auto rejected = deps.service->Subscribe(request, deps.context, token, [&](std::string response) {
        send(fill(data_prefix, response));
      });
      if (rejected) send(fill(error_prefix, *rejected));
      else send(complete);
    } else {
      auto responses = deps.service->ExecuteIncremental(request, deps.context);
      while (live()) {
        auto response = responses();
        if (!response) break;
        send(fill(data_prefix, *response));
      }
      send(complete);
    }
    {
      std::lock_guard lock(operations->mutex);
      if (auto it = operations->running.find(id); it != operations->running.end() && it->second.generation == generation) {
        operations->running.erase(it);
      }
    }
    deps.tracker->End();
  }).detach();
}

namespace {

std::optional<Json> ParseMessage(std::string_view text) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("type") || !message["type"].is_string()) {
    return std::nullopt;
  }
  return message;
}

std::optional<std::string> MessageId(const Json& message) {
  if (!message.contains("id") || !message["id"].is_string() || message["id"].get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return message["id"].get<std::string>();
}

/// graphql-transport-ws: the client must initialise first; every protocol breach closes the
/// socket with the protocol's 44xx code.
class TransportWs final : public WsProtocol {
 public:
  TransportWs(Dependencies deps, std::shared_ptr<WsConnection> connection)
      : WsProtocol(std::move(deps), std::move(connection)) {}

  void OnMessage(std::string_view text) override {
    auto message = ParseMessage(text);
    if (!message) return connection_->Close(4400, "Invalid message received");
    const std::string& type = (*message)["type"].get_ref<const std::string&>();
    if (type == "connection_init") {
      if (init_received_) return connection_->Close(4429, "Too many initialisation requests");
      init_received_ = true;
      if (message->contains("payload")) deps_.context.init_payload = (*message)["payload"];
      acknowledged_ = true;
      connection_->Send(R"({"type":"connection_ack"})");
    } else if (type == "ping") {
      Json pong = {{"type", "pong"}};
      if (message->contains("payload")) pong["payload"] = (*message)["payload"];
      connection_->Send(pong.dump());
    } else if (type == "pong") {
      // An answer to nothing we sent, or a unidirectional heartbeat: both are fine.
    } else if (type == "subscribe") {
      if (!acknowledged_) return connection_->Close(4401, "Unauthorized");
      auto id = MessageId(*message);
      if (!id) return connection_->Close(4400, "Invalid message received");
      GraphQLRequest request;
      if (!message->contains("payload") || DecodeOperation((*message)["payload"], request)) {
        return connection_->Close(4400, "Invalid message received");
      }
      if (Running(*id)) return connection_->Close(4409, "Subscriber for " + *id + " already exists");
      Start(*id, std::move(request));
    } else if (type == "complete") {
      if (auto id = MessageId(*message)) Stop(*id);
    } else {
      connection_->Close(4400, "Invalid message received");
    }
  }

  std::optional<std::chrono::milliseconds> TickInterval() const override {
    if (ticked_ || acknowledged_) return std::nullopt;
    return deps_.settings.init_timeout;
  }

  void Tick() override {
    ticked_ = true;
    if (!acknowledged_) connection_->Close(4408, "Connection initialisation timeout");
  }

 protected:
  std::string DataMessage(const std::string& id, std::string response) override {
    return R"({"id":)" + Json(id).dump() + R"(,"type":"next","payload":)" + response + "}";
  }
  std::string ErrorMessage(const std::string& id, std::string errors) override {
    return R"({"id":)" + Json(id).dump() + R"(,"type":"error","payload":)" + errors + "}";
  }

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

  void OnMessage(std::string_view text) override {
    auto message = ParseMessage(text);
    if (!message) return ConnectionError("invalid message received");
    const std::string& type = (*message)["type"].get_ref<const std::string&>();
    if (type == "connection_init") {
      if (message->contains("payload")) deps_.context.init_payload = (*message)["payload"];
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
      if (!message->contains("payload")) return ConnectionError("invalid message received");
      if (auto err = DecodeOperation((*message)["payload"], request)) {
        return connection_->Send(ErrorMessage(*id, Json::array({{{"message", err->message}}}).dump()));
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
    if (acknowledged_) connection_->Send(R"({"type":"ka"})");
  }

 protected:
  std::string DataMessage(const std::string& id, std::string response) override {
    return R"({"id":)" + Json(id).dump() + R"(,"type":"data","payload":)" + response + "}";
  }
  std::string ErrorMessage(const std::string& id, std::string errors) override {
    return R"({"id":)" + Json(id).dump() + R"(,"type":"error","payload":)" + errors + "}";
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
  if (subprotocol == kTransportWs) return std::make_unique<TransportWs>(std::move(deps), std::move(connection));
  if (subprotocol.empty() || subprotocol == kLegacyWs) {
    return std::make_unique<LegacyWs>(std::move(deps), std::move(connection));
  }
  return nullptr;
}

std::string NegotiateSubprotocol(std::string_view offered) {
  std::string first;
  while (!offered.empty()) {
    std::size_t comma = offered.find(',');
    std::string_view item = offered.substr(0, comma);
    offered = comma == std::string_view::npos ? std::string_view() : offered.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    if (item == WsProtocol::kTransportWs || item == WsProtocol::kLegacyWs) return std::string(item);
    if (first.empty()) first = item;
  }
  return first;
}

}  // namespace qv::http
