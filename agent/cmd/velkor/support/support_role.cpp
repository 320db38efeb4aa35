#include "velkor/support/support_role.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "base/log.h"
#include "base/settings.h"
#include "velkor/support/console_view.h"

namespace velkor {

void runConsole(const NewWindowClient& makeClient, const std::string& supportPhone) {
  // Ctrl+C and termination are taken by one watching thread; every other thread started from
  // here inherits the blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::unique_ptr<WindowClient> made;
  ConsoleView view([&] { return made->state(); },
                   [](const std::string& text) {
                     std::fputs(text.c_str(), stdout);
                     std::fflush(stdout);
                   },
                   supportPhone);
  std::jthread watcher([&, sigs] {
    int sig = 0;
    int count = 0;
    while (sigwait(&sigs, &sig) == 0) {
      // A second Ctrl+C does not wait for the session's end any more.
      if (++count > 1) std::_Exit(130);
      view.interrupt();
    }
  });
  made = makeClient([&view] { view.changed(); });
  WindowClient& client = *made;
  TaskGroup tasks;
  tasks.start([&](std::stop_token st) { client.run(st); });
  view.run();

  if (!client.state().technician.empty()) {
    std::fputs("\nSitzung wird beendet …\n", stdout);
    std::fflush(stdout);
    auto done = std::make_shared<Done>();
    tasks.start([&client, done](std::stop_token) {
      client.endSession();
      done->fire();
    });
    auto& clock = base::Clock::real();
    (void)done->waitUntil(clock, clock.now() + kQuitWait);
  }
  // The connection attempt and the watcher may block for a while; the process ends now.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

int runUI() {
  auto settings = base::loadSettings();
  if (auto st = base::checkServiceUrl(settings.serviceUrl); !st) {
    base::logLine(st.error().message());
    return 1;
  }
  // The client is made by the window (or here for the console) so it can tell the view.
  NewWindowClient makeWindowClient =
      [](std::function<void()> changed) -> std::unique_ptr<WindowClient> {
    return newClient([changed = std::move(changed)](State) { changed(); }, productClientOptions());
  };
  WindowOptions wopts;
  wopts.supportPhone = settings.supportPhone;
  if (auto status = runPlatformWindow(makeWindowClient, wopts)) return *status;
  runConsole(makeWindowClient, settings.supportPhone);
}

}  // namespace velkor
