// Interrupts on Windows: the console's control events, which the system delivers on a thread of
// its own to the handlers the program registered.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "appdev/interrupt_watch.h"
#include "common/log.h"

namespace qv::appdev {
namespace {

// How long a closing console waits for the program to stop; the system ends the process about
// five seconds after the event in any case.
constexpr auto kCloseGrace = std::chrono::milliseconds(4500);

// The one watch the handler serves; a console handler is process-wide.
std::mutex watch_mutex;
std::condition_variable watch_ended;
InterruptWatch::State* active_watch = nullptr;

}  // namespace

struct InterruptWatch::State {
  std::function<void()> on_interrupt;
  bool interrupted = false;
};

namespace {

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::unique_lock lock(watch_mutex);
  if (active_watch == nullptr) return FALSE;  // the next handler, or the default: end
  if (!active_watch->interrupted) {
    active_watch->interrupted = true;
    log::Debug("received console event", {{"event", static_cast<int>(event)}});
    active_watch->on_interrupt();
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Closing, log-off or shut-down: the process ends when the handler returns, so it waits for
  // the program to stop first.
  watch_ended.wait_for(lock, kCloseGrace, [] { return active_watch == nullptr; });
  return TRUE;
}

}  // namespace

void InterruptWatch::Prepare() {}

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::Start(std::function<void()> on_interrupt) {
  auto state = std::make_unique<State>();
  state->on_interrupt = std::move(on_interrupt);
  {
    std::lock_guard lock(watch_mutex);
    if (active_watch != nullptr) return Fail("interrupts are watched already");
    active_watch = state.get();
  }
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    const DWORD error = GetLastError();
    std::lock_guard lock(watch_mutex);
    active_watch = nullptr;
    return Fail(Errorf("SetConsoleCtrlHandler: error {}", error));
  }
  return std::unique_ptr<InterruptWatch>(new InterruptWatch(std::move(state)));
}

InterruptWatch::InterruptWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterruptWatch::~InterruptWatch() {
  {
    std::lock_guard lock(watch_mutex);
    active_watch = nullptr;
  }
  watch_ended.notify_all();
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

}  // namespace qv::appdev
