#include <fmt/format.h>
#include <windows.h>

#include "common/call_trace.h"

namespace qv {

namespace {
constexpr int kMaxTraceFrames = 62;  // CaptureStackBackTrace's limit on older systems
}  // namespace

std::string CallTrace() {
  void* frames[kMaxTraceFrames];
  const USHORT n = CaptureStackBackTrace(0, kMaxTraceFrames, frames, nullptr);
  std::string out;
  // Addresses only: symbols need the debug information, which the program does not carry.
  for (USHORT i = 0; i < n; ++i) out += fmt::format("{}\n", frames[i]);
  return out;
}

}  // namespace qv
