#include "velkor/host/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace velkor {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatch::StopSignalWatch(std::stop_source source) {
  // The waiter inherits the mask; without it the wake-up below would end the process.
  blockStopSignals();
  waiter_ = std::thread([this, source = std::move(source)]() mutable {
    const sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (done_.load()) return;
      source.request_stop();
    }
  });
}

StopSignalWatch::~StopSignalWatch() {
  done_.store(true);
  // sigwait has no other way out; a signal aimed at the waiter alone wakes it without touching
  // the rest of the process.
  ::pthread_kill(waiter_.native_handle(), SIGHUP);
  waiter_.join();
}

}  // namespace velkor
