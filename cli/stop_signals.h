#pragma once
// SIGINT and SIGTERM turned into a stop request that worker threads can poll.
//
// While a StopSignals lives, both signals are blocked in the thread that made it (and in
// every thread it starts afterwards) and a watcher thread waits for them; one arriving sets
// stop() and remembers which it was, so the program can finish cleanly and exit 128 + the
// signal's number. No signal handler runs and no global state is touched.

#include <atomic>
#include <csignal>
#include <thread>

namespace kelvora::cli {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const std::atomic<bool>& stop() const { return stop_; }
  // The signal that arrived, or 0.
  int signal() const { return signal_.load(); }

 private:
  sigset_t blocked_;
  sigset_t previous_;
  std::atomic<bool> stop_{false};
  std::atomic<int> signal_{0};
  std::atomic<bool> done_{false};
  std::jthread watcher_;
};

}  // namespace kelvora::cli
