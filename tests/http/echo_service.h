#pragma once

#include <atomic>
#include <condition_variable>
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
/// - Execute answers {"data":{"echo":{query, operationName, variables, organization,
///   authorization, uploads:[{field, filename, size, spilled, content}]}}}.
/// - Subscribe: a document containing "invalid" is rejected; otherwise it sends
///   variables.count events {"data":{"tick":i}} and, when variables.hold is true, waits for
///   its stop signal before returning.
/// - ExecuteIncremental, for a document containing "@defer", gives the `deferred` responses in
///   turn, calling `before_later` before producing each one after the first; otherwise the
///   single response of Execute.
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

  std::string Execute(const GraphQLRequest& request, const RequestContext& context) override {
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
                                   {"variables", request.variables},
                                   {"organization", context.organization},
                                   {"authorization", context.authorization},
                                   {"initPayload", context.init_payload},
                                   {"uploads", uploads}};
    return nlohmann::ordered_json{{"data", {{"echo", echo}}}}.dump();
  }

  std::function<std::optional<std::string>()> ExecuteIncremental(const GraphQLRequest& request,
                                                                 const RequestContext& context) override {
    if (request.query.find("@defer") == std::string::npos) return GraphQLService::ExecuteIncremental(request, context);
    return [this, i = std::size_t(0)]() mutable -> std::optional<std::string> {
      if (i >= deferred.size()) return std::nullopt;
      if (i > 0 && before_later) before_later();
      return deferred[i++];
    };
  }

  std::vector<std::string> deferred = {
      R"({"data":{"hero":{"id":"1"}},"hasNext":true})",
      R"({"incremental":[{"data":{"name":"Luke"},"path":["hero"],"label":"N"}],"hasNext":true})",
      R"({"incremental":[{"data":null,"path":["hero","friends",0],"errors":[{"message":"boom","path":["hero","friends",0,"name"]}]}],"hasNext":false})",
  };
  std::function<void()> before_later;

  std::optional<std::string> Subscribe(const GraphQLRequest& request, const RequestContext&, std::stop_token stop,
                                       const std::function<void(std::string)>& on_response) override {
    if (request.query.find("invalid") != std::string::npos) {
      return R"([{"message":"subscription rejected"}])";
    }
    {
      std::lock_guard lock(mutex_);
      ++started_;
    }
    changed_.notify_all();
    int count = request.variables.value("count", 0);
    for (int i = 0; i < count && !stop.stop_requested(); ++i) {
      on_response(nlohmann::ordered_json{{"data", {{"tick", i}}}}.dump());
    }
    if (request.variables.value("hold", false)) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
    }
    {
      std::lock_guard lock(mutex_);
      ++ended_;
      if (stop.stop_requested()) ++stopped_;
    }
    changed_.notify_all();
    return std::nullopt;
  }

  /// Waits (bounded) until `n` subscriptions have started / ended because they were stopped.
  bool WaitStarted(int n) { return WaitFor([&] { return started_ >= n; }); }
  bool WaitStopped(int n) { return WaitFor([&] { return stopped_ >= n; }); }
  int Stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  std::function<void(const GraphQLRequest&)> on_execute;

 private:
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0, ended_ = 0, stopped_ = 0;
};

}  // namespace qv::http::testing
