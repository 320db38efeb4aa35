// The support role's view on a terminal, used where no window can be opened: the device ID, the
// password and the status, printed again whenever they change, and how to end.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "velkor/shared/state.h"

namespace velkor {

// The block printed for one state; `supportPhone` goes into the footer.
std::string consoleText(const State& st, const std::string& supportPhone);

// Redraws on the main thread; changed() and interrupt() may be called from any thread (the
// latter also from a signal-watching thread).
class ConsoleView {
 public:
  // `read` returns the current state; `write` puts text on the terminal.
  ConsoleView(std::function<State()> read, std::function<void(const std::string&)> write,
              std::string supportPhone);

  void changed();
  // Ctrl+C: ends the view's loop.
  void interrupt();
  // Main thread: prints the state now and after every change whose text differs, until
  // interrupt(). Returns then.
  void run();

 private:
  std::function<State()> read_;
  std::function<void(const std::string&)> write_;
  std::string phone_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool dirty_ = true;
  bool interrupted_ = false;
};

}  // namespace velkor
