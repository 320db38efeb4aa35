// A backend for systems without a supported display server: no displays, input and clipboard
// do nothing, permissions count as granted. Linked until a real backend exists for the system.
#include "remote/platform/platform.h"

namespace remote {
namespace {

class NoPlatform final : public Platform {
 public:
  void platformInit() override {}
  std::vector<Monitor> monitors() override { return {}; }
  DisplayModesInfo displayModes(const std::string&) override { return {}; }
  base::Result<std::unique_ptr<Capturer>> newCapturer(int, int, int, int) override {
    return base::Error("keine Bildschirme");
  }
  void injectMouse(const Capturer&, const MouseEvent&) override {}
  void key(const KeyEvent&) override {}
  void typeText(std::string_view) override {}
  void releaseInput() override {}
  uint32_t clipboardSeq() override { return 0; }
  base::Result<std::string> getClipboardText() override {
    return base::Error("keine Zwischenablage");
  }
  bool setClipboardText(std::string_view) override { return false; }
  bool screenCaptureAllowed() override { return true; }
  bool inputAllowed() override { return true; }
  base::Status requestPermissions() override { return {}; }
  void notify(const std::string&, const std::string&) override {}
};

}  // namespace

Platform& systemPlatform() {
  static NoPlatform* p = new NoPlatform;
  return *p;
}

}  // namespace remote
