// Executes a toolSession-shaped query (50 elements through a fragment) in a loop and prints
// operations per second as JSON, for run_bench.sh to compare with the peers under Node. Then
// prepares the worst documents the limits accept (and some they refuse) and prints what each
// costs, with the memory a cache full of large documents holds.
// Usage: graphql_bench [seconds-per-case]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json_reader.h"
#include "graphql/execution/document.h"
#include "graphql/execution/executor.h"
#include "graphql/language/parser.h"

using namespace qv::graphql;

namespace {

// Times one query executed over a fixed in-memory session, first with its document taken from a
// cache and then with the document prepared anew for each operation. It goes on to time the
// preparation of hostile documents and to measure the memory of a filled cache. Times are CPU time
// of this process, as a rate for the query and as a best-of-five cost for the documents. The
// result is one JSON object printed in pieces, so the order of the printf calls in main is part of
// the format.
constexpr int kElements = 50;

// A file that cannot be opened gives an empty string, so the caller notices only when it uses the
// text.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cycles through the five types by i % 5, so 50 elements hold ten of each, with extra fields to
// suit the type.
Value MakeElement(int i) {
  static const char* kTypes[] = {"SliderElement", "NumberField", "TextField", "HTMLElement", "Container"};
  const char* type = kTypes[i % 5];
  // Elements other than containers name id 4 as their parent, which is the first Container (4 % 5
  // == 4). Containers get a default Value instead, so no parent chain goes deeper than one step.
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

// Seconds of CPU this process has used: on a shared machine, waiting for a core is not work.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Operations per second of CPU.
template <typename F>
double OpsPerSecond(double seconds, F f) {
  for (int i = 0; i < 100; ++i) f();  // warm up
  long ops = 0;
  double start = CpuSeconds(), now = start;
  do {
    // The clock is read once per 50 calls to keep its cost out of the rate. The last batch may
    // overrun the requested time, so the division below uses the time measured.
    for (int i = 0; i < 50; ++i) f();
    ops += 50;
    now = CpuSeconds();
  } while (now - start < seconds);
  return static_cast<double>(ops) / (now - start);
}

// Milliseconds of CPU of the fastest of a few runs (what the work costs, less interference).
template <typename F>
double CpuMs(F f) {
  // Starts above any plausible run, so the first measurement replaces it.
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    double start = CpuSeconds();
    f();
    best = std::min(best, (CpuSeconds() - start) * 1e3);
  }
  return best;
}

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The most expensive documents within kMaxDocumentTokens and kMaxDocumentBytes, by shape.
std::vector<std::pair<std::string, std::string>> BadDocuments() {
  std::vector<std::pair<std::string, std::string>> docs;
  // The text around the ids has 5 tokens, three before and two after, so this document lands
  // exactly on the limit.
  docs.emplace_back("same-name fields at the token limit", "{ jobs {" + Repeat(" id", kMaxDocumentTokens - 5) + " } }");
  docs.emplace_back("same-name fields, one conflicting last",
                    "{ jobs {" + Repeat(" id", kMaxDocumentTokens - 9) + " id: status } }");
  // Each piece below is 6, 10, 9 and 40 tokens.
  std::string subs = "{ jobs {";
  // Each alias is different, so no two sub-selections are equal and a check for identical ones
  // cannot skip the work of merging them.
  for (std::size_t i = 0; i < (kMaxDocumentTokens - 6) / 6; ++i) subs += " user { f" + std::to_string(i) + ": fullName }";
  docs.emplace_back("same-name fields with distinct sub-selections", subs + " } }");
  // The chain takes about 45% of the tokens and the places that use it get the rest. Were the
  // limit 1,000, there would be 50 links of up to 9 tokens and (1000 - 450 - 2) / 10 = 54 uses.
  const std::size_t links = kMaxDocumentTokens / 20;
  std::string chain;
  for (std::size_t i = 0; i < links; ++i) {
    // The last link spreads nothing, so the chain ends without a cycle.
    chain += " fragment F" + std::to_string(i) + " on Job { id " + (i + 1 < links ? "...F" + std::to_string(i + 1) : "") + " }";
  }
  std::string uses = "{";
  for (std::size_t i = 0; i < (kMaxDocumentTokens - 9 * links - 2) / 10; ++i) {
    uses += " a" + std::to_string(i) + ": jobs { x" + std::to_string(i) + ": id ...F0 }";
  }
  docs.emplace_back("a fragment chain spread in many places", uses + " }" + chain);
  // Two levels of nesting per fragment, kept within the plan's depth.
  const int levels = std::min(static_cast<int>((kMaxDocumentTokens - 20) / 40), kMaxPlanDepth / 2 - 5);
  std::string bomb = "{ toolSession(id: 0) { allElements { ...C0 } } }";
  for (int i = 0; i < levels; ++i) {
    // Each fragment spreads the next one under both a and b, so the expanded size doubles per
    // level while the text grows by one fragment: 10 levels yield 2^10 = 1,024 id fields.
    std::string next = i + 1 < levels ? "...C" + std::to_string(i + 1) : "id";
    bomb += " fragment C" + std::to_string(i) + " on Container { a: graphContext { parent { ... on Container { " + next +
            " } } } b: graphContext { parent { ... on Container { " + next + " } } } }";
  }
  docs.emplace_back("fragments doubling at every level", bomb);
  // The outer braces and __type account for two levels and the ofType fields for the rest, which
  // makes exactly kMaxParseDepth nested selection sets.
  docs.emplace_back("selections nested to the parser's limit",
                    "{ __type(name: \"Query\") {" + Repeat(" ofType {", kMaxParseDepth - 2) + " name" +
                        Repeat(" }", kMaxParseDepth - 1) + " }");
  std::string wide = "{ toolSession(id: 0) { allElements {";
  // Distinct aliases keep the fields from merging, so each one stays a separate field of the plan.
  for (std::size_t i = 0; i < (kMaxDocumentTokens - 12) / 3; ++i) wide += " a" + std::to_string(i) + ": id";
  docs.emplace_back("the largest plan (an interface's fields once per member)", wide + " } } }");
  // This has few tokens but nearly the full byte count; the 64 bytes held back leave room for the
  // query around the string.
  docs.emplace_back("a string at the size limit",
                    "{ toolSession(id: \"" + std::string(kMaxDocumentBytes - 64, 'x') + "\") { id } }");
  // Shows what a refusal costs, since an oversized document should not be expensive to turn away.
  docs.emplace_back("40,000 same-name fields, over the token limit", "{ jobs {" + Repeat(" id", 40000) + " } }");
  return docs;
}

// The second number in statm is the resident size in pages: 1,000 pages of 4 KiB give 4,000 KiB.
// The first is read only to get past it, and a failed read gives 0.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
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
  // The resolver hands back the session built above, so building the data is not part of the
  // timings.
  if (!ex.Resolve("Query", "toolSession", [&](const ResolveInfo&) -> qv::Result<Value> { return session; })) return 1;

  std::size_t bytes = 0;
  // Prepared once outside the timing to report a bad query here, because the timed lambdas below
  // dereference their results unchecked.
  auto prepared = Prepare(**schema, query);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error()[0].message.c_str());
    return 1;
  }
  const qv::json::Node variables = {{"id", "0"}};
  // Copies the variables for each operation, so that cost is in both rates. The size of the last
  // response is kept for the output.
  auto run = [&](std::shared_ptr<const PreparedDocument> doc) {
    Request r;
    r.document = std::move(doc);
    r.variables = variables;
    bytes = ex.ExecuteOnce(std::move(r)).size();
  };
  DocumentCache cache(*schema);
  // The two lambdas differ only in where the document comes from, so the gap between the rates is
  // the price of preparing it. The cache lookup is part of the cached rate.
  double cached = OpsPerSecond(seconds, [&] { run(*cache.Get(query)); });
  double uncached = OpsPerSecond(seconds, [&] { run(*Prepare(**schema, query)); });
  std::printf("{\"cached\": %.1f, \"uncached\": %.1f, \"response_bytes\": %zu, \"limits\": {", cached, uncached, bytes);

  // Preparing (parse, validate, plan) the worst documents within the limits.
  bool first = true;
  // Names go into the JSON keys unescaped, so they must not contain double quotes or backslashes.
  for (const auto& [name, text] : BadDocuments()) {
    bool accepted = false;
    double ms = CpuMs([&] { accepted = Prepare(**schema, text).has_value(); });
    std::printf("%s\"%s (%zu KB, %s)\": %.2f", first ? "" : ", ", name.c_str(), text.size() / 1024,
                accepted ? "accepted" : "refused", ms);
    first = false;
  }
  // The brackets balance, so nesting depth is the only thing unusual about this input.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::printf(", \"100,000 nested [ in variables (refused)\": %.2f",
              CpuMs([&] { (void)qv::json::ReadClientJson("{\"variables\":" + deep + "}"); }));

  // A cache fed unique documents at the size limit keeps its bytes bound.
  long before = ResidentKiB();
  DocumentCache big(*schema);
  // The alias a0, a1 and so on makes each text unique. The padding sits in a # comment, so it adds
  // bytes but no fields to the plan.
  for (int i = 0; i < 30; ++i) {
    (void)big.Get("{ a" + std::to_string(i) + ": jobs { id } } #" + std::string(kMaxDocumentBytes - 64, 'x'));
  }
  // Fewer than 30 entries means some documents were not kept. The charged figure is the cache's
  // own count, while the resident growth also takes in allocator overhead and must be read while
  // the cache is alive.
  std::printf("}, \"cache of 30 unique documents at the size limit\": {\"entries\": %zu, \"charged_mib\": %.1f, "
              "\"resident_growth_mib\": %.1f}}\n",
              big.size(), big.bytes() / 1048576.0, (ResidentKiB() - before) / 1024.0);
  return 0;
}
