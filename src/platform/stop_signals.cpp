#include "platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vestral::platform {
namespace {

struct StopSignals {
  // Held while a handler runs, so that replacing the handler waits for the one under way.
  std::recursive_mutex mu;
  StopHandler handler;
  sigset_t ignoredAtStart;  // left ignored while no handler is set, as they were
  bool started = false;
};

// Never destroyed: the signal thread runs until the process ends.
StopSignals& stopSignals() {
  static auto* s = new StopSignals;
  return *s;
}

constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

void waitForSignals() {
  const sigset_t set = stopSet();
  StopSignals& s = stopSignals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    const std::lock_guard lock(s.mu);
    if (s.handler) {
      s.handler(sig);
    } else if (sigismember(&s.ignoredAtStart, sig) == 0) {
      endBySignal(sig);
    }
  }
}

}  // namespace

void takeStopSignals() {
  StopSignals& s = stopSignals();
  std::lock_guard lock(s.mu);
  if (s.started) return;
  const sigset_t set = stopSet();
  sigemptyset(&s.ignoredAtStart);
  for (int sig : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      sigaddset(&s.ignoredAtStart, sig);
    }
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForSignals).detach();
  s.started = true;
}

// The signal is raised again with its default action, pending on this thread (where it is blocked)
// until unblocked here alone.
void endBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::abort();  // not reached
}

void onStopSignal(StopHandler handler) {
  StopSignals& s = stopSignals();
  std::lock_guard lock(s.mu);
  s.handler = std::move(handler);
}

}  // namespace vestral::platform
