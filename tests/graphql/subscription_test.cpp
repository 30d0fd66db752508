#include <gtest/gtest.h>

#include <thread>

#include "common/channel.h"
#include "common/error.h"
#include "fixture.h"

namespace qv::graphql {
namespace {

using Json = nlohmann::ordered_json;

Value Button(std::string id) {
  return Value::Map({{"id", Value::String(std::move(id))}, {"name", Value::StringView("b")},
                     {"label", Value::StringView("Go")}, {"value", Value::StringView("")}},
                    "Button");
}

Value Triggered(std::string id) { return Value::Map({{"element", Button(std::move(id))}}, "ToolSessionActionTriggered"); }

struct Subscriptions {
  Executor ex{testing::DevApiSchema()};
  std::shared_ptr<Channel<Value>> events = std::make_shared<Channel<Value>>(8);
  std::vector<std::string> args;

  Subscriptions() {
    EXPECT_TRUE(ex.Subscribe("toolSessionEvent", [this](const ResolveInfo& i) -> Result<EventStream> {
      args.emplace_back(i.Arg("toolSessionId")->AsString());
      args.emplace_back(i.Arg("clientId")->AsString());
      if (args[0] == "bad") return Fail("\"bad\" is not an unsigned decimal number");
      auto ch = events;
      std::stop_token stop = i.context.stop;
      return EventStream{[ch, stop]() { return ch->Receive(stop); }};
    }));
  }

  ResponseStream Start(std::string_view query, Context* ctx = nullptr, bool validate = true) {
    Request r;
    r.document = validate ? testing::MustParse(ex.schema(), query) : testing::Unvalidated(query);
    r.context = ctx;
    return ex.Execute(std::move(r));
  }
};

TEST(Subscription, EachEventIsOneResponseUnderTheAlias) {
  Subscriptions s;
  auto stream = s.Start(R"(subscription { ev: toolSessionEvent(toolSessionId: "0", clientId: "me") {
      __typename ... on ToolSessionActionTriggered { element { id label } } } })");
  s.events->Send(Triggered("4"));
  s.events->Send(Value::Map({{"element", Value()}}, "ToolSessionElementUpdated"));
  s.events->Send(Triggered("5"));
  s.events->Close();
  EXPECT_EQ(stream(),
            R"({"data":{"ev":{"__typename":"ToolSessionActionTriggered","element":{"id":"4","label":"Go"}}}})");
  // A required part that is null nulls the member, not the data.
  EXPECT_EQ(stream(), R"({"data":{"ev":{"__typename":"ToolSessionElementUpdated"}}})");
  EXPECT_EQ(stream(),
            R"({"data":{"ev":{"__typename":"ToolSessionActionTriggered","element":{"id":"5","label":"Go"}}}})");
  EXPECT_EQ(stream(), std::nullopt);
  EXPECT_EQ(stream(), std::nullopt);
  EXPECT_EQ(s.args, (std::vector<std::string>{"0", "me"}));
}

TEST(Subscription, NullEventsAndNullPartsCarryErrors) {
  Subscriptions s;
  auto stream = s.Start(R"(subscription { toolSessionEvent(toolSessionId: "0", clientId: "me") {
      ... on ToolSessionElementUpdated { element { id } } } })");
  s.events->Send(Value::Map({{"element", Value()}}, "ToolSessionElementUpdated"));
  s.events->Send(Value());
  s.events->Close();
  Json first = Json::parse(*stream());
  EXPECT_EQ(first["data"].dump(), R"({"toolSessionEvent":null})");
  EXPECT_EQ(first["errors"][0]["message"], "must not be null");
  EXPECT_EQ(first["errors"][0]["path"].dump(), R"(["toolSessionEvent","element"])");
  Json second = Json::parse(*stream());
  EXPECT_EQ(second["data"].dump(), R"({"toolSessionEvent":null})");
  EXPECT_EQ(second["errors"][0]["message"], "must not be null");
  EXPECT_EQ(stream(), std::nullopt);
}

TEST(Subscription, ResolverFailureIsOneErrorResponse) {
  Subscriptions s;
  auto stream = s.Start(R"(subscription { toolSessionEvent(toolSessionId: "bad", clientId: "me") { __typename } })");
  EXPECT_EQ(stream(),
            R"({"errors":[{"message":"\"bad\" is not an unsigned decimal number","locations":[{"line":1,"column":16}],)"
            R"("path":["toolSessionEvent"]}],"data":null})");
  EXPECT_EQ(stream(), std::nullopt);
  // A subscription without a registered stream fails the same way, as does one with two fields.
  // Validation refuses two root fields; the executor still answers if one gets through.
  auto two = s.Start("subscription { logs(appId: 1) { message } buildEvents(buildId: 2) { __typename } }", nullptr, false);
  Json r = Json::parse(*two());
  EXPECT_EQ(r["errors"][0]["message"], "must subscribe to exactly one stream");
  EXPECT_EQ(two(), std::nullopt);
}

TEST(Subscription, AbortWhileWaitingForAnEventEndsTheStream) {
  Executor ex(testing::DevApiSchema());
  ex.SetAbortSink([](std::string_view) {});
  ASSERT_TRUE(ex.Subscribe("logs", [](const ResolveInfo&) -> Result<EventStream> {
    return EventStream{[]() -> std::optional<Value> { throw std::runtime_error("stream broke"); }};
  }));
  Request r;
  r.document = testing::MustParse(ex.schema(), "subscription { logs(appId: 1) { message } }");
  auto stream = ex.Execute(std::move(r));
  EXPECT_EQ(stream(),
            R"({"errors":[{"message":"internal system error","locations":[{"line":1,"column":16}],"path":["logs"]}],"data":null})");
  EXPECT_EQ(stream(), std::nullopt);
}

TEST(Subscription, StopSignalEndsTheStream) {
  Subscriptions s;
  std::stop_source stop;
  Context ctx;
  ctx.stop = stop.get_token();
  auto stream = s.Start(R"(subscription { toolSessionEvent(toolSessionId: "0", clientId: "me") { __typename } })", &ctx);
  s.events->Send(Triggered("1"));
  ASSERT_TRUE(stream().has_value());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(stream(), std::nullopt);  // blocked waiting, released by the stop signal
}

TEST(Subscription, QueriesThroughTheStreamGiveOneResponse) {
  Subscriptions s;
  ASSERT_TRUE(s.ex.Resolve("Query", "jobs", [](const ResolveInfo&) -> Result<Value> { return Value::List({}); }));
  auto stream = s.Start("{ jobs { id } }");
  EXPECT_EQ(stream(), R"({"data":{"jobs":[]}})");
  EXPECT_EQ(stream(), std::nullopt);
}

}  // namespace
}  // namespace qv::graphql
