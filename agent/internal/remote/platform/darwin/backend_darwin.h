// The macOS backend of the platform seam: displays, capture, input, clipboard, permissions and
// notifications through the run-time binding of the system frameworks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mac/binding.h"
#include "remote/platform/darwin/input_darwin.h"
#include "remote/platform/platform.h"

namespace remote::darwin {

// Thread rules as in platform.h: input and clipboard from the desk loop's thread only (the
// injector's state has no lock), everything else from any thread. `binding` and `clock` must
// outlive it.
class DarwinPlatform final : public Platform {
 public:
  // Starts a notification program; spawnDetached in the product, a recorder in tests.
  using Spawn = std::function<base::Status(const std::vector<std::string>& argv)>;

  DarwinPlatform(Binding& binding, base::Clock& clock, Spawn spawn);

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
  bool screenCaptureAllowed() override;
  bool inputAllowed() override;
  base::Status requestPermissions() override;
  // osascript's result is neither waited for nor looked at.
  void notify(const std::string& text, const std::string& title) override;

 private:
  Binding& binding_;
  base::Clock& clock_;
  Spawn spawn_;
  Injector injector_;
};

}  // namespace remote::darwin
