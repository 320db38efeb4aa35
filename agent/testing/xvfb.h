// A private X server for tests: Xvfb on a display number the server picks itself, so that test
// processes running side by side never share or fight over a display. Tests that need X link
// agent_testing_xvfb and carry the CTest label "x11".
//
//   auto x = agenttest::Xvfb::start(800, 600);
//   ASSERT_TRUE(x) << x.error().message();
//   Display* d = XOpenDisplay((*x)->display().c_str());
//   auto out = (*x)->run({"xclip", "-o", "-selection", "clipboard"});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agenttest {

// What a tool started by Xvfb::run printed and how it ended.
struct ToolResult {
  int status = -1;     // exit status; 128 + signal number when it was killed
  std::string output;  // everything it wrote to standard output
};

// One running Xvfb, stopped (SIGTERM, then waited for) when the object goes. Any thread may call
// the const members; Start and the destructor belong to the test's thread.
class Xvfb {
 public:
  // Starts Xvfb with one screen of width x height pixels at 24 bits, without TCP, on a free
  // display number, and returns once it accepts connections. `extraArgs` go to Xvfb as they are
  // (e.g. {"-extension", "MIT-SHM"} to switch an extension off). An error when Xvfb cannot be
  // started or does not answer within `timeout`.
  static base::Result<std::unique_ptr<Xvfb>> start(
      int width = 1280, int height = 800, const std::vector<std::string>& extraArgs = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();

  // The display name for XOpenDisplay and $DISPLAY, e.g. ":7".
  const std::string& display() const { return display_; }
  int number() const { return number_; }
  pid_t pid() const { return pid_; }

  // Points $DISPLAY of this process at the server, for code that opens the default display.
  // Call before starting threads: setenv is not thread-safe.
  void exportDisplay() const;

  // Runs a tool (argv[0] looked up in $PATH) with $DISPLAY set to this server, feeds it `input`
  // on standard input and waits for it to end. Standard output is collected through a file, so a
  // tool that leaves a background child behind (xclip -i) does not keep the call waiting. An error
  // when the tool cannot be started.
  base::Result<ToolResult> run(const std::vector<std::string>& argv,
                               std::string_view input = {}) const;

 private:
  Xvfb(pid_t pid, int number);

  pid_t pid_;
  int number_;
  std::string display_;
};

}  // namespace agenttest
