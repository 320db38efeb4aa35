/*
 * Formats the support state as a text block and reprints it when it changes. Other threads only
 * set a flag and wake run(), which reads the state itself, so several changes in quick succession
 * may lead to a single print.
 */
#include "velkor/support/console_view.h"

#include "velkor/window/view_model.h"

namespace velkor {

std::string consoleText(const State& st, const std::string& supportPhone) {
  View v = viewOf(st);
  std::string out;
  out += "Quorvane Handreach\n";
  out += "  Ihre ID:   " + v.idText + "\n";
  out += "  Passwort:  " + v.passwordText + "\n";
  out += "  Status:    " + v.statusText + "\n";
  out += "  " + footerText(supportPhone) + "\n";
  out += st.technician.empty() ? "  Strg+C beendet das Programm.\n"
                               : "  Strg+C beendet die Sitzung und dann das Programm.\n";
  return out;
}

ConsoleView::ConsoleView(std::function<State()> read, std::function<void(const std::string&)> write,
                         std::string supportPhone)
    : read_(std::move(read)), write_(std::move(write)), phone_(std::move(supportPhone)) {}

void ConsoleView::changed() {
  std::lock_guard lock(mu_);
  dirty_ = true;
  cv_.notify_all();
}

void ConsoleView::interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

void ConsoleView::run() {
  std::string shown;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return dirty_ || interrupted_; });
    // Checked before the dirty flag, so a change still pending at an interrupt is not printed.
    if (interrupted_) return;
    // Cleared before the state is read: a change during the read or the print sets it again and
    // causes another round.
    dirty_ = false;
    // Reading and writing happen without the lock, so changed() and interrupt() never wait for the
    // terminal.
    lock.unlock();
    // The state is read here, not taken from the notification: copies of concurrent changes
    // may arrive in any order, a fresh read is always the latest.
    std::string text = consoleText(read_(), phone_);
    if (text != shown) {
      write_("\n" + text);
      shown = std::move(text);
    }
    lock.lock();
  }
}

}  // namespace velkor
