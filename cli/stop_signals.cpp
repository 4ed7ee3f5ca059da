#include "cli/stop_signals.h"

#include <pthread.h>

#include <ctime>

namespace kelvora::cli {
namespace {

// How often the watcher looks whether it should end; a stop request itself is seen at once.
constexpr long kWatchNanoseconds = 50'000'000;

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&blocked_);
  sigaddset(&blocked_, SIGINT);
  sigaddset(&blocked_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked_, &previous_);
  watcher_ = std::jthread([this] {
    const timespec wait{0, kWatchNanoseconds};
    while (!done_.load()) {
      const int arrived = sigtimedwait(&blocked_, nullptr, &wait);
      if (arrived > 0) {
        signal_ = arrived;
        stop_ = true;
        return;
      }
    }
  });
}

StopSignals::~StopSignals() {
  done_ = true;
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kelvora::cli
