// The Linux backend of the platform seam: X11 through Xlib with XRandR (monitors), MIT-SHM
// (capture), XTest (input), XFixes and the CLIPBOARD selection (clipboard) and notify-send
// (notices). Without a reachable X server (no $DISPLAY, Wayland without XWayland) it reports no
// displays and input and clipboard do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "remote/platform/platform.h"
#include "remote/platform/x11/binding_linux.h"
#include "remote/platform/x11/clipboard_linux.h"
#include "remote/platform/x11/input_linux.h"

namespace remote::x11 {

// The platform seam on X11. Connects lazily, so a process without an X server runs on as if it
// had no displays. Display and permission calls: any thread; input and clipboard: the desk loop's.
class LinuxPlatform final : public Platform {
 public:
  // `display` empty: $DISPLAY. `useShm` false forces the XGetImage capture path.
  explicit LinuxPlatform(std::string display = {}, base::Clock& clock = base::Clock::real(),
                         bool useShm = true);
  ~LinuxPlatform() override;

  void platformInit() override;
  std::vector<Monitor> monitors() override;
  DisplayModesInfo displayModes(const std::string& name) override;
  base::Result<std::unique_ptr<Capturer>> newCapturer(int x, int y, int w, int h) override;
  void injectMouse(const Capturer& capturer, const MouseEvent& ev) override;
  void key(const KeyEvent& ev) override;
  void typeText(std::string_view utf8) override;
  void releaseInput() override;
  uint32_t clipboardSeq() override;
  base::Result<std::string> getClipboardText() override;
  bool setClipboardText(std::string_view text) override;
  bool screenCaptureAllowed() override { return true; }
  bool inputAllowed() override { return true; }
  base::Status requestPermissions() override { return {}; }
  void notify(const std::string& text, const std::string& title) override;

 private:
  // The shared connection, opened on first use; null while no X server is reachable.
  std::shared_ptr<x11::Connection> connection();
  X11Input* input();
  X11Clipboard* clipboard();

  const std::string display_;
  base::Clock& clock_;
  const bool useShm_;
  std::mutex mu_;
  std::shared_ptr<x11::Connection> conn_;
  bool triedOnce_ = false;
  base::Clock::time_point lastTry_{};
  bool reportedUnreachable_ = false;
  std::unique_ptr<X11Input> input_;          // desk loop thread only
  std::unique_ptr<X11Clipboard> clipboard_;  // desk loop thread only
};

}  // namespace remote::x11
