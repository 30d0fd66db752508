// The tool-session fields through real documents: reads, value changes, triggers, the four
// unimplemented mutations, and the event subscription.
#include <regex>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devapi/mapping.h"
#include "fixture.h"

namespace qv::devapi::testing {
namespace {

using ::testing::HasSubstr;

// NumberField, TextField and Button all call their field value, but with different types, and
// GraphQL refuses to merge fields of different types under one response key. The aliases number,
// text and button keep them apart. The slider keeps the plain key value, so tests read it as
// element("B")["value"].
constexpr const char* kSessionQuery = R"(query($id: ID!) { toolSession(id: $id) { id title name isActive clientID
  allElements { __typename id name label
    graphContext { parent { __typename id ... on Container { name graphContext { parent { id } } } } affectedBy { id } affects { id } }
    ... on NumberField { number: value } ... on TextField { text: value } ... on Button { button: value }
    ... on SliderElement { value minValue maxValue } } } })";

// The client ID is a variable so that several subscribers can share this document. A button's
// value is text and a number field's is numeric, so both under element would clash as response
// shapes; hence the alias action for triggers and text for text fields.
constexpr const char* kEvents = R"(subscription($client: ID!) { toolSessionEvent(toolSessionId: "0", clientId: $client) {
  __typename
  ... on ToolSessionElementUpdated { element { __typename id ... on NumberField { value } ... on TextField { text: value } } }
  ... on ToolSessionActionTriggered { action: element { __typename id value } }
  ... on ToolSessionElementAdded { element { __typename id name graphContext { parent { id } } } }
  ... on ToolSessionElementRemoved { element { __typename id name graphContext { parent { id } } } } } })";

// A version 4 (random) UUID in its lower-case text form.
constexpr const char* kRandomUuid =
    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";

// Looks at the first error only, so the response must hold at least one. Tests that care about the
// number of errors check it themselves.
Json Message(const Json& response) { return response["errors"][0]["message"]; }

// Reads the whole session once and checks four things on the same answer: the session fields, the
// order of the flat list, the parent links and the mapping of each element kind.
TEST(ToolSessionQuery, MapsTheFlatListWithParentChains) {
  Api api;
  // Values that the store holds without a value (a record replaced as a whole).
  auto held = api.store.Read(0);
  // IDs 5 and 6 are the number field C and the text field D. Clearing both optionals leaves each
  // without any value, which the checks on C and D below depend on.
  for (std::string id : {"5", "6"}) {
    auto e = held->GetElementByID(id);
    e->number_value.reset();
    e->string_value.reset();
    ASSERT_TRUE(api.store.UpdateElement(*e));
  }
  Json r = api.Run(kSessionQuery, {{"id", "0"}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  const Json& s = r["data"]["toolSession"];
  EXPECT_EQ(s["id"], "0");
  EXPECT_EQ(s["title"], "Demo");
  EXPECT_EQ(s["name"], "demo");
  EXPECT_EQ(s["isActive"], true);
  std::vector<std::string> names;
  for (const auto& e : s["allElements"]) names.push_back(e["name"]);
  // Top-level elements come first, then A's children, then the child of A2, so the list goes level
  // by level. A depth-first walk would put A1, A2 and A2a straight after A. Other tests index into
  // this list, so the order matters beyond this check.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "D", "go", "A1", "A2", "A2a"}));

  // Returns a copy. An unknown name gives a null Json instead of a failure, and the null-parent
  // checks below would hold for that too; it is the name list above that proves the elements are
  // there.
  auto element = [&](std::string_view name) {
    for (const auto& e : s["allElements"]) if (e["name"] == name) return e;
    return Json();
  };
  EXPECT_TRUE(element("A")["graphContext"]["parent"].is_null());
  EXPECT_TRUE(element("B")["graphContext"]["parent"].is_null());
  EXPECT_EQ(element("A1")["graphContext"]["parent"], Json::parse(R"({"__typename":"Container","id":"0","name":"A","graphContext":{"parent":null}})"));
  // Two levels up: A2a sits in A2 (ID 2), which sits in A (ID 0). The parent therefore has to be a
  // complete Container whose own graphContext resolves in turn.
  EXPECT_EQ(element("A2a")["graphContext"]["parent"], Json::parse(R"({"__typename":"Container","id":"2","name":"A2","graphContext":{"parent":{"id":"0"}}})"));
  for (const auto& e : s["allElements"]) {
    // Both lists must be present and empty; a null would not equal an empty array.
    EXPECT_EQ(e["graphContext"]["affectedBy"], Json::array()) << e.dump();
    EXPECT_EQ(e["graphContext"]["affects"], Json::array()) << e.dump();
  }
  // Absent values map to zero and the empty text; a button's value is always empty.
  EXPECT_EQ(element("C")["__typename"], "NumberField");
  EXPECT_EQ(element("C")["number"], 0);
  EXPECT_EQ(element("D")["__typename"], "TextField");
  EXPECT_EQ(element("D")["text"], "");
  EXPECT_EQ(element("go")["__typename"], "Button");
  EXPECT_EQ(element("go")["button"], "");
  EXPECT_EQ(element("B")["value"], 3);
  EXPECT_EQ(element("B")["maxValue"], 10);
}

TEST(ToolSessionQuery, EveryAnswerCarriesItsOwnClientIdAndAnyIdNamesTheSession) {
  Api api;
  Json first = api.Run(kSessionQuery, {{"id", "0"}});
  // The ID only has to parse as an unsigned decimal. 7 is not the session's ID, yet the answer is
  // the one session, which reports its own ID 0.
  Json second = api.Run(kSessionQuery, {{"id", "7"}});
  EXPECT_EQ(second["data"]["toolSession"]["id"], "0");
  std::string a = first["data"]["toolSession"]["clientID"], b = second["data"]["toolSession"]["clientID"];
  // The client ID is generated for each answer, so two reads of the same session must differ.
  EXPECT_NE(a, b);
  const std::regex uuid(kRandomUuid);
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
}

TEST(ToolSessionQuery, ClientIdsStayDistinctRandomUuidsAcrossManyAnswers) {
  // Enough to use up several batches of pooled random bytes.
  const std::regex uuid(kRandomUuid);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // Calls the generator directly, without a query, which keeps a thousand rounds cheap.
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, uuid)) << id;
    // insert reports false in second when the value is already in the set, so the first repeat
    // stops the test and is printed.
    ASSERT_TRUE(seen.insert(id).second) << "repeated: " << id;
  }
}

TEST(ToolSessionQuery, FailsBeforeTheSessionExists) {
  Api api(/*create_session=*/false);
  Json r = api.Run(kSessionQuery, {{"id", "0"}});
  EXPECT_TRUE(r["data"].is_null());
  EXPECT_EQ(Message(r), "session not created yet");
  EXPECT_EQ(r["errors"][0]["path"], Json::array({"toolSession"}));
}

// Runs each bad ID through the query and two mutations, which must all refuse it with the same
// kind of message.
TEST(SessionIdentifiers, ThatAreNotUnsignedDecimalsFailEveryWorkingField) {
  struct Case {
    std::string id;
    std::string reason;
  };
  // The last entry is one more than 18446744073709551615, the largest unsigned 64-bit value, so it
  // is well formed but out of range. A leading sign or space counts as bad syntax, although
  // parsers such as strtoull accept both.
  const std::vector<Case> cases = {{"-1", "invalid syntax"},     {"abc", "invalid syntax"},
                                   {"1.5", "invalid syntax"},    {" 1", "invalid syntax"},
                                   {"", "invalid syntax"},       {"+1", "invalid syntax"},
                                   {"18446744073709551616", "value out of range"}};
  Api api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string quoted = "\"" + c.id + "\"";
    // All three documents declare the same variable $id, so one variables object serves them. The
    // other arguments name existing elements, which leaves the session ID as the only thing to
    // object to.
    for (const std::string& query :
         {std::string(kSessionQuery),
          std::string(R"(mutation($id: ID!) { elementUpdate(toolSessionId: $id, clientId: "c", element: {elementID: "5", numberValue: 1}) { id } })"),
          std::string(R"(mutation($id: ID!) { elementTrigger(toolSessionId: $id, clientId: "c", actionElementId: "7") { id } })")}) {
      Json r = api.Run(query, {{"id", c.id}});
      ASSERT_TRUE(r.contains("errors")) << r.dump();
      std::string message = Message(r);
      EXPECT_THAT(message, HasSubstr(quoted));
      EXPECT_THAT(message, HasSubstr(c.reason));
    }
  }
  // Nothing was changed by the failed mutations.
  EXPECT_EQ(api.Run(kSessionQuery, {{"id", "0"}})["data"]["toolSession"]["allElements"][2]["number"], 1);
}

TEST(ElementUpdate, AnswersTheNewStateOrTheServiceError) {
  struct Case {
    std::string element;  // the ElementInput literal
    std::string type_or_error;
    Json value;  // expected value when it succeeds
  };
  const std::vector<Case> cases = {
      {R"({elementID: "5", numberValue: 2})", "NumberField", 2},
      {R"({elementID: "5", numberValue: 2500000})", "NumberField", 2.5e6},
      {R"({elementID: "5", numberValue: 0.5, textValue: "ignored"})", "NumberField", 0.5},
      {R"({elementID: "6", textValue: "hello"})", "TextField", "hello"},
      {R"({elementID: "4", sliderValue: 42})", "SliderElement", 42},  // above the maximum: kept
      {R"({elementID: "5", textValue: "2"})", "number element 5 update missing value", nullptr},
      {R"({elementID: "99", numberValue: 1})", "no element with ID \"99\"", nullptr},
      {R"({elementID: "7", textValue: "x"})", "updating action element 7 is unsupported", nullptr},
  };
  Api api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    Json r = api.Run(R"(mutation { elementUpdate(toolSessionId: "0", clientId: "me", element: )" + c.element +
                     R"() { __typename id ... on NumberField { n: value } ... on TextField { t: value } ... on SliderElement { s: value } } })");
    if (c.value.is_null()) {
      EXPECT_TRUE(r["data"].is_null()) << r.dump();
      EXPECT_EQ(Message(r), c.type_or_error);
      continue;
    }
    ASSERT_FALSE(r.contains("errors")) << r.dump();
    const Json& e = r["data"]["elementUpdate"];
    EXPECT_EQ(e["__typename"], c.type_or_error);
    Json value = e.contains("n") ? e["n"] : e.contains("t") ? e["t"] : e["s"];
    EXPECT_EQ(value, c.value);
  }
}

TEST(ElementUpdate, WritesLargeAndSmallNumbersInTheirShortestForm) {
  Api api;
  // Returns the response as raw text. Once parsed, 2.5e+06 and 2500000 are the same number, so the
  // written form could no longer be checked. The text "no answer" stands for an operation that
  // gave no value and matches neither expectation.
  auto raw = [&](double v) {
    http::GraphQLRequest request;
    request.query = R"(mutation($v: Float) { elementUpdate(toolSessionId: "0", clientId: "me", element: {elementID: "5", numberValue: $v}) { ... on NumberField { value } } })";
    request.variables = {{"v", v}};
    auto operation = api.service->Start(request, {}, false);
    auto response = Await(*operation);
    return response.HasValue() ? *response : std::string("no answer");
  };
  EXPECT_EQ(raw(2.5e6), R"({"data":{"elementUpdate":{"value":2.5e+06}}})");
  EXPECT_EQ(raw(0.5), R"({"data":{"elementUpdate":{"value":0.5}}})");
}

TEST(ElementTrigger, AnswersAButtonForActionsOnly) {
  Api api;
  Json ok = api.Run(R"(mutation { elementTrigger(toolSessionId: "0", clientId: "me", actionElementId: "7") { __typename id label ... on Button { value } } })");
  // Triggering changes no value: the answer is the button itself, with the empty text it also has
  // in a query.
  EXPECT_EQ(ok["data"]["elementTrigger"], Json::parse(R"({"__typename":"Button","id":"7","label":"Go","value":""})"));
  Json slider = api.Run(R"(mutation { elementTrigger(toolSessionId: "0", clientId: "me", actionElementId: "4") { id } })");
  EXPECT_TRUE(slider["data"].is_null());
  // Element 4 exists but is a slider, so the error names its kind; ID 42 below is not found at all
  // and gets a different message.
  EXPECT_EQ(Message(slider), "cannot trigger action for element \"4\" of type \"slider\"");
  Json missing = api.Run(R"(mutation { elementTrigger(toolSessionId: "0", clientId: "me", actionElementId: "42") { id } })");
  EXPECT_EQ(Message(missing), "no element with ID \"42\"");
}

// A subscriber that does not read holds up a trigger's answer (the event waits for room in its
// queue), but not on a thread: the operation is told when to answer.
TEST(ElementTrigger, AnswersOnceASlowSubscriberHasRoomForTheEvent) {
  Api api;
  std::stop_source end;
  // The client ID must differ from "server" and "me", because a subscriber does not receive its
  // own changes and the queue would then never fill.
  auto slow = api.sessions.Subscribe(end.get_token(), "0", "slow");
  session::AppSessionElement label = *api.store.Read(0)->GetElementByID("6");
  // Checks the channel's size instead of counting updates, so it stops only when the queue is
  // really full. The label is sent unchanged each time; an update counts as an event even if
  // nothing differs.
  while (slow.Channel()->Size() < session::kSubscriptionQueueCapacity) {
    ASSERT_TRUE(api.sessions.UpdateElementLabel("server", label));
  }
  http::GraphQLRequest request{.query = R"(mutation { elementTrigger(toolSessionId: "0", clientId: "me", actionElementId: "7") { id } })"};
  auto operation = api.service->Start(request, {}, false);
  auto first = operation->Poll();
  // Neither a value nor the end means the answer is still pending: the full queue holds it back,
  // and Poll returns instead of blocking.
  EXPECT_FALSE(first.HasValue());
  EXPECT_FALSE(first.IsEnded());
  bool told = false;
  // The callback must not run during this call, since there is still no room. It captures told by
  // reference, so told has to outlive the operation's wait.
  operation->Wait([&] { told = true; });
  EXPECT_FALSE(told);
  ASSERT_TRUE(slow.Next());  // makes room: the trigger's event gets in
  // Nothing is awaited between Next and this check, so the callback must already have run when
  // Next returns.
  EXPECT_TRUE(told);
  auto answer = operation->Poll();
  ASSERT_TRUE(answer.HasValue());
  EXPECT_EQ(Json::parse(*answer), Json::parse(R"({"data":{"elementTrigger":{"id":"7"}}})"));
  auto events = std::vector<session::AppSessionEventPtr>();
  while (auto e = slow.Channel()->TryReceive()) events.push_back(*e);
  ASSERT_FALSE(events.empty());
  // The trigger waited behind the label updates, so its event must be the last one when the queue
  // is drained.
  EXPECT_EQ(events.back()->Type(), "TriggeredActionElement");
}

// Each mutation must fail towards the client with a generic message, record the detailed text on
// the server side only, and leave the same server able to answer.
TEST(UnimplementedMutations, AnswerInternalErrorAndLeaveTheServerServing) {
  struct Case {
    std::string field;
    std::string document;
    std::string abort;
  };
  const std::vector<Case> cases = {
      {"toolSessionCreate", "mutation { toolSessionCreate { id } }",
       "not implemented: ToolSessionCreate - toolSessionCreate"},
      {"elementSelectionUpdate",
       R"(mutation { elementSelectionUpdate(clientId: "c", elementSelection: {selectElementID: "1", selectedOptionID: "2"}) { id } })",
       "not implemented: ElementSelectionUpdate - elementSelectionUpdate"},
      {"listElementAdd", R"(mutation { listElementAdd(clientId: "c") { id } })",
       "not implemented: ListElementAdd - listElementAdd"},
      {"listElementRemove", R"(mutation { listElementRemove(clientId: "c", listItemID: "1") { id } })",
       "not implemented: ListElementRemove - listElementRemove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A new server for each case, so each abort is provoked on one that has not failed before.
    Api api;
    Json r = api.Run(c.document);
    EXPECT_TRUE(r["data"].is_null());
    ASSERT_EQ(r["errors"].size(), 1u) << r.dump();
    EXPECT_EQ(Message(r), "internal system error");
    EXPECT_EQ(r["errors"][0]["path"], Json::array({c.field}));
    // The two line breaks pin the end of the abort text: nothing may be appended to it before the
    // blank line.
    EXPECT_THAT(api.Aborts(), HasSubstr(c.abort + "\n\n"));
    // The client never sees the abort text, and the next request is served.
    EXPECT_THAT(r.dump(), ::testing::Not(HasSubstr("not implemented")));
    EXPECT_EQ(api.Run(kSessionQuery, {{"id", "0"}})["data"]["toolSession"]["id"], "0");
  }
}

TEST(RequestValidation, RejectsBeforeAnyResolverRuns) {
  Api api(/*create_session=*/false);
  Json missing_id = api.Run(R"(mutation { elementUpdate(toolSessionId: "0", clientId: "c", element: {numberValue: 1}) { id } })");
  EXPECT_FALSE(missing_id.contains("data"));
  EXPECT_THAT(Message(missing_id).get<std::string>(), HasSubstr("elementID"));

  Json client_on_mutation = api.Run(R"(mutation @client { listElementAdd(clientId: "c") { id } })");
  EXPECT_FALSE(client_on_mutation.contains("data"));
  EXPECT_EQ(Message(client_on_mutation), "Directive \"@client\" may not be used on MUTATION.");
  EXPECT_EQ(api.Aborts(), "");  // listElementAdd never ran

  Subscription two(*api.service, R"(subscription { toolSessionEvent(toolSessionId: "0", clientId: "c") { __typename } logs(appId: "a") { message } })");
  ASSERT_TRUE(two.WaitDone());
  EXPECT_TRUE(two.Responses().empty());
  ASSERT_TRUE(two.Rejected());
  EXPECT_THAT(*two.Rejected(), HasSubstr("must select only one top level field."));
  EXPECT_EQ(api.Aborts(), "");
}

// Variables nested past the reader's depth never reach the service: a request cannot hold them
// (the transports answer 400). The deepest a request holds is a clear error, never a crash.
TEST(RequestValidation, RefusesOverDeepVariables) {
  Api api;
  // Wraps the text "0" in the given number of arrays: nested(2) is [["0"]].
  auto nested = [](int levels) {
    Json value = "0";
    for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
  };
  http::GraphQLRequest request{.query = kSessionQuery};
  // The assignment itself throws, before any service call. The extra parentheses are needed
  // because the macro would otherwise split its argument at the comma inside the braces.
  EXPECT_THROW((request.variables = Json{{"id", nested(1000)}}), std::invalid_argument);
  // 126 arrays inside the variables object can still be held, so this request reaches the service
  // and is refused there because a list is no valid value for $id.
  Json answer = api.Run(kSessionQuery, {{"id", nested(126)}});
  ASSERT_TRUE(answer.contains("errors")) << answer.dump();
  EXPECT_FALSE(answer.contains("data"));
  EXPECT_THAT(answer["errors"][0]["message"].get<std::string>(), HasSubstr("$id"));
}

TEST(ClientDirective, FailsTheQueryOrTheField) {
  Api api;
  // On the operation the directive fails the query as a whole; on a single field, as below, the
  // error carries that field's path.
  Json operation = api.Run(R"(query @client { toolSession(id: "0") { id } })");
  EXPECT_TRUE(operation["data"].is_null());
  EXPECT_EQ(Message(operation), "directive client is not implemented");

  Json field = api.Run(R"({ toolSession(id: "0") { id title @client } })");
  EXPECT_TRUE(field["data"].is_null());  // title is non-null: the null reaches the root
  EXPECT_EQ(Message(field), "directive client is not implemented");
  EXPECT_EQ(field["errors"][0]["path"], Json::array({"toolSession", "title"}));
}

TEST(ToolSessionEvent, DeliversOtherClientsChangesInOrderButNotTheSubscribersOwn) {
  Api api;
  Subscription x(*api.service, kEvents, {{"client", "X"}});
  Subscription y(*api.service, kEvents, {{"client", "Y"}});
  // Both subscriptions must be live before the first update, since a change made earlier would not
  // reach them and the counts below would be short.
  AwaitReady(api.sessions, x);
  AwaitReady(api.sessions, y);

  auto update = [&](const std::string& client, const std::string& element) {
    Json r = api.Run(R"(mutation($c: ID!) { elementUpdate(toolSessionId: "0", clientId: $c, element: )" + element + ") { id } }",
                     {{"c", client}});
    ASSERT_FALSE(r.contains("errors")) << r.dump();
    // Letting the events of one update go out before the next is sent fixes the order that the
    // index checks below rely on.
    api.sessions.WaitForPendingEvents();
  };
  update("X", R"({elementID: "5", numberValue: 2})");
  update("Y", R"({elementID: "6", textValue: "from y"})");
  // "server" is neither subscriber, so both must see this change, and it comes last for each.
  update("server", R"({elementID: "5", numberValue: 3})");

  // Three updates give X two changes: Y's text and the server's 3, without its own 2. Y in turn
  // gets 2 and 3, without its own text.
  auto xs = x.WaitForChanges(2);
  ASSERT_EQ(xs.size(), 2u);
  EXPECT_EQ(xs[0]["data"]["toolSessionEvent"], Json::parse(R"({"__typename":"ToolSessionElementUpdated","element":{"__typename":"TextField","id":"6","text":"from y"}})"));
  EXPECT_EQ(xs[1]["data"]["toolSessionEvent"]["element"]["value"], 3);
  auto ys = y.WaitForChanges(2);
  ASSERT_EQ(ys.size(), 2u);
  EXPECT_EQ(ys[0]["data"]["toolSessionEvent"]["element"]["value"], 2);
  EXPECT_EQ(ys[1]["data"]["toolSessionEvent"]["element"]["value"], 3);
  // Waiting for two changes would not notice a third that comes late, so the count is taken again
  // once things are quiet.
  EXPECT_EQ(x.ChangesAfterQuiet().size(), 2u);
  EXPECT_EQ(y.ChangesAfterQuiet().size(), 2u);
}

TEST(ToolSessionEvent, MapsTriggersAdditionsAndRemovalsAgainstTheCurrentSession) {
  Api api;
  Subscription x(*api.service, kEvents, {{"client", "X"}});
  AwaitReady(api.sessions, x);

  ASSERT_TRUE(api.Run(R"(mutation { elementTrigger(toolSessionId: "0", clientId: "Y", actionElementId: "7") { id } })")["data"].is_object());
  session::AppSessionElement container{.name = "E", .label = "e", .kind = session::ElementKind::kContainer};
  container.elements.push_back({.name = "E1", .label = "e1", .kind = session::ElementKind::kNumber, .number_value = 1});
  ASSERT_TRUE(api.sessions.AddElement("server", container));
  auto session = api.store.Read(0);
  auto e = session->GetElementByPath({"E"});
  auto e1 = session->GetElementByPath({"E", "E1"});
  ASSERT_TRUE(e && e1);
  // Events are mapped against the session when they are delivered: let the additions arrive
  // while E still exists.
  ASSERT_EQ(x.WaitForChanges(2).size(), 2u);
  // The container goes first; its child's removal then finds no parent.
  ASSERT_TRUE(api.sessions.RemoveElement("server", *e));
  api.sessions.WaitForPendingEvents();
  ASSERT_TRUE(api.sessions.RemoveElement("server", *e1));
  api.sessions.WaitForPendingEvents();

  auto events = x.WaitForChanges(4);
  ASSERT_EQ(events.size(), 4u) << Json(events).dump();
  // The trigger of the probe element is filtered as a probe; Y's trigger of "7" too, so check
  // the additions and removals here and the trigger's shape below.
  EXPECT_EQ(events[0]["data"]["toolSessionEvent"], Json::parse(R"({"__typename":"ToolSessionElementAdded","element":{"__typename":"Container","id":"8","name":"E","graphContext":{"parent":null}}})"));
  EXPECT_EQ(events[1]["data"]["toolSessionEvent"]["element"]["graphContext"]["parent"], Json::parse(R"({"id":"8"})"));
  EXPECT_EQ(events[2]["data"]["toolSessionEvent"]["__typename"], "ToolSessionElementRemoved");
  EXPECT_EQ(events[3]["data"]["toolSessionEvent"], Json::parse(R"({"__typename":"ToolSessionElementRemoved","element":{"__typename":"NumberField","id":"9","name":"E1","graphContext":{"parent":null}}})"));

  bool saw_trigger = false;
  for (const auto& r : x.Responses()) {
    const Json& ev = r["data"]["toolSessionEvent"];
    if (ev["__typename"] == "ToolSessionActionTriggered") {
      EXPECT_EQ(ev["action"], Json::parse(R"({"__typename":"Button","id":"7","value":""})"));
      saw_trigger = true;
    }
  }
  EXPECT_TRUE(saw_trigger);
}

TEST(ToolSessionEvent, EndsWhenTheOperationStopsAndLeavesTheService) {
  Api api;
  // Capturing starts before the subscription exists, so the log lines of its whole life are
  // included.
  LogCapture logs;
  // The variables need an explicit Json here, because make_unique cannot deduce a type from a bare
  // braced list.
  auto x = std::make_unique<Subscription>(*api.service, kEvents, Json{{"client", "X"}});
  AwaitReady(api.sessions, *x);
  x->Stop();
  EXPECT_TRUE(x->WaitDone());
  EXPECT_THAT(logs.Text(), HasSubstr("removing subscription"));
  // Later changes find no subscriber.
  ASSERT_TRUE(api.Run(R"(mutation { elementUpdate(toolSessionId: "0", clientId: "Y", element: {elementID: "5", numberValue: 9}) { id } })")["data"].is_object());
  // The event is handled apart from the mutation's answer, so the log may only be checked once the
  // pending events are done.
  api.sessions.WaitForPendingEvents();
  EXPECT_THAT(logs.Text(), HasSubstr("no subscribers found for event"));
}

TEST(ToolSessionEvent, FailsAtOnceWithOneResponse) {
  struct Case {
    bool create_session;
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {{false, "0", "session not created yet"},
                                   {true, "x1", "parsing \"x1\": invalid syntax"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Api api(c.create_session);
    Subscription s(*api.service, R"(subscription($id: ID!) { toolSessionEvent(toolSessionId: $id, clientId: "c") { __typename } })", {{"id", c.id}});
    ASSERT_TRUE(s.WaitDone());
    auto responses = s.Responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(responses[0]["data"].is_null());
    EXPECT_EQ(Message(responses[0]), c.message);
    EXPECT_EQ(responses[0]["errors"][0]["path"], Json::array({"toolSessionEvent"}));
  }
}

TEST(ToolSessionEvent, UsesTheAliasAsTheResponseKey) {
  Api api;
  Subscription x(*api.service, R"(subscription { changes: toolSessionEvent(toolSessionId: "0", clientId: "X") { __typename } })");
  // Triggers sent before the subscription is live are lost, so the trigger is repeated until
  // something arrives, for at most 1000 rounds of 10 ms, about ten seconds of sleep. The client
  // "probe" differs from X, so X is sent the event.
  for (int i = 0; i < 1000 && x.Responses().empty(); ++i) {
    ASSERT_TRUE(api.sessions.TriggerAction(0, "probe", "7"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto responses = x.WaitFor(1);
  ASSERT_FALSE(responses.empty());
  // Several triggers may have got through by now, so only the first response is compared. The
  // alias changes the key under data, while __typename stays the same.
  EXPECT_EQ(responses[0], Json::parse(R"({"data":{"changes":{"__typename":"ToolSessionActionTriggered"}}})"));
}

}  // namespace
}  // namespace qv::devapi::testing
