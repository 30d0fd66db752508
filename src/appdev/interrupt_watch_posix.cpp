// Interrupts on POSIX: SIGINT and SIGTERM, blocked in every thread and read from a signalfd.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "appdev/interrupt_watch.h"
#include "common/log.h"
#include "common/unique_fd.h"

namespace qv::appdev {
namespace {

// How often the watching thread looks at its stop request while waiting for a signal.
constexpr int kSignalPollMillis = 100;

sigset_t ExitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

struct InterruptWatch::State {
  UniqueFd signal_fd;
  std::jthread task;
};

void InterruptWatch::Prepare() {
  sigset_t set = ExitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::Start(std::function<void()> on_interrupt) {
  sigset_t set = ExitSignals();
  auto state = std::make_unique<State>();
  state->signal_fd.Reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!state->signal_fd) return Fail(Errorf("signalfd: {}", std::strerror(errno)));
  state->task = std::jthread(
      [fd = state->signal_fd.Get(), on_interrupt = std::move(on_interrupt)](std::stop_token stop) {
        while (!stop.stop_requested()) {
          pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
          if (poll(&p, 1, kSignalPollMillis) <= 0) continue;
          signalfd_siginfo info{};
          if (read(fd, &info, sizeof info) == sizeof info) {
            log::Debug("received signal", {{"signal", info.ssi_signo}});
            on_interrupt();
            return;  // later signals stay pending in the blocked set and change nothing
          }
        }
      });
  return std::unique_ptr<InterruptWatch>(new InterruptWatch(std::move(state)));
}

InterruptWatch::InterruptWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The thread is joined before the descriptor it polls is closed.
InterruptWatch::~InterruptWatch() {
  state_->task.request_stop();
  if (state_->task.joinable()) state_->task.join();
}

}  // namespace qv::appdev
