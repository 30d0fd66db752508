// Run by the interrupt test in a console of its own: sends itself console events while the
// session's watch is on, and exits with 10 plus the number of interrupts the watch reported.
// With "then-unwatched" it sends one more Ctrl-C once the watch has gone, which must end it the
// system's way.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "appdev/interrupt_watch.h"

int main(int argc, char** argv) {
  std::atomic<int> interrupts{0};
  {
    qv::appdev::InterruptWatch::Prepare();
    auto watch = qv::appdev::InterruptWatch::Start([&interrupts] { ++interrupts; });
    if (!watch) return 2;
    // Ctrl-C only: Wine refuses a Ctrl-Break for the whole console (process group 0).
    for (int i = 0; i < 3; ++i) {
      if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 3;
    }
    // The system calls the handler on threads of its own: the first call, then time for any
    // later one (which would be a fault) to show.
    for (int i = 0; i < 3000 && interrupts.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (argc > 1 && std::strcmp(argv[1], "then-unwatched") == 0) {
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 4;  // not ended by it
  }
  return 10 + interrupts.load();
}
