// How fast app output is echoed, so that a chatty app is never slowed by its own log.
// Peer: std::getline over the same text into the same sink.
#include <benchmark/benchmark.h>

#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "appdev/output.h"
#include "appdev/runner.h"

namespace {

/// A sink that drops what it gets, so only the echo's own work is measured.
class NullBuffer final : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::string AppLog(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "INFO request handled path=/query status=200 elapsed_ms=" + std::to_string(i % 97);
    text += (i % 5 == 0) ? "\r\n" : "\n";
  }
  return text;
}

constexpr std::size_t kChunk = 16 * 1024;  // what one pipe read returns at most in the runner

void BM_RunnerEcho(benchmark::State& state) {
  const std::string text = AppLog(static_cast<std::size_t>(state.range(0)));
  NullBuffer buffer;
  std::ostream sink(&buffer);
  qv::appdev::StyledOutput output("app.py", "MyApp", sink, /*color=*/state.range(1) != 0);
  for (auto _ : state) {
    qv::appdev::LineSplitter splitter;
    auto emit = [&](std::string_view line) { output.PrintAppLogLine(line); };
    for (std::size_t pos = 0; pos < text.size(); pos += kChunk) {
      splitter.Feed(std::string_view(text).substr(pos, kChunk), emit);
    }
    splitter.Finish(emit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RunnerEcho)->Args({100000, 0})->Args({100000, 1});

void BM_GetlinePeer(benchmark::State& state) {
  const std::string text = AppLog(static_cast<std::size_t>(state.range(0)));
  NullBuffer buffer;
  std::ostream sink(&buffer);
  for (auto _ : state) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      sink << "app.py:MyApp│" << line << '\n';
    }
    sink.flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GetlinePeer)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
