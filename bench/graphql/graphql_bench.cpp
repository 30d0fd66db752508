// Executes a toolSession-shaped query (50 elements through a fragment) in a loop and prints
// operations per second as JSON, for run_bench.sh to compare with the reference under Node.
// Usage: graphql_bench [seconds-per-case]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "graphql/execution/document.h"
#include "graphql/execution/executor.h"
#include "graphql/language/parser.h"

using namespace qv::graphql;

namespace {

constexpr int kElements = 50;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Value MakeElement(int i) {
  static const char* kTypes[] = {"SliderElement", "NumberField", "TextField", "HTMLElement", "Container"};
  const char* type = kTypes[i % 5];
  Value::Members m{{"id", Value::String(std::to_string(i))},
                   {"name", Value::String("element" + std::to_string(i))},
                   {"label", Value::String("Element " + std::to_string(i))},
                   {"graphContext", Value::Map({{"parent", i % 5 == 4 ? Value() : Value::Map({{"id", Value::String("4")}}, "Container")},
                                                {"affectedBy", Value::List({})},
                                                {"affects", Value::List({})}})}};
  if (i % 5 == 0) {
    m.emplace_back("value", Value::Float(i * 1.5));
    m.emplace_back("minValue", Value::Float(0));
    m.emplace_back("maxValue", Value::Float(100));
  } else if (i % 5 == 1) {
    m.emplace_back("value", Value::Float(2.5e6 + i));
  } else if (i % 5 == 2) {
    m.emplace_back("value", Value::String("text " + std::to_string(i)));
  } else if (i % 5 == 3) {
    m.emplace_back("html", Value::String("<b>" + std::to_string(i) + "</b>"));
  }
  return Value::Map(std::move(m), type);
}

template <typename F>
double OpsPerSecond(double seconds, F f) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 100; ++i) f();  // warm up
  long ops = 0;
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    for (int i = 0; i < 50; ++i) f();
    ops += 50;
    now = Clock::now();
  } while (now < deadline);
  return ops / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 2.0;
  auto schema = Schema::Build(Read(QV_DEVAPI_SCHEMA));
  if (!schema) return 1;
  std::string query = Read(std::string(QV_BENCH_DIR) + "/query.graphql");
  Executor ex(*schema);
  std::vector<Value> elements;
  for (int i = 0; i < kElements; ++i) elements.push_back(MakeElement(i));
  auto session = Value::Map({{"id", Value::StringView("0")},
                             {"name", Value::StringView("bench")},
                             {"title", Value::StringView("Bench")},
                             {"isActive", Value::Boolean(true)},
                             {"clientID", Value::StringView("client")},
                             {"allElements", Value::List(elements)}});
  if (!ex.Resolve("Query", "toolSession", [&](const ResolveInfo&) -> qv::Result<Value> { return session; })) return 1;

  std::size_t bytes = 0;
  auto prepared = Prepare(**schema, query);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error()[0].message.c_str());
    return 1;
  }
  auto run = [&](std::shared_ptr<const PreparedDocument> doc) {
    Request r;
    r.document = std::move(doc);
    r.variables = {{"id", "0"}};
    bytes = ex.ExecuteOnce(std::move(r)).size();
  };
  DocumentCache cache(*schema);
  double cached = OpsPerSecond(seconds, [&] { run(*cache.Get(query)); });
  double uncached = OpsPerSecond(seconds, [&] { run(*Prepare(**schema, query)); });
  std::printf("{\"cached\": %.1f, \"uncached\": %.1f, \"response_bytes\": %zu}\n", cached, uncached, bytes);
  return 0;
}
