#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/log.h"
#include "session/app_definition.h"
#include "session/service.h"

namespace qv::session::testing {

/// Reads a definition from JSON text and links its parents, as the app runner does.
inline AppDefinition Definition(std::string_view text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc) << doc.error().Message();
  AppDefinition d;
  if (doc) {
    auto s = json::Decode(*doc, d);
    EXPECT_TRUE(s) << s.error().Message();
  }
  d.SetElementParents();
  return d;
}

/// The example tree used throughout: A holds A1 and A2, A2 holds A2a; B is top-level.
inline constexpr std::string_view kExampleTree = R"({"title":"T","name":"app","elements":[
  {"name":"A","label":"a","type":"container","elements":[
    {"name":"A1","label":"a1","type":"string","default":"x"},
    {"name":"A2","label":"a2","type":"container","elements":[
      {"name":"A2a","label":"a2a","type":"number","default":1}]}]},
  {"name":"B","label":"b","type":"action"}]})";

inline std::vector<std::string> Names(const std::vector<AppSessionElement>& elements) {
  std::vector<std::string> names;
  for (const auto& e : elements) names.push_back(e.name);
  return names;
}

/// Sends log records at debug level and above into a buffer for the life of the object.
class LogCapture {
 public:
  LogCapture() { log::Configure(log::Level::kDebug, out_); }
  ~LogCapture() { log::Configure(log::Level::kError, std::cerr); }
  std::string Text() const { return out_.str(); }
  bool Has(std::string_view fragment) const { return Text().find(fragment) != std::string::npos; }

 private:
  std::ostringstream out_;
};

/// Guards a test against a hang: the stop token fires after a generous limit. Not a timing
/// assertion; a correct run never gets near it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(60))
      : thread_([this, limit](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          if (!cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
            source_.request_stop();
          }
        }) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread thread_;
};

/// The next event of a subscription, or none when the watchdog fires first.
inline std::optional<AppSessionEventPtr> NextEvent(AppSessionSubscription& s) {
  Watchdog dog;
  return s.Next(dog.Token());
}

/// Waits for a future without risking a hung test run.
template <typename T>
bool Finishes(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

}  // namespace qv::session::testing
