#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/graphql_service.h"
#include "http/multipart.h"

namespace qv::http::testing {

/// A stand-in for the GraphQL engine that answers with what it was given, so the tests can
/// see exactly what each transport decoded.
///
/// - The operation type is the document's first word ("query", "mutation", "subscription";
///   "{" is a query); "broken" does not parse.
/// - A query or mutation answers {"data":{"echo":{query, operationName, variables,
///   organization, authorization, initPayload, uploads:[{field, filename, size, spilled,
///   content}]}}}; a document containing "refused" is refused before execution instead.
/// - A subscription whose document contains "invalid" is refused before execution; otherwise it
///   sends variables.count events {"data":{"tick":i}}, then, when variables.hold is true, every
///   text given to Publish, until it is dropped; otherwise it ends.
/// - With `incremental`, a document containing "@defer" gives the `deferred` responses in
///   turn, calling `before_later` before producing each one after the first.
class EchoService : public GraphQLService {
 public:
  std::optional<OperationKind> KindOf(const GraphQLRequest& request) override {
    std::string_view q = request.query;
    while (!q.empty() && (q.front() == ' ' || q.front() == '\n')) q.remove_prefix(1);
    if (q.starts_with("mutation")) return OperationKind::kMutation;
    if (q.starts_with("subscription")) return OperationKind::kSubscription;
    if (q.starts_with("query") || q.starts_with("{")) return OperationKind::kQuery;
    return std::nullopt;
  }

  std::unique_ptr<Operation> Start(const GraphQLRequest& request, const TransportContext& context,
                                   bool incremental) override {
    if (KindOf(request) == OperationKind::kSubscription) {
      if (request.query.find("invalid") != std::string::npos) {
        return std::make_unique<Listed>(std::deque<std::string>{R"({"errors":[{"message":"subscription rejected"}]})"});
      }
      return std::make_unique<Ticks>(*this, request.variables.ToJson().value("count", 0), request.variables.ToJson().value("hold", false));
    }
    if (incremental && request.query.find("@defer") != std::string::npos) {
      return std::make_unique<Listed>(std::deque<std::string>(deferred.begin(), deferred.end()), before_later);
    }
    if (request.query.find("refused") != std::string::npos) {
      return std::make_unique<Listed>(std::deque<std::string>{R"({"errors":[{"message":"refused"}]})"});
    }
    return std::make_unique<Listed>(std::deque<std::string>{Execute(request, context)});
  }

  std::string Execute(const GraphQLRequest& request, const TransportContext& context) {
    nlohmann::ordered_json uploads = nlohmann::ordered_json::array();
    for (const auto& upload : request.uploads) {
      auto content = upload->ReadAll();
      uploads.push_back({{"field", upload->Field()},
                         {"filename", upload->Filename()},
                         {"size", upload->Size()},
                         {"spilled", upload->Spilled()},
                         {"content", upload->Size() <= 64 && content ? *content : ""}});
    }
    if (on_execute) on_execute(request);
    nlohmann::ordered_json echo = {{"query", request.query},
                                   {"operationName", request.operation_name},
                                   {"variables", request.variables.ToJson()},
                                   {"organization", context.organization},
                                   {"authorization", context.authorization},
                                   {"initPayload", context.init_payload},
                                   {"uploads", uploads}};
    return nlohmann::ordered_json{{"data", {{"echo", echo}}}}.dump();
  }

  /// Sends `response` to every held subscription, from the calling thread.
  void Publish(const std::string& response) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex_);
      for (Ticks* t : held_) {
        t->published.push_back(response);
        if (t->ready) wake.push_back(std::exchange(t->ready, nullptr));
      }
    }
    for (auto& w : wake) w();
  }

  std::vector<std::string> deferred = {
      R"({"data":{"hero":{"id":"1"}},"hasNext":true})",
      R"({"incremental":[{"data":{"name":"Luke"},"path":["hero"],"label":"N"}],"hasNext":true})",
      R"({"incremental":[{"data":null,"path":["hero","friends",0],"errors":[{"message":"boom","path":["hero","friends",0,"name"]}]}],"hasNext":false})",
  };
  std::function<void()> before_later;
  std::function<void(const GraphQLRequest&)> on_execute;

  /// Waits (bounded) until `n` subscriptions have started / been dropped while running.
  bool WaitStarted(int n) { return WaitFor([&] { return started_ >= n; }); }
  bool WaitStopped(int n) { return WaitFor([&] { return stopped_ >= n; }); }
  /// Waits (bounded) until exactly `n` subscriptions are running.
  bool WaitRunning(int n) { return WaitFor([&] { return started_ - ended_ == n; }); }
  int Stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  /// Responses known in advance.
  class Listed final : public Operation {
   public:
    explicit Listed(std::deque<std::string> responses, std::function<void()> before_later = {})
        : responses_(std::move(responses)), before_later_(std::move(before_later)) {}
    Polled<std::string> Poll() override {
      if (responses_.empty()) return Polled<std::string>::Ended();
      if (taken_++ > 0 && before_later_) before_later_();
      std::string next = std::move(responses_.front());
      responses_.pop_front();
      return Polled<std::string>::Value(std::move(next));
    }
    void Wait(std::function<void()> ready) override { ready(); }

   private:
    std::deque<std::string> responses_;
    std::function<void()> before_later_;
    int taken_ = 0;
  };

  class Ticks final : public Operation {
   public:
    Ticks(EchoService& service, int count, bool hold) : service_(service), hold_(hold) {
      for (int i = 0; i < count; ++i) published.push_back(nlohmann::ordered_json{{"data", {{"tick", i}}}}.dump());
      std::lock_guard lock(service_.mutex_);
      ++service_.started_;
      if (hold_) service_.held_.push_back(this);
      service_.changed_.notify_all();
    }
    ~Ticks() override {
      std::lock_guard lock(service_.mutex_);
      std::erase(service_.held_, this);
      ++service_.ended_;
      if (hold_ || !published.empty()) ++service_.stopped_;
      service_.changed_.notify_all();
    }
    Polled<std::string> Poll() override {
      std::lock_guard lock(service_.mutex_);
      if (!published.empty()) {
        std::string next = std::move(published.front());
        published.pop_front();
        return Polled<std::string>::Value(std::move(next));
      }
      return hold_ ? Polled<std::string>::NotYet() : Polled<std::string>::Ended();
    }
    void Wait(std::function<void()> wake) override {
      {
        std::lock_guard lock(service_.mutex_);
        if (hold_ && published.empty()) {
          ready = std::move(wake);
          return;
        }
      }
      wake();
    }

    std::deque<std::string> published;  // guarded by the service's mutex
    std::function<void()> ready;

   private:
    EchoService& service_;
    bool hold_;
  };

  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  std::mutex mutex_;  // guards the counts, held_ and what it holds
  std::condition_variable changed_;
  std::vector<Ticks*> held_;
  int started_ = 0, ended_ = 0, stopped_ = 0;
};

}  // namespace qv::http::testing
