// The support role's wiring: the support client behind the window's interface, and the window
// of the platform (or the console view where none can be opened).
#pragma once

#include <memory>
#include <optional>

#include "velkor/client/client.h"
#include "velkor/window/ui.h"

namespace velkor {

// The client as the window sees it. Thread-safe like Client.
class WindowClientAdapter final : public WindowClient {
 public:
  explicit WindowClientAdapter(std::unique_ptr<Client> c) : c_(std::move(c)) {}
  State state() override { return c_->state(); }
  void run(std::stop_token st) override { c_->run(st); }
  void endSession() override { c_->endSession(); }
  void newPassword() override { c_->newPassword(); }

 private:
  std::unique_ptr<Client> c_;
};

// The platform's window; nothing when none can be opened here (no display).
std::optional<int> runPlatformWindow(const NewWindowClient& newClient, WindowOptions options);

// Makes the client and shows it on the console until Ctrl+C, then takes the quit path (a running
// session is ended, waiting at most kQuitWait) and ends the process. Main thread only.
[[noreturn]] void runConsole(const NewWindowClient& newClient, const std::string& supportPhone);

}  // namespace velkor
