#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/log.h"
#include "devapi/executable.h"
#include "devapi/executor_service.h"
#include "http/multipart.h"
#include "session/app_definition.h"
#include "session/memory_store.h"
#include "devapi/accounts/repositories.h"
#include "session/service.h"

namespace qv::devapi::testing {

using Json = nlohmann::ordered_json;

/// A containers-and-values tree: A holds A1 and A2, A2 holds A2a; then B (slider), C (number
/// 1), D (string "y") and go (action).
inline constexpr std::string_view kTree = R"({"title":"Demo","name":"demo","elements":[
  {"name":"A","label":"a","type":"container","elements":[
    {"name":"A1","label":"a1","type":"string","default":"x"},
    {"name":"A2","label":"a2","type":"container","elements":[
      {"name":"A2a","label":"a2a","type":"number","default":1}]}]},
  {"name":"B","label":"b","type":"slider","default":3,"slider_min_value":0,"slider_max_value":10},
  {"name":"C","label":"c","type":"number","default":1},
  {"name":"D","label":"d","type":"string","default":"y"},
  {"name":"go","label":"Go","type":"action"}]})";
// Identifiers on a fresh store: A 0, A1 1, A2 2, A2a 3, B 4, C 5, D 6, go 7.

inline session::AppDefinition Definition(std::string_view text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc) << doc.error().Message();
  session::AppDefinition d;
  if (doc) {
    EXPECT_TRUE(json::Decode(*doc, d));
  }
  d.SetElementParents();
  return d;
}

/// Captures log records (at debug level) for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() { log::Configure(log::Level::kDebug, stream_); }
  ~LogCapture() { log::Configure(log::Level::kError, std::cerr); }
  std::string Text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
};

/// Waits (bounded) until `operation` has something to give, then takes it. NotYet only when
/// `stop` fired or nothing came in time.
inline Polled<std::string> Await(http::Operation& operation, std::stop_token stop = {}) {
  struct Signal {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool ready = false;
  };
  for (;;) {
    auto response = operation.Poll();
    if (response.HasValue() || response.IsEnded()) return response;
    auto signal = std::make_shared<Signal>();
    operation.Wait([signal] {
      std::lock_guard lock(signal->mutex);
      signal->ready = true;
      signal->changed.notify_all();
    });
    std::unique_lock lock(signal->mutex);
    if (!signal->changed.wait_for(lock, stop, std::chrono::seconds(10), [&] { return signal->ready; })) return response;
  }
}

/// The development server's API over a fresh store and service, reached through the same
/// GraphQL service the web server uses (request layers, document cache).
class Api {
 public:
  explicit Api(bool create_session = true, RequestLayers layers = {}) {
    if (create_session) {
      EXPECT_TRUE(store.Create(Definition(kTree)));
    }
    auto built = NewExecutableSchema(root);
    EXPECT_TRUE(built) << (built ? "" : built.error().Message());
    executor = *built;
    executor->SetAbortSink([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      aborts_ += text;
    });
    if (!layers.organizations) layers.organizations = &organizations;
    if (!layers.users) layers.users = &users;
    service = std::make_unique<ExecutorService>(executor, layers);
  }

  /// Runs a query or mutation; `files` are multipart uploads, named by their field, which the
  /// variables refer to as {"__upload": field}.
  Json Run(std::string query, Json variables = Json::object(), http::TransportContext headers = {},
           std::vector<std::shared_ptr<const http::Upload>> files = {}) {
    http::GraphQLRequest request;
    request.query = std::move(query);
    request.variables = std::move(variables);
    request.uploads = std::move(files);
    auto operation = service->Start(request, headers, false);
    auto response = Await(*operation);
    if (!response.HasValue()) return Json{{"no answer", true}};
    return Json::parse(*response);
  }

  std::string Aborts() {
    std::lock_guard lock(mutex_);
    return aborts_;
  }

  accounts::StubUserRepository users;
  accounts::StubToolRepository tools;
  accounts::StubOrganizationRepository organizations;
  session::InMemoryAppSessionRepository store;
  session::AppSessionService sessions{store};
  Resolver root{.tools_repo = &tools,
                .users_repo = &users,
                .organizations_repo = &organizations,
                .app_sessions_repo = &store,
                .tool_session_service = &sessions};
  std::shared_ptr<graphql::Executor> executor;
  std::unique_ptr<ExecutorService> service;

 private:
  std::mutex mutex_;
  std::string aborts_;
};

/// A running subscription, read the way a transport reads it (taking responses when told they
/// are ready) by a test thread of its own, until stopped.
class Subscription {
 public:
  Subscription(ExecutorService& service, std::string query, Json variables = Json::object()) {
    thread_ = std::jthread([this, &service, query = std::move(query), variables = std::move(variables)](std::stop_token stop) {
      http::GraphQLRequest request;
      request.query = query;
      request.variables = variables;
      auto operation = service.Start(request, {}, false);
      bool first = true;
      for (;;) {
        auto response = Await(*operation, stop);
        if (!response.HasValue()) break;
        std::lock_guard lock(mutex_);
        if (first && http::RefusedBeforeExecution(*response)) {
          rejected_ = Json::parse(*response)["errors"].dump();
        } else {
          responses_.push_back(Json::parse(*response));
        }
        first = false;
        changed_.notify_all();
      }
      operation.reset();  // leaves the session service, as a transport's end does
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    });
  }
  ~Subscription() { Stop(); }

  /// Waits (bounded) for at least `n` responses and returns them all.
  std::vector<Json> WaitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return responses_.size() >= n || done_; });
    return responses_;
  }
  /// Waits (bounded) for the stream to end by itself.
  bool WaitDone() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
  }
  std::vector<Json> Responses() {
    std::lock_guard lock(mutex_);
    return responses_;
  }
  /// Waits (bounded) for `n` responses other than probes (see AwaitReady) and returns those.
  std::vector<Json> WaitForChanges(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return Changes().size() >= n || done_; });
    return Changes();
  }
  /// Gives time for responses that should not come, then returns the changes so far.
  std::vector<Json> ChangesAfterQuiet() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mutex_);
    return Changes();
  }
  std::optional<std::string> Rejected() {
    std::lock_guard lock(mutex_);
    return rejected_;
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::vector<Json> Changes() const {
    std::vector<Json> out;
    for (const auto& r : responses_) {
      const Json* event = r.contains("data") && r["data"].is_object() ? &r["data"]["toolSessionEvent"] : nullptr;
      bool probe = event && event->is_object() && event->value("__typename", "") == "ToolSessionActionTriggered" &&
                   event->contains("action") && (*event)["action"].value("id", "") == "7";
      if (!probe) out.push_back(r);
    }
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> responses_;
  std::optional<std::string> rejected_;
  bool done_ = false;
  std::jthread thread_;
};

/// Makes sure `subscription` is registered with the service: triggers the action element "7"
/// as client "probe" until the subscription has seen one. Probes are left out of the
/// subscription's changes; its query must select `__typename` and, on triggers,
/// `action: element { id }`.
inline void AwaitReady(session::AppSessionService& sessions, Subscription& subscription) {
  for (int i = 0; i < 1000; ++i) {
    if (auto rejected = subscription.Rejected()) {
      ADD_FAILURE() << "subscription rejected: " << *rejected;
      return;
    }
    EXPECT_TRUE(sessions.TriggerAction(0, "probe", "7"));
    if (!subscription.Responses().empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the subscription never registered";
}

}  // namespace qv::devapi::testing
