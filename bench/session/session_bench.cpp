// Fan-out throughput of the session service and cost of the session difference.
//   session_bench --benchmark_filter=FanOut
//   session_bench --benchmark_filter=Difference   (1k..8k elements; the BigO line shows scaling)
#include <functional>
#include <iostream>
#include <stop_token>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/log.h"
#include "session/app_definition.h"
#include "session/difference.h"
#include "session/memory_store.h"
#include "session/service.h"

namespace qv::session {
namespace {

constexpr int kBranching = 6;
constexpr int kDepth = 4;

// A definition of exactly `count` elements: containers down to depth 4, numbers at the bottom.
AppDefinition TreeOf(int count) {
  int remaining = count;
  int serial = 0;
  std::function<AppDefinitionElement(int)> make = [&](int depth) {
    AppDefinitionElement e;
    e.name = "e" + std::to_string(serial++);
    e.label = e.name;
    --remaining;
    if (depth == kDepth || remaining == 0) {
      e.type = "number";
      e.default_value = 1;
      return e;
    }
    e.type = "container";
    for (int i = 0; i < kBranching && remaining > 0; ++i) e.elements.push_back(make(depth + 1));
    return e;
  };
  AppDefinition d;
  while (remaining > 0) d.elements.push_back(make(1));
  d.SetElementParents();
  return d;
}

// Every 50th element relabelled and every 97th renamed: a realistic edit of a large app.
void Edit(std::vector<AppDefinitionElement>& list, int& serial) {
  for (auto& e : list) {
    ++serial;
    if (serial % 50 == 0) e.label += " (edited)";
    if (serial % 97 == 0) e.name += "-renamed";
    Edit(e.elements, serial);
  }
}

void BM_Difference(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  InMemoryAppSessionRepository store;
  AppSession session = *store.Create(TreeOf(count));
  AppDefinition next = TreeOf(count);
  int serial = 0;
  Edit(next.elements, serial);
  next.SetElementParents();
  size_t changes = 0;
  for (auto _ : state) {
    auto d = GetAppSessionDifference(next, session);
    changes = d.added.size() + d.removed.size() + d.updated.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["elements"] = static_cast<double>(session.elements.size());
  state.counters["changes"] = static_cast<double>(changes);
  state.SetComplexityN(count);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Difference)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Complexity()
    ->Unit(benchmark::kMicrosecond);

// Peer: the difference written directly with the session's and definition's own lookups, each
// a walk of the whole list. Same results, quadratic cost; run beside the indexed one.
AppSessionDifference ByLookups(const AppDefinition& d, const AppSession& s) {
  AppSessionDifference out;
  for (const auto& e : s.elements) {
    if (!d.GetElementByPath(s.GetPath(e))) out.removed.push_back(e);
  }
  std::function<void(const AppDefinitionElement&)> visit = [&](const AppDefinitionElement& el) {
    auto found = s.GetElementByPath(el.GetPath());
    if (!found) {
      auto made = el.CreateSessionElement();
      if (!made) return;
      if (el.parent) {
        if (auto p = s.GetElementByPath(el.parent->GetPath())) made->parent_id = IDText(p->id);
      }
      out.added.push_back(*made);
      return;
    }
    if (found->label != el.label) {
      out.updated.push_back(*found);
      out.updated.back().label = el.label;
    }
    for (const auto& c : el.elements) visit(c);
  };
  for (const auto& e : d.elements) visit(e);
  return out;
}

void BM_DifferenceByLookups(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  InMemoryAppSessionRepository store;
  AppSession session = *store.Create(TreeOf(count));
  AppDefinition next = TreeOf(count);
  int serial = 0;
  Edit(next.elements, serial);
  next.SetElementParents();
  for (auto _ : state) benchmark::DoNotOptimize(ByLookups(next, session));
  state.SetComplexityN(count);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DifferenceByLookups)->Arg(1000)->Arg(2000)->Arg(4000)->Complexity()
    ->Unit(benchmark::kMicrosecond);

// One writer announcing on its own task to N subscribers, each drained by a task of its own.
void BM_FanOut(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  log::Configure(log::Level::kError, std::cerr);
  InMemoryAppSessionRepository store;
  AppDefinition d;
  d.elements.resize(1);
  d.elements[0].name = "go";
  d.elements[0].type = "action";
  store.Create(d);
  AppSessionService service(store);

  std::stop_source end;
  std::vector<AppSessionSubscription> subs;
  for (int i = 0; i < subscribers; ++i) {
    subs.push_back(service.Subscribe(end.get_token(), "0", "tab" + std::to_string(i)));
  }
  std::vector<std::jthread> readers;
  for (auto& s : subs) {
    readers.emplace_back([&s] {
      while (s.Next()) {
      }
    });
  }
  for (auto _ : state) {
    if (!service.TriggerAction(0, "server", "0")) state.SkipWithError("trigger failed");
  }
  end.request_stop();
  readers.clear();
  state.SetItemsProcessed(state.iterations());  // events per second
  state.counters["deliveries/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * subscribers, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOut)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::session

BENCHMARK_MAIN();
