// A backend for systems without a supported display server: no displays, input and clipboard
// do nothing, permissions count as granted. Linked until a real backend exists for the system.
#include "remote/platform/platform.h"

namespace remote {
namespace {

class NoPlatform final : public Platform {
 public:
  void platformInit() override {}
  std::vector<Monitor> Monitors() override { return {}; }
  DisplayModesInfo DisplayModes(const std::string&) override { return {}; }
  base::Result<std::unique_ptr<Capturer>> NewCapturer(int, int, int, int) override {
    return base::Error("keine Bildschirme");
  }
  void injectMouse(const Capturer&, const MouseEvent&) override {}
  void Key(const KeyEvent&) override {}
  void TypeText(std::string_view, std::stop_token) override {}
  void releaseInput() override {}
  uint32_t ClipboardSeq() override { return 0; }
  base::Result<std::string> GetClipboardText() override { return base::Error("keine Zwischenablage"); }
  bool SetClipboardText(std::string_view) override { return false; }
  bool ScreenCaptureAllowed() override { return true; }
  bool InputAllowed() override { return true; }
  base::Status RequestPermissions() override { return {}; }
  void notify(const std::string&, const std::string&) override {}
};

}  // namespace

Platform& systemPlatform() {
  static NoPlatform* p = new NoPlatform;
  return *p;
}

}  // namespace remote
