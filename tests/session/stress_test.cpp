// Several tasks change, read and subscribe at once; run under the tsan preset as well.
#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "session/fixtures.h"
#include "session/memory_store.h"
#include "session/service.h"

// Updates are written with designated initializers naming only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::session {
namespace {

constexpr int kRunnerOps = 150;
constexpr int kClientOps = 200;
constexpr int kAdderOps = 100;
constexpr int kChurnRounds = 100;

// What a sender did, in its own order. `ordered` marks events sent on the sender's own task.
struct Sent {
  std::string type;
  std::string key;
  bool ordered;
};

// The sender-side key of an event: labels for the runner's and the adder's records, the new
// value for the browser pages' updates.
std::string KeyOf(const AppSessionEvent& e) {
  const AppSessionElement& u = e.Element();
  if (std::holds_alternative<ElementAdded>(e.change)) return u.label;
  if (std::holds_alternative<ElementRemoved>(e.change)) return IDText(u.id);
  if (std::holds_alternative<ActionTriggered>(e.change)) return "trigger";
  if (e.source_client_id == "server") return u.label;
  if (u.kind == ElementKind::kString) return u.string_value.value_or("<none>");
  return fmt::format("{}", u.number_value.value_or(-1));
}

struct Received {
  std::string source;
  std::string type;
  std::string key;
  std::optional<AppSessionElement> added;
};

TEST(SessionStressTest, ConcurrentChangesKeepTheStoreAndTheSubscribersConsistent) {
  InMemoryAppSessionRepository store;
  // s 0, n 1, act 2, c 3 holding k 4.
  ASSERT_TRUE(store.Create(testing::Definition(R"({"elements":[
      {"name":"s","type":"string","default":""},{"name":"n","type":"number","default":0},
      {"name":"act","type":"action"},
      {"name":"c","type":"container","elements":[{"name":"k","type":"action"}]}]})")));
  AppSessionService service(store);

  // Subscribers present for the whole run; the writers c0, c1 and c2 subscribe too.
  const std::vector<std::string> fixed = {"c0", "c1", "c2", "watcher"};
  std::stop_source end;     // the subscriptions' end signal
  std::stop_source readers; // ends the reading loops
  std::vector<AppSessionSubscription> subs;
  for (const auto& id : fixed) subs.push_back(service.Subscribe(end.get_token(), "0", id));
  std::vector<std::vector<Received>> got(fixed.size());
  std::vector<std::jthread> consumers;
  auto record = [](const AppSessionEventPtr& e) {
    return Received{e->source_client_id, std::string(e->Type()), KeyOf(*e),
                    std::holds_alternative<ElementAdded>(e->change)
                        ? std::optional<AppSessionElement>(e->Element())
                        : std::nullopt};
  };
  for (size_t i = 0; i < fixed.size(); ++i) {
    consumers.emplace_back([&, i] {
      while (auto e = subs[i].Next(readers.get_token())) got[i].push_back(record(*e));
    });
  }

  std::map<std::string, std::vector<Sent>> sent;
  std::mutex sent_mutex;
  auto log = [&](const std::string& who, std::vector<Sent> s) {
    std::lock_guard lock(sent_mutex);
    sent[who] = std::move(s);
  };
  std::set<std::uint64_t> removed_ids;
  std::vector<std::string> self_delivered;  // churn subscribers that saw their own events
  std::mutex churn_mutex;

  {
    std::vector<std::jthread> writers;
    // The app runner: adds, relabels and removes its own elements.
    writers.emplace_back([&] {
      std::mt19937 rng(1);
      std::vector<Sent> mine;
      std::vector<std::uint64_t> live;
      for (int k = 0; k < kRunnerOps; ++k) {
        std::string tag = "server#" + std::to_string(k);
        int op = live.empty() ? 0 : static_cast<int>(rng() % 3);
        if (op == 0) {
          AppSessionElement e;
          e.name = tag;
          e.label = tag;
          e.kind = k % 5 == 0 ? ElementKind::kContainer : ElementKind::kAction;
          if (k % 5 == 0) {
            AppSessionElement child;
            child.name = child.label = tag + ".child";
            child.kind = ElementKind::kAction;
            e.elements.push_back(child);
          }
          auto s = service.AddElement("server", e);
          ASSERT_TRUE(s);
          mine.push_back({"AddedElement", tag, true});
          if (k % 5 == 0) mine.push_back({"AddedElement", tag + ".child", true});
          live.push_back(s->GetElementByPath({tag})->id);
        } else if (op == 1) {
          auto current = store.Read(0)->GetElementByID(IDText(live[rng() % live.size()]));
          ASSERT_TRUE(current);
          current->label = tag;
          ASSERT_TRUE(service.UpdateElementLabel("server", *current));
          mine.push_back({"UpdatedElement", tag, true});
        } else {
          size_t at = rng() % live.size();
          auto current = store.Read(0)->GetElementByID(IDText(live[at]));
          ASSERT_TRUE(current);
          ASSERT_TRUE(service.RemoveElement("server", *current));
          mine.push_back({"RemovedElement", IDText(live[at]), false});
          removed_ids.insert(live[at]);
          live.erase(live.begin() + static_cast<long>(at));
        }
      }
      log("server", std::move(mine));
    });
    // Two browser pages: value updates (own task) and triggers (caller's task).
    for (std::string client : {"c0", "c1"}) {
      writers.emplace_back([&, client] {
        std::vector<Sent> mine;
        for (int k = 0; k < kClientOps; ++k) {
          if (k % 3 == 0) {
            ASSERT_TRUE(service.TriggerAction(0, client, "2"));
            mine.push_back({"TriggeredActionElement", "trigger", true});
          } else if (client == "c0") {
            std::string value = client + "#" + std::to_string(k);
            ASSERT_TRUE(service.UpdateElement(0, client, {.element_id = "0", .string_value = value}));
            mine.push_back({"UpdatedElement", value, false});
          } else {
            ASSERT_TRUE(service.UpdateElement(0, client, {.element_id = "1", .number_value = k}));
            mine.push_back({"UpdatedElement", fmt::format("{}", static_cast<double>(k)), false});
          }
        }
        log(client, std::move(mine));
      });
    }
    // A second adder, so that numbering and appending race with the runner's.
    writers.emplace_back([&] {
      std::vector<Sent> mine;
      for (int k = 0; k < kAdderOps; ++k) {
        AppSessionElement e;
        e.name = e.label = "c2#" + std::to_string(k);
        e.kind = ElementKind::kAction;
        e.parent_id = "3";
        ASSERT_TRUE(service.AddElement("c2", e));
        mine.push_back({"AddedElement", e.label, true});
      }
      log("c2", std::move(mine));
    });
    // Subscribers that come and go, some under a writer's client ID.
    writers.emplace_back([&] {
      for (int k = 0; k < kChurnRounds; ++k) {
        std::string client = k % 2 ? "c0" : "churn" + std::to_string(k);
        std::stop_source gone;
        auto s = service.Subscribe(gone.get_token(), "0", client);
        for (int i = 0; i < 5; ++i) {
          if (auto e = s.Channel()->TryReceive(); e && (*e)->source_client_id == client) {
            std::lock_guard lock(churn_mutex);
            self_delivered.push_back(client);
          }
          std::this_thread::yield();
        }
        if (k % 3) gone.request_stop();  // otherwise the handle going away ends it
      }
    });
    // A reader walking copies of the session while it changes.
    writers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        AppSession s = *store.Read(0);
        for (const auto& e : s.elements) (void)s.GetPath(e);
      }
    });
  }
  service.WaitForPendingEvents();
  readers.request_stop();
  consumers.clear();
  for (size_t i = 0; i < fixed.size(); ++i) {
    while (auto e = subs[i].Channel()->TryReceive()) got[i].push_back(record(*e));
  }

  EXPECT_TRUE(self_delivered.empty()) << self_delivered.size() << " self-deliveries";

  // Every subscriber got every event not caused by itself, and the events a sender sent on its
  // own task in the order it sent them.
  for (size_t i = 0; i < fixed.size(); ++i) {
    SCOPED_TRACE(fixed[i]);
    for (const auto& [source, events] : sent) {
      SCOPED_TRACE("from " + source);
      std::multiset<std::string> want, have;
      std::vector<std::string> want_order, have_order;
      if (source != fixed[i]) {
        for (const Sent& s : events) {
          want.insert(s.type + " " + s.key);
          if (s.ordered) want_order.push_back(s.type + " " + s.key);
        }
      }
      for (const Received& r : got[i]) {
        if (r.source != source) continue;
        have.insert(r.type + " " + r.key);
        if (r.type != "RemovedElement" && !(r.type == "UpdatedElement" && source != "server")) {
          have_order.push_back(r.type + " " + r.key);
        }
      }
      EXPECT_EQ(have, want);
      EXPECT_EQ(have_order, want_order);
    }
  }

  // The store holds every element once: the created ones and every added one, less the removed.
  std::set<std::uint64_t> expected = {0, 1, 2, 3, 4};
  std::vector<std::uint64_t> added_in_order;
  const auto& watcher = got[3];
  for (const Received& r : watcher) {
    if (r.added) {
      EXPECT_TRUE(expected.insert(r.added->id).second) << "ID handed out twice: " << r.added->id;
      if (r.source == "server") added_in_order.push_back(r.added->id);
    }
  }
  EXPECT_TRUE(std::is_sorted(added_in_order.begin(), added_in_order.end()));
  for (auto id : removed_ids) expected.erase(id);

  AppSession after = *store.Read(0);
  std::vector<std::uint64_t> listed;
  for (const auto& e : after.elements) listed.push_back(e.id);
  std::set<std::uint64_t> unique(listed.begin(), listed.end());
  EXPECT_EQ(unique.size(), listed.size()) << "an element is listed twice";
  EXPECT_EQ(unique, expected);
  // Appends are atomic with their numbering: everything after the created elements is in
  // strictly increasing identifier order.
  EXPECT_TRUE(std::adjacent_find(listed.begin() + 5, listed.end(), std::greater_equal<>()) ==
              listed.end());
}

}  // namespace
}  // namespace qv::session
