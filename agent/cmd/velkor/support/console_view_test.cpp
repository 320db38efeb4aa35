/*
 * Checks the printed block literally, then runs the redraw loop on a second thread with a state
 * the test alters and a writer that collects the texts.
 */
#include "velkor/support/console_view.h"

#include <gtest/gtest.h>

#include <thread>

namespace velkor {
namespace {

TEST(ConsoleView, ShowsGroupedIDAndPasswordStatusAndHowToEnd) {
  // The nine-digit ID is shown in groups of three and the eight-character password in groups of
  // four.
  State idle{.deviceId = "123456789", .password = "abcd2345", .status = "Bereit", .technician = ""};
  EXPECT_EQ(consoleText(idle, "+49 30 1"),
            "Quorvane Handreach\n"
            "  Ihre ID:   123 456 789\n"
            "  Passwort:  abcd 2345\n"
            "  Status:    Bereit\n"
            "  Nur starten, wenn Sie mit Quorvane telefonieren · +49 30 1\n"
            "  Strg+C beendet das Programm.\n");
  State busy = idle;
  busy.technician = "Tom";
  EXPECT_NE(consoleText(busy, "").find("Strg+C beendet die Sitzung und dann das Programm."),
            std::string::npos);
}

TEST(ConsoleView, RedrawsOnlyChangedTextsUntilInterrupted) {
  std::mutex mu;
  State current{.deviceId = "", .password = "abcd2345", .status = "Verbinde", .technician = ""};
  std::vector<std::string> written;
  std::condition_variable cv;
  ConsoleView view(
      [&] {
        std::lock_guard lock(mu);
        return current;
      },
      [&](const std::string& t) {
        std::lock_guard lock(mu);
        written.push_back(t);
        cv.notify_all();
      },
      "");
  std::jthread loop([&] { view.run(); });
  auto waitWritten = [&](size_t n) {
    std::unique_lock lock(mu);
    // The limit of 20 seconds turns a missing print into a failed test instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return written.size() >= n; });
  };
  ASSERT_TRUE(waitWritten(1));
  view.changed();  // same text: nothing new
  {
    std::lock_guard lock(mu);
    current.status = "Bereit";
  }
  view.changed();
  ASSERT_TRUE(waitWritten(2));
  view.interrupt();
  loop.join();
  // Two prints whatever the timing: if the first notification already reads the new status, the
  // second finds the same text and prints nothing.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find("Verbinde"), std::string::npos);
  EXPECT_NE(written[1].find("Status:    Bereit"), std::string::npos);
}

}  // namespace
}  // namespace velkor
