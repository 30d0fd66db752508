/*
 * Exercises AppSessionService over the in-memory store: changes go in through the service, and the
 * tests compare its result, the stored session, the events queued for subscribers and the log
 * text. The ServiceTest fixture gives each test a fresh store holding the same small tree, with a
 * service on top. UpdateElement announces on a task of its own, so tests call WaitForPendingEvents
 * before Drain, while TriggerAction, AddElement and UpdateElementLabel have queued their events on
 * return if there is room. The later tests fill a queue to capacity and check who waits, who does
 * not, and what releases a waiting sender.
 */
#include "session/service.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "session/fixtures.h"
#include "session/memory_store.h"

// Updates are written with designated initializers naming only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::session {
namespace {

using testing::Finishes;
using testing::LogCapture;
using testing::NextEvent;

// s 0, n 1, sl 2, h 3, act 4, c 5 holding in 6.
constexpr std::string_view kFixture = R"({"title":"T","name":"app","elements":[
  {"name":"s","type":"string","default":"a"},
  {"name":"n","type":"number","default":1},
  {"name":"sl","type":"slider","default":3,"slider_min_value":0,"slider_max_value":10},
  {"name":"h","type":"html","default":"<p>"},
  {"name":"act","label":"Go","type":"action"},
  {"name":"c","type":"container","elements":[{"name":"in","type":"string","default":"i"}]}]})";

// Takes only what is queued at this moment and does not wait. Events still being announced on
// another task are missed, so a test that expects them, or expects none, has to call
// WaitForPendingEvents first.
std::vector<AppSessionEventPtr> Drain(AppSessionSubscription& s) {
  std::vector<AppSessionEventPtr> events;
  while (auto e = s.Channel()->TryReceive()) events.push_back(*e);
  return events;
}

// Leaves the ID and parent link at their defaults, because the store assigns them when the element
// is added.
AppSessionElement NewAction(std::string name) {
  AppSessionElement e;
  e.name = std::move(name);
  e.kind = ElementKind::kAction;
  return e;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.Create(testing::Definition(kFixture))); }

  // Returns a copy, so a test can edit it and pass it back as an update. An unknown ID marks the
  // test as failed but still yields a default element, which keeps the caller running.
  AppSessionElement Stored(std::string_view id) {
    auto e = store.Read(0)->GetElementByID(id);
    EXPECT_TRUE(e) << id;
    return e.value_or(AppSessionElement{});
  }

  // Fills a subscriber's queue to the brim with label updates from the runner.
  void Fill(AppSessionSubscription& s) {
    // Label updates are queued before the call returns, so the size grows by one per round and the
    // loop ends exactly at capacity. The subscriber must not be named "server": a source does not
    // receive its own events, and the loop would never end. Other subscribers of the same service
    // receive these events too, so tests drain them afterwards.
    AppSessionElement e = Stored("0");
    while (s.Channel()->Size() < kSubscriptionQueueCapacity) {
      e.label = "fill " + std::to_string(s.Channel()->Size());
      ASSERT_TRUE(service.UpdateElementLabel("server", e));
    }
  }

  // Declared before the service that is built on it, so it is constructed first and destroyed
  // last.
  InMemoryAppSessionRepository store;
  AppSessionService service{store};
};

TEST_F(ServiceTest, UpdateElementValueRules) {
  // A row with an error expects a refused update and leaves check null; a row without one must
  // supply check, because the success path calls it.
  struct Case {
    const char* id;
    AppSessionElementUpdate update;
    std::optional<std::string> error;
    std::function<void(const AppSessionElement&)> check;
  };
  // The value that counts is the one matching the element's kind: a number element given both "x"
  // and 2.5 keeps 2.5 and drops the string, and a slider does not accept number_value. IDs are
  // matched as text, so "01" does not find element 1.
  const Case cases[] = {
      {"1", {.number_value = 2}, {}, [](auto& e) { EXPECT_EQ(e.number_value, 2.0); }},
      {"1", {.string_value = "x", .number_value = 2.5}, {},
       [](auto& e) {
         EXPECT_EQ(e.number_value, 2.5);
         EXPECT_FALSE(e.string_value);
       }},
      {"1", {.string_value = "x"}, "number element 1 update missing value", nullptr},
      {"0", {.string_value = "b"}, {}, [](auto& e) { EXPECT_EQ(e.string_value, "b"); }},
      {"0", {.number_value = 1}, "string element 0 update missing value", nullptr},
      {"2", {.slider_value = 99}, {},
       [](auto& e) {
         EXPECT_EQ(e.slider_value, 99.0);  // stored although above its maximum
         EXPECT_EQ(e.slider_max_value, 10.0);
       }},
      {"2", {.number_value = 5}, "slider element 2 update missing value", nullptr},
      {"3", {.html_value = "<b>"}, {}, [](auto& e) { EXPECT_EQ(e.html_value, "<b>"); }},
      {"3", {}, "html element 3 update missing value", nullptr},
      {"4", {.string_value = "x"}, "updating action element 4 is unsupported", nullptr},
      {"5", {.string_value = "x"}, "updating container element 5 is unsupported", nullptr},
      {"6", {.string_value = "nested"}, {}, [](auto& e) { EXPECT_EQ(e.parent_id, "5"); }},
      {"99", {.string_value = "x"}, "no element with ID \"99\"", nullptr},
      {"01", {.number_value = 1}, "no element with ID \"01\"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The subscription lives for one row only. Its queue therefore starts empty each time, and the
    // count of exactly one event below cannot include an earlier row's.
    std::stop_source end;
    auto other = service.Subscribe(end.get_token(), "0", "other");
    AppSessionElementUpdate update = c.update;
    update.element_id = c.id;
    // Read again for each row, since the rows share one store and earlier ones have changed it:
    // the second update of element 1 starts from 2, not from the fixture's 1.
    const AppSession before = *store.Read(0);
    // The store holds a single session and ignores the identifier, so 7 still reaches it. The
    // number shows up again only in the event, as the text "7".
    auto result = service.UpdateElement(7, "browser", update);
    // Without this wait, the check that a refused update announces nothing could pass merely
    // because the announcement had not arrived yet.
    service.WaitForPendingEvents();
    auto events = Drain(other);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), *c.error);
      EXPECT_EQ(*store.Read(0), before);
      EXPECT_TRUE(events.empty());
      // Moves on before c.check is called; it is null in these rows, and calling an empty
      // std::function throws.
      continue;
    }
    ASSERT_TRUE(result) << result.error().Message();
    c.check(result->element);
    EXPECT_EQ(result->session, before);  // the session as read before the change
    EXPECT_EQ(Stored(c.id), result->element);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->Type(), "UpdatedElement");
    EXPECT_EQ(events[0]->app_session_id, "7");
    EXPECT_EQ(events[0]->source_client_id, "browser");
    EXPECT_EQ(std::get<ElementUpdated>(events[0]->change).element, result->element);
  }
}

TEST_F(ServiceTest, UpdateLogsWhyItFailed) {
  LogCapture logs;
  EXPECT_FALSE(service.UpdateElement(0, "b", {.element_id = "42", .number_value = 1}));
  EXPECT_TRUE(logs.Has("msg=\"update element not found\" id=42")) << logs.Text();
  // Element 1 exists but the update carries no value, so this fails at a later step than the
  // unknown ID above and is logged with the element's name as well.
  EXPECT_FALSE(service.UpdateElement(0, "b", {.element_id = "1"}));
  EXPECT_TRUE(logs.Has("msg=\"update updating error\" id=1 name=n error=\"number element 1 "
                       "update missing value\""))
      << logs.Text();
  // The fixture already holds 1 here; writing an equal value still counts as a completed update.
  EXPECT_TRUE(service.UpdateElement(0, "b", {.element_id = "1", .number_value = 1}));
  EXPECT_TRUE(logs.Has("msg=\"update element complete\" id=1 name=n")) << logs.Text();
}

// A store whose element disappears between the service's read and its write-back.
class VanishingStore final : public AppSessionRepository {
 public:
  explicit VanishingStore(InMemoryAppSessionRepository& inner) : inner_(inner) {}
  Result<AppSession> Create(const AppDefinition& d) override { return inner_.Create(d); }
  Result<AppSession> Read(std::uint64_t id) override {
    // The returned session is a copy, so it still lists the elements that the loop then removes
    // from the inner store. The service finds its element in that copy and fails only when it
    // writes back. The inner read must succeed, as s is used unchecked.
    auto s = inner_.Read(id);
    for (const auto& e : s->elements) (void)inner_.RemoveElement(e);
    return s;
  }
  Status UpdateElement(const AppSessionElement& e) override { return inner_.UpdateElement(e); }
  Result<AppSessionElement> AddElement(const AppSessionElement& e) override {
    return inner_.AddElement(e);
  }
  Status RemoveElement(const AppSessionElement& e) override { return inner_.RemoveElement(e); }
  Status Delete(std::uint64_t id) override { return inner_.Delete(id); }

 private:
  // Not owned; the inner store has to outlive this wrapper.
  InMemoryAppSessionRepository& inner_;
};

TEST_F(ServiceTest, ElementRemovedBeforeWriteBackFailsWithoutAnnouncing) {
  VanishingStore vanishing(store);
  AppSessionService racing(vanishing);
  std::stop_source end;
  auto other = racing.Subscribe(end.get_token(), "0", "other");
  // Element 1 is found in the copy that was read, so the error expected below is the store's
  // write-back error and not the service's "no element with ID".
  auto r = racing.UpdateElement(0, "b", {.element_id = "1", .number_value = 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tool session element does not exist");
  racing.WaitForPendingEvents();
  EXPECT_TRUE(Drain(other).empty());
}

TEST_F(ServiceTest, EventsGoToEveryoneButTheirSource) {
  std::stop_source end;
  auto a = service.Subscribe(end.get_token(), "0", "A");
  auto b = service.Subscribe(end.get_token(), "0", "B");
  auto runner = service.Subscribe(end.get_token(), "0", "server");

  ASSERT_TRUE(service.UpdateElement(0, "A", {.element_id = "0", .string_value = "by A"}));
  ASSERT_TRUE(service.TriggerAction(0, "B", "4"));
  AppSessionElement relabelled = Stored("1");
  relabelled.label = "by runner";
  ASSERT_TRUE(service.UpdateElementLabel("server", relabelled));
  // Client IDs are compared exactly.
  ASSERT_TRUE(service.UpdateElement(0, "a", {.element_id = "0", .string_value = "by a"}));
  service.WaitForPendingEvents();

  // Compares without regard to order, because updates of values are announced on their own tasks
  // and may land before or after events sent directly by a call. A multiset still counts
  // duplicates, so an event delivered twice would show.
  auto summary = [](AppSessionSubscription& s) {
    std::multiset<std::string> got;
    for (const auto& e : Drain(s)) got.insert(std::string(e->Type()) + " from " + e->source_client_id);
    return got;
  };
  using Set = std::multiset<std::string>;
  // A misses its own update but receives the one from "a", which is a different client.
  EXPECT_EQ(summary(a), (Set{"TriggeredActionElement from B", "UpdatedElement from server",
                             "UpdatedElement from a"}));
  EXPECT_EQ(summary(b), (Set{"UpdatedElement from A", "UpdatedElement from server",
                             "UpdatedElement from a"}));
  EXPECT_EQ(summary(runner), (Set{"UpdatedElement from A", "TriggeredActionElement from B",
                                  "UpdatedElement from a"}));
}

TEST_F(ServiceTest, ValueUpdatesOfOneCallerArriveInTheOrderMade) {
  // The callers do not wait for these announcements, but a subscriber that saw them out of
  // order would keep an older value than the session holds.
  std::stop_source end;
  auto app = service.Subscribe(end.get_token(), "0", "app");
  constexpr int kUpdates = 60;  // below the queue's room, so nothing waits for the reader
  for (int i = 1; i <= kUpdates; ++i) {
    ASSERT_TRUE(service.UpdateElement(0, "browser", {.element_id = "1", .number_value = double(i)}));
  }
  service.WaitForPendingEvents();
  std::vector<double> seen;
  for (const auto& e : Drain(app)) {
    if (auto* u = std::get_if<ElementUpdated>(&e->change)) {
      // The fallback of -1 lies outside the expected 1 to 60, so an event without a number shows
      // up as a mismatch instead of being skipped.
      seen.push_back(u->element.number_value.value_or(-1));
    }
  }
  // Must stop the test on a wrong count, since the loop below indexes seen up to kUpdates.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kUpdates));
  for (int i = 0; i < kUpdates; ++i) EXPECT_EQ(seen[i], double(i + 1)) << "position " << i;
}

TEST_F(ServiceTest, ChangesSucceedWithoutSubscribers) {
  LogCapture logs;
  // Nobody is subscribed yet; the change must still be stored, and the missing audience is only
  // logged.
  ASSERT_TRUE(service.UpdateElement(0, "A", {.element_id = "1", .number_value = 9}));
  ASSERT_TRUE(service.AddElement("server", NewAction("new")));
  service.WaitForPendingEvents();
  EXPECT_EQ(Stored("1").number_value, 9.0);
  EXPECT_TRUE(logs.Has("msg=\"no subscribers found for event\" type=UpdatedElement "
                       "sourceClientID=A"))
      << logs.Text();
  EXPECT_TRUE(logs.Has("type=AddedElement sourceClientID=server"));

  // A subscriber that caused the change does not count as a recipient either.
  std::stop_source end;
  // The only subscriber is also the source of the trigger, so the event is left with no recipient.
  auto self = service.Subscribe(end.get_token(), "0", "server");
  ASSERT_TRUE(service.TriggerAction(0, "server", "4"));
  EXPECT_TRUE(logs.Has("type=TriggeredActionElement sourceClientID=server"));
}

TEST_F(ServiceTest, TriggerActionAnnouncesWithoutChangingTheSession) {
  std::stop_source end;
  auto other = service.Subscribe(end.get_token(), "0", "other");
  const AppSession before = *store.Read(0);

  // Element 0 exists but is a string, so it is refused for its kind, while 44 is refused because
  // it is not there. Neither may leave anything in the other subscriber's queue.
  auto wrong = service.TriggerAction(0, "b", "0");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "cannot trigger action for element \"0\" of type \"string\"");
  auto missing = service.TriggerAction(0, "b", "44");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no element with ID \"44\"");
  EXPECT_EQ(other.Channel()->Size(), 0u);

  // The 3 does not select a session, as the store ignores it, but it has to come back as the
  // event's session ID.
  auto ok = service.TriggerAction(3, "b", "4");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->element.name, "act");
  // With room in every queue it is queued by the time the call returns.
  EXPECT_TRUE(ok->announcement->Done());
  auto events = Drain(other);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Type(), "TriggeredActionElement");
  EXPECT_EQ(events[0]->app_session_id, "3");
  EXPECT_EQ(std::get<ActionTriggered>(events[0]->change).element.label, "Go");
  EXPECT_EQ(*store.Read(0), before);
}

TEST_F(ServiceTest, AddElementAnnouncesTheElementThenEachDescendant) {
  std::stop_source end;
  auto other = service.Subscribe(end.get_token(), "0", "browser");
  AppSessionElement box;
  box.name = "box";
  box.kind = ElementKind::kContainer;
  box.app_session_id = 0;
  box.elements = {NewAction("first"), NewAction("second")};
  // The child "second" is itself an action, which shows that nesting is followed below any kind of
  // element and not only below containers.
  box.elements[1].elements = {NewAction("grandchild")};

  auto session = service.AddElement("server", box);
  ASSERT_TRUE(session);
  // The session's list is flat: seven fixture elements, the nested one included, plus the box and
  // its three descendants.
  EXPECT_EQ(session->elements.size(), 7u + 4u);

  auto events = Drain(other);  // sent on the caller's task
  ASSERT_EQ(events.size(), 4u);
  const char* names[] = {"box", "first", "second", "grandchild"};
  // The fixture uses 0 to 6, so numbering goes on at 7. The box comes first, then each child
  // before its own children, which gives "grandchild" 10 with parent 9.
  const std::uint64_t ids[] = {7, 8, 9, 10};
  const std::optional<std::string> parents[] = {std::nullopt, "7", "7", "9"};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(events[i]->Type(), "AddedElement");
    const AppSessionElement& e = std::get<ElementAdded>(events[i]->change).element;
    EXPECT_EQ(e.name, names[i]);
    EXPECT_EQ(e.id, ids[i]);
    EXPECT_EQ(e.parent_id, parents[i]);
    EXPECT_EQ(events[i]->app_session_id, "0");
  }
  EXPECT_EQ(std::get<ElementAdded>(events[0]->change).element.elements.size(), 2u);  // the numbered record, children inside
}

TEST_F(ServiceTest, RemoveAndRelabelAnnounceOneEventOrFail) {
  std::stop_source end;
  auto other = service.Subscribe(end.get_token(), "0", "browser");
  LogCapture logs;

  // Fetched before the removal, because both the later repeat and the failing relabel need a
  // record whose ID is no longer stored.
  AppSessionElement container = Stored("5");
  auto removed = service.RemoveElement("server", container);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->GetElementByID("5"));
  EXPECT_TRUE(removed->GetElementByID("6"));  // the caller removes descendants itself
  service.WaitForPendingEvents();
  auto events = Drain(other);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ElementRemoved>(events[0]->change).element, container);

  // The failed repeat must not announce anything. That is covered by the next Drain, which expects
  // only the relabel event.
  auto again = service.RemoveElement("server", container);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "cannot remove element that does not exist");
  // Refused changes are logged at INFO, which reaches the buffer because LogCapture lowers the
  // level to debug.
  EXPECT_TRUE(logs.Has("level=INFO msg=\"error removing element\""));

  AppSessionElement relabelled = Stored("2");
  relabelled.label = "Speed";
  relabelled.slider_value = 7;  // the whole record is stored, not only the label
  auto updated = service.UpdateElementLabel("server", relabelled);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated->GetElementByID("2"), relabelled);
  events = Drain(other);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ElementUpdated>(events[0]->change).element, relabelled);

  auto gone = service.UpdateElementLabel("server", container);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "tool session element does not exist");
  EXPECT_TRUE(logs.Has("level=INFO msg=\"error updating element label\""));
  // Waits first, so that an event sent late for the refused relabel could not slip past the empty
  // check.
  service.WaitForPendingEvents();
  EXPECT_TRUE(Drain(other).empty());
}

TEST(ServiceWithoutSessionTest, EveryChangeFailsWithTheStoresError) {
  InMemoryAppSessionRepository store;
  AppSessionService service(store);
  LogCapture logs;
  AppSessionElement e = NewAction("x");
  std::vector<Error> errors;
  // Each error is taken without testing the result, which relies on every call failing. With no
  // session created, the store's error must come through all five operations still recognisable as
  // ErrSessionNotCreated.
  errors.push_back(service.UpdateElement(0, "c", {.element_id = "0"}).error());
  errors.push_back(service.TriggerAction(0, "c", "0").error());
  errors.push_back(service.AddElement("server", e).error());
  errors.push_back(service.RemoveElement("server", e).error());
  errors.push_back(service.UpdateElementLabel("server", e).error());
  for (const Error& err : errors) EXPECT_TRUE(err.Is(ErrSessionNotCreated)) << err.Message();
  EXPECT_TRUE(logs.Has("msg=\"error adding element\""));
  EXPECT_TRUE(logs.Has("msg=\"error removing element\""));
  EXPECT_TRUE(logs.Has("msg=\"error updating element label\""));
}

TEST_F(ServiceTest, SubscriptionIdentifiersAndEnding) {
  LogCapture logs;
  // One stop source per subscription, so that one can be ended while the other goes on receiving.
  std::stop_source first, second;
  auto s0 = service.Subscribe(first.get_token(), "0", "x");
  auto s1 = service.Subscribe(second.get_token(), "0", "y");
  EXPECT_EQ(s0.ID(), 0u);
  EXPECT_EQ(s1.ID(), 1u);
  EXPECT_TRUE(logs.Has("msg=\"adding subscription\" clientID=y subscriptionID=1"));

  // Ending takes effect within request_stop: the log record and the ended state are checked
  // straight afterwards, with no waiting.
  second.request_stop();
  EXPECT_TRUE(logs.Has("msg=\"removing subscription\" clientID=y subscriptionID=1"));
  EXPECT_TRUE(s1.Ended());
  EXPECT_FALSE(s1.Next());

  ASSERT_TRUE(service.TriggerAction(0, "z", "4"));
  EXPECT_EQ(s1.Channel()->Size(), 0u);  // no longer a recipient
  EXPECT_EQ(s0.Channel()->Size(), 1u);

  std::stop_source third;
  // The handle is a temporary, destroyed at the end of this statement, so the removal record is
  // already in the log for the next check. Its ID 2 is used up all the same.
  EXPECT_EQ(service.Subscribe(third.get_token(), "0", "w").ID(), 2u);
  // Dropping a handle ends its subscription too.
  EXPECT_TRUE(logs.Has("msg=\"removing subscription\" clientID=w subscriptionID=2"));
  std::stop_source already;
  already.request_stop();
  // Subscribing with a token that has already stopped still yields a handle and consumes ID 3, but
  // it is ended from the start and gets no events.
  auto late = service.Subscribe(already.get_token(), "0", "v");
  EXPECT_EQ(late.ID(), 3u);
  EXPECT_TRUE(late.Ended());
  ASSERT_TRUE(service.TriggerAction(0, "z", "4"));
  EXPECT_EQ(late.Channel()->Size(), 0u);
}

TEST_F(ServiceTest, NextStreamsEventsUntilTheEndSignal) {
  std::stop_source end;
  auto s = service.Subscribe(end.get_token(), "0", "browser");
  // Reads on a second thread because Next blocks while the queue is empty; the loop ends when Next
  // returns nothing after the end signal.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::string> labels;
    while (auto e = s.Next()) labels.push_back(std::get<ElementUpdated>((*e)->change).element.label);
    return labels;
  });
  AppSessionElement e = Stored("0");
  for (const char* label : {"one", "two", "three"}) {
    e.label = label;
    ASSERT_TRUE(service.UpdateElementLabel("server", e));
  }
  // Wait until the reader took everything, then end the request.
  testing::Watchdog dog;
  while (s.Channel()->Size() > 0 && !dog.Token().stop_requested()) std::this_thread::yield();
  // An empty queue shows that the events were taken out, not that the reader has recorded the last
  // one, which is why fewer than three labels are accepted below.
  end.request_stop();
  ASSERT_TRUE(Finishes(reader));
  auto labels = reader.get();
  // The end may overtake the last hand-over, never reorder or duplicate.
  ASSERT_LE(labels.size(), 3u);
  const std::vector<std::string> all{"one", "two", "three"};
  // Compares only as many entries as were read, so any leading part of the list passes. The size
  // check above keeps this from running past the end of the expected labels.
  EXPECT_TRUE(std::equal(labels.begin(), labels.end(), all.begin()));

  // A stop of the caller's own wait ends Next without ending the subscription.
  std::stop_source end2, wait;
  auto t = service.Subscribe(end2.get_token(), "0", "tab");
  wait.request_stop();
  EXPECT_FALSE(t.Next(wait.get_token()));
  EXPECT_FALSE(t.Ended());
}

TEST_F(ServiceTest, FullQueueHoldsUpTheRunnerButNotRegistration) {
  std::stop_source end;
  auto slow = service.Subscribe(end.get_token(), "0", "slow");
  Fill(slow);
  ASSERT_EQ(slow.Channel()->Size(), kSubscriptionQueueCapacity);

  // Runs on its own thread because the call is expected to block until the slow subscriber has
  // room.
  auto add = std::async(std::launch::async, [&] { return service.AddElement("server", NewAction("late")); });
  // The element is stored before it is announced; wait for that, then the add must still be
  // waiting for room.
  testing::Watchdog dog;
  // If the watchdog fires, the loop gives up and the test goes on to its assertions instead of
  // hanging.
  while (!store.Read(0)->GetElementByPath({"late"}) && !dog.Token().stop_requested()) {
    std::this_thread::yield();
  }
  // Subscribing has to work while a sender is waiting, so the sender must not hold the lock that
  // registration needs.
  auto other = service.Subscribe(end.get_token(), "0", "fast");  // not held up
  EXPECT_EQ(other.ID(), 1u);
  // A zero wait only asks for the state. The add must still be unfinished, since nothing has been
  // read from the full queue.
  EXPECT_NE(add.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  // Reading one event makes room; the add's event lands behind the hundred.
  ASSERT_TRUE(slow.Next());
  ASSERT_TRUE(Finishes(add));
  EXPECT_TRUE(add.get());
  auto events = Drain(slow);
  // One event was read and one came in, so the queue is back at capacity with the added element
  // last.
  ASSERT_EQ(events.size(), kSubscriptionQueueCapacity);
  EXPECT_EQ(events.back()->Type(), "AddedElement");
  EXPECT_EQ(std::get<ElementAdded>(events.back()->change).element.name, "late");
  // Whether the late subscriber was picked as a recipient depends on who got the lock first.
  auto late = Drain(other);
  ASSERT_LE(late.size(), 1u);
  if (!late.empty()) {
    EXPECT_EQ(std::get<ElementAdded>(late[0]->change).element.name, "late");
  }
}

// The caller of a trigger (a server task) must not wait on a thread for a slow subscriber: the
// call returns at once, and its announcement tells when the event got in.
TEST_F(ServiceTest, TriggerMeetingAFullQueueReturnsAtOnceAndIsAnnouncedWhenThereIsRoom) {
  std::stop_source end;
  auto slow = service.Subscribe(end.get_token(), "0", "slow");
  auto fast = service.Subscribe(end.get_token(), "0", "fast");
  Fill(slow);
  // Fill reached this subscriber as well; left undrained, its queue would be full too and the
  // trigger could not get in at once.
  Drain(fast);
  auto triggered = service.TriggerAction(0, "browser", "4");
  ASSERT_TRUE(triggered);
  EXPECT_FALSE(triggered->announcement->Done());
  // Starts as an ID that belongs to no running thread, so the comparison below fails if the
  // callback never ran.
  std::thread::id woken_on;
  triggered->announcement->WhenDone([&] { woken_on = std::this_thread::get_id(); });
  // The fast subscriber has it already; the slow one gets it behind its hundred events.
  auto got = Drain(fast);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Type(), "TriggeredActionElement");

  // Makes room from a different thread than the test's own, so that the two thread IDs can be told
  // apart.
  auto reader = std::async(std::launch::async, [&] {
    EXPECT_TRUE(slow.Next());
    return std::this_thread::get_id();
  });
  // Also orders the threads: once the future is ready, the callback's write to woken_on is visible
  // here and can be read without a lock.
  ASSERT_TRUE(Finishes(reader));
  EXPECT_EQ(woken_on, reader.get()) << "told by whoever made room, not by a thread of its own";
  EXPECT_TRUE(triggered->announcement->Done());
  auto events = Drain(slow);
  ASSERT_EQ(events.size(), kSubscriptionQueueCapacity);
  EXPECT_EQ(events.back()->Type(), "TriggeredActionElement");
}

// Deliberate: a sender waiting on a subscriber that goes away is released, so a browser tab
// that stopped reading cannot block the app runner forever.
TEST_F(ServiceTest, SenderWaitingOnAFullQueueIsReleasedWhenThatSubscriptionEnds) {
  // Separate sources let the stalled subscription end while the other stays open.
  std::stop_source dead_tab, live_tab;
  auto dead = service.Subscribe(dead_tab.get_token(), "0", "dead");
  auto live = service.Subscribe(live_tab.get_token(), "0", "live");
  Fill(dead);
  Drain(live);

  auto add = std::async(std::launch::async, [&] {
    return service.AddElement("server", NewAction("after"));
  });
  testing::Watchdog dog;
  while (!store.Read(0)->GetElementByPath({"after"}) && !dog.Token().stop_requested()) {
    std::this_thread::yield();
  }
  // The sender may be waiting for room already or may only be about to; it has to finish in both
  // cases, without anything being read from the dead queue.
  dead_tab.request_stop();
  ASSERT_TRUE(Finishes(add));
  ASSERT_TRUE(add.get());
  // The live subscriber still gets the event, whichever order the two were served in.
  auto got = NextEvent(live);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ElementAdded>((*got)->change).element.name, "after");
  EXPECT_LE(dead.Channel()->Size(), kSubscriptionQueueCapacity);
}

TEST_F(ServiceTest, DestroyingTheServiceReleasesWaitingSenders) {
  std::stop_source end;
  // Held outside the inner scope so that the handle outlives its service and can be inspected
  // afterwards.
  std::optional<AppSessionSubscription> stuck;
  {
    AppSessionService doomed(store);
    stuck.emplace(doomed.Subscribe(end.get_token(), "0", "stuck"));
    AppSessionElement e = Stored("0");
    // Fill works on the fixture's own service, so this one is filled by hand. The label does not
    // change, yet each call still queues an event.
    for (size_t i = 0; i < kSubscriptionQueueCapacity; ++i) {
      ASSERT_TRUE(doomed.UpdateElementLabel("server", e));
    }
    // Sent on a task of its own, which waits for room until the service goes.
    ASSERT_TRUE(doomed.UpdateElement(0, "browser", {.element_id = "1", .number_value = 3}));
  }
  // Destroying the service ends the subscription. The events already queued stay, and the one
  // still waiting for room is dropped, so the size remains at capacity.
  EXPECT_TRUE(stuck->Ended());
  EXPECT_EQ(stuck->Channel()->Size(), kSubscriptionQueueCapacity);
}

TEST(AppSessionEventTest, TypeNamesTheChangeAndElementIsItsElement) {
  AppSessionElement e;
  e.name = "x";
  const std::pair<AppSessionChange, std::string_view> cases[] = {
      {ElementUpdated{e}, "UpdatedElement"},
      {ActionTriggered{e}, "TriggeredActionElement"},
      {ElementAdded{e}, "AddedElement"},
      {ElementRemoved{e}, "RemovedElement"},
  };
  // Runs through each kind of change: Type depends on which alternative is held, while Element
  // must return the same record for all of them.
  for (const auto& [change, type] : cases) {
    AppSessionEvent event{"0", "browser", change};
    EXPECT_EQ(event.Type(), type);
    EXPECT_EQ(event.Element(), e) << type;
  }
}

}  // namespace
}  // namespace qv::session
