/*
 * Drives subscriptions through an Executor by hand, polling the response stream and comparing the
 * JSON text of each answer. Most tests use one fixture whose resolver ties a channel to the
 * stream: the test sends values into the channel, and each poll turns one of them into a response.
 * Closing the channel, directly or through the request's stop signal, ends the stream once the
 * queued events are taken. The remaining cases cover resolvers that fail, a source that throws,
 * and plain queries run as streams.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/channel.h"
#include "common/error.h"
#include "fixture.h"

namespace qv::graphql {
namespace {

using Json = nlohmann::ordered_json;

// The last argument of Value::Map names the object's concrete type, which is what __typename and
// the "... on" conditions in the queries go by.
Value Button(std::string id) {
  return Value::Map({{"id", Value::String(std::move(id))}, {"name", Value::StringView("b")},
                     {"label", Value::StringView("Go")}, {"value", Value::StringView("")}},
                    "Button");
}

Value Triggered(std::string id) { return Value::Map({{"element", Button(std::move(id))}}, "ToolSessionActionTriggered"); }

/// The toolSessionEvent field over a channel the test feeds. Like a real source, the stream
/// ends when the request's stop signal fires.
struct Subscriptions {
  Executor ex{testing::DevApiSchema()};
  // Tests send up to three events before polling, on the same thread, so the channel has to hold
  // them until they are taken.
  std::shared_ptr<Channel<Value>> events = std::make_shared<Channel<Value>>(8);
  std::vector<std::string> args;
  // Destroying a stop_callback unregisters it, so it is kept here for as long as the fixture
  // lives. It can be neither copied nor moved, hence the pointer, and std::function gives it a
  // type that can be named in a member.
  std::shared_ptr<std::stop_callback<std::function<void()>>> on_stop;

  Subscriptions() {
    // The resolver captures this, so the fixture must stay where it was built while the executor
    // can still call it.
    EXPECT_TRUE(ex.Subscribe("toolSessionEvent", [this](const ResolveInfo& i) -> Result<EventStream> {
      // Arguments are recorded before the failure check, so args also shows whether the resolver
      // ran at all.
      args.emplace_back(i.Arg("toolSessionId")->AsString());
      args.emplace_back(i.Arg("clientId")->AsString());
      if (args[0] == "bad") return Fail("\"bad\" is not an unsigned decimal number");
      // The closures share ownership of the channel, so they do not depend on the fixture's own
      // pointer to it.
      auto ch = events;
      // If stop was already requested, the constructor runs the callback at once and the stream
      // starts out closed.
      on_stop = std::make_shared<std::stop_callback<std::function<void()>>>(i.context.stop, [ch] { ch->Close(); });
      return EventStream{.poll = [ch] { return ch->Poll(); },
                         .wait = [ch](std::function<void()> ready) { ch->WhenReadable(std::move(ready)); }};
    }));
  }

  // The request only points to the context, so the caller keeps it alive while the stream is in
  // use. Passing validate as false lets a document that validation would refuse reach the
  // executor.
  ResponseEvents Start(std::string_view query, Context* ctx = nullptr, bool validate = true) {
    Request r;
    r.document = validate ? testing::MustParse(ex.schema(), query) : testing::Unvalidated(query);
    r.context = ctx;
    return ex.StartSubscription(std::move(r));
  }
};

/// What a poll gave, as text: the response, "(not yet)" or "(ended)".
std::string Take(ResponseEvents& s) {
  auto r = s.poll();
  if (r.HasValue()) return *r;
  return r.IsEnded() ? "(ended)" : "(not yet)";
}

TEST(Subscription, EachEventIsOneResponseUnderTheAlias) {
  Subscriptions s;
  auto stream = s.Start(R"(subscription { ev: toolSessionEvent(toolSessionId: "0", clientId: "me") {
      __typename ... on ToolSessionActionTriggered { element { id label } } } })");
  EXPECT_EQ(Take(stream), "(not yet)");
  s.events->Send(Triggered("4"));
  s.events->Send(Value::Map({{"element", Value()}}, "ToolSessionElementUpdated"));
  s.events->Send(Triggered("5"));
  // Closing does not drop what is queued: the three events are still delivered before "(ended)".
  s.events->Close();
  EXPECT_EQ(Take(stream),
            R"({"data":{"ev":{"__typename":"ToolSessionActionTriggered","element":{"id":"4","label":"Go"}}}})");
  // A required part that is null nulls the member, not the data.
  EXPECT_EQ(Take(stream), R"({"data":{"ev":{"__typename":"ToolSessionElementUpdated"}}})");
  EXPECT_EQ(Take(stream),
            R"({"data":{"ev":{"__typename":"ToolSessionActionTriggered","element":{"id":"5","label":"Go"}}}})");
  EXPECT_EQ(Take(stream), "(ended)");
  // Polling past the end must keep saying so, not start over or block.
  EXPECT_EQ(Take(stream), "(ended)");
  // Exactly two entries: the resolver ran once for the whole stream, not once per event.
  EXPECT_EQ(s.args, (std::vector<std::string>{"0", "me"}));
}

TEST(Subscription, WaitingIsToldWhenAnEventArrivesOnAnotherThread) {
  Subscriptions s;
  auto stream = s.Start(R"(subscription { toolSessionEvent(toolSessionId: "0", clientId: "me") { __typename } })");
  ASSERT_EQ(Take(stream), "(not yet)");
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id woken_on;
  // The channel is empty here, as the poll above showed, so the callback has to be kept until the
  // sender's event arrives.
  stream.wait([&] {
    std::lock_guard lock(mutex);
    woken_on = std::this_thread::get_id();
    changed.notify_all();
  });
  std::thread::id sender_id;
  std::jthread sender([&] {
    sender_id = std::this_thread::get_id();
    s.events->Send(Triggered("1"));
  });
  sender.join();
  {
    std::unique_lock lock(mutex);
    // A default thread id belongs to no thread and so stands for "not woken yet". The time limit
    // turns a lost wakeup into a failure instead of a hang.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return woken_on != std::thread::id(); }));
  }
  EXPECT_EQ(woken_on, sender_id);  // no thread of the engine's own waited for it
  EXPECT_EQ(Take(stream), R"({"data":{"toolSessionEvent":{"__typename":"ToolSessionActionTriggered"}}})");

  // With an event already there, the wait is answered at once.
  s.events->Send(Triggered("2"));
  // A plain bool is enough because the callback is expected to run on this thread, inside wait
  // itself.
  bool at_once = false;
  stream.wait([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

// A null in the required element field moves up to the subscription field, which may be null, so
// data stays an object. The error's path still names the element. An event that is itself null
// gives the same data and message, and neither one ends the stream.
TEST(Subscription, NullEventsAndNullPartsCarryErrors) {
  Subscriptions s;
  auto stream = s.Start(R"(subscription { toolSessionEvent(toolSessionId: "0", clientId: "me") {
      ... on ToolSessionElementUpdated { element { id } } } })");
  s.events->Send(Value::Map({{"element", Value()}}, "ToolSessionElementUpdated"));
  s.events->Send(Value());
  s.events->Close();
  Json first = Json::parse(Take(stream));
  EXPECT_EQ(first["data"].dump(), R"({"toolSessionEvent":null})");
  EXPECT_EQ(first["errors"][0]["message"], "must not be null");
  EXPECT_EQ(first["errors"][0]["path"].dump(), R"(["toolSessionEvent","element"])");
  Json second = Json::parse(Take(stream));
  EXPECT_EQ(second["data"].dump(), R"({"toolSessionEvent":null})");
  EXPECT_EQ(second["errors"][0]["message"], "must not be null");
  EXPECT_EQ(Take(stream), "(ended)");
}

TEST(Subscription, ResolverFailureIsOneErrorResponse) {
  Subscriptions s;
  auto stream = s.Start(R"(subscription { toolSessionEvent(toolSessionId: "bad", clientId: "me") { __typename } })");
  bool at_once = false;
  // The error response is ready as soon as the stream is, so a waiter must not be left waiting for
  // a source that was never opened.
  stream.wait([&] { at_once = true; });
  EXPECT_TRUE(at_once);
  // Column 16 is where the field starts, after the 15 characters of "subscription { ". Here data
  // as a whole is null, unlike an error inside a single event.
  EXPECT_EQ(Take(stream),
            R"({"errors":[{"message":"\"bad\" is not an unsigned decimal number","locations":[{"line":1,"column":16}],)"
            R"("path":["toolSessionEvent"]}],"data":null})");
  EXPECT_EQ(Take(stream), "(ended)");
  // A subscription without a registered stream fails the same way, as does one with two fields.
  // Validation refuses two root fields; the executor still answers if one gets through.
  auto two = s.Start("subscription { logs(appId: 1) { message } buildEvents(buildId: 2) { __typename } }", nullptr, false);
  Json r = Json::parse(Take(two));
  EXPECT_EQ(r["errors"][0]["message"], "must subscribe to exactly one stream");
  EXPECT_EQ(Take(two), "(ended)");
}

TEST(Subscription, AbortWhileTakingAnEventEndsTheStream) {
  Executor ex(testing::DevApiSchema());
  // Takes the abort report and drops it. The client's response carries only the generic message,
  // not the text of the exception.
  ex.SetAbortSink([](std::string_view) {});
  ASSERT_TRUE(ex.Subscribe("logs", [](const ResolveInfo&) -> Result<EventStream> {
    return EventStream{.poll = []() -> Polled<Value> { throw std::runtime_error("stream broke"); },
                       .wait = [](std::function<void()> ready) { ready(); }};
  }));
  Request r;
  r.document = testing::MustParse(ex.schema(), "subscription { logs(appId: 1) { message } }");
  auto stream = ex.StartSubscription(std::move(r));
  EXPECT_EQ(Take(stream),
            R"({"errors":[{"message":"internal system error","locations":[{"line":1,"column":16}],"path":["logs"]}],"data":null})");
  // The source's poll would throw again if asked, so this end comes from the executor and not from
  // the source.
  EXPECT_EQ(Take(stream), "(ended)");
}

TEST(Subscription, StopSignalEndsTheStreamAndWakesTheWaiter) {
  Subscriptions s;
  std::stop_source stop;
  Context ctx;
  ctx.stop = stop.get_token();
  auto stream = s.Start(R"(subscription { toolSessionEvent(toolSessionId: "0", clientId: "me") { __typename } })", &ctx);
  s.events->Send(Triggered("1"));
  // Takes the one queued event, so that the wait below finds the channel empty and has to be kept.
  ASSERT_NE(Take(stream), "(not yet)");
  bool woken = false;
  stream.wait([&] { woken = true; });
  EXPECT_FALSE(woken);
  // Stop callbacks run on the thread that requests the stop, before request_stop returns: the
  // channel closes and wakes the waiter, so the flag can be checked on the next line.
  stop.request_stop();
  EXPECT_TRUE(woken);
  EXPECT_EQ(Take(stream), "(ended)");
}

TEST(Subscription, QueriesGiveOneResponseAndExecuteRefusesSubscriptions) {
  Subscriptions s;
  ASSERT_TRUE(s.ex.Resolve("Query", "jobs", [](const ResolveInfo&) -> Result<Value> { return Value::List({}); }));
  // A query started as a stream behaves like a source of one event: one response, then the end.
  auto stream = s.Start("{ jobs { id } }");
  EXPECT_EQ(Take(stream), R"({"data":{"jobs":[]}})");
  EXPECT_EQ(Take(stream), "(ended)");

  Request r;
  r.document = testing::MustParse(s.ex.schema(), R"(subscription { toolSessionEvent(toolSessionId: "0", clientId: "me") { __typename } })");
  Json refused = Json::parse(s.ex.ExecuteOnce(std::move(r)));
  EXPECT_EQ(refused["errors"][0]["message"], "a subscription runs only as a stream of events");
  // Refusal happens before execution, so there is no data key at all, whereas a failed resolver
  // gives "data":null.
  EXPECT_FALSE(refused.contains("data"));
  EXPECT_TRUE(s.args.empty()) << "the resolver must not run";
}

}  // namespace
}  // namespace qv::graphql
