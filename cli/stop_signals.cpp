#include "cli/stop_signals.h"

#include <pthread.h>

namespace kelvora::cli {

StopSignals::StopSignals() {
  sigemptyset(&blocked_);
  sigaddset(&blocked_, SIGINT);
  sigaddset(&blocked_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked_, &previous_);
  watcher_ = std::jthread([this] {
    int arrived = 0;
    if (sigwait(&blocked_, &arrived) != 0 || done_.load()) return;
    signal_ = arrived;
    stop_ = true;
  });
}

StopSignals::~StopSignals() {
  // The work is over: the watcher is woken by a signal sent to it alone, which it takes for
  // the end of its watch rather than a stop request. Waking it at once, rather than letting it
  // look every so often, keeps a short run from waiting for the watcher to notice.
  done_ = true;
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kelvora::cli
