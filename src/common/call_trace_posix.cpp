/*
 * Captures at most 64 stack frames, innermost first, and writes "?" for each when their symbols
 * cannot be had.
 */
#include <execinfo.h>

#include <cstdlib>

#include "common/call_trace.h"

namespace qv {

namespace {
constexpr int kMaxTraceFrames = 64;
}  // namespace

std::string CallTrace() {
  void* frames[kMaxTraceFrames];
  int n = backtrace(frames, kMaxTraceFrames);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  // One block holds the array and its strings.
  std::free(symbols);
  return out;
}

}  // namespace qv
