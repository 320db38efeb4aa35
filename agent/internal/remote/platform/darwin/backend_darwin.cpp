#include "remote/platform/darwin/backend_darwin.h"

#include <utility>

#include "remote/platform/darwin/capture_darwin.h"
#include "remote/platform/darwin/clipboard_darwin.h"
#include "remote/platform/darwin/notice_darwin.h"
#include "remote/platform/darwin/permissions_darwin.h"
#include "remote/platform/darwin/platform_darwin.h"

namespace remote::darwin {

DarwinPlatform::DarwinPlatform(Binding& binding, base::Clock& clock, Spawn spawn)
    : binding_(binding), clock_(clock), spawn_(std::move(spawn)), injector_(binding, clock) {}

void DarwinPlatform::platformInit() {
  (void)binding_.load();
}

std::vector<Monitor> DarwinPlatform::Monitors() {
  return darwin::Monitors(binding_);
}

DisplayModesInfo DarwinPlatform::DisplayModes(const std::string& name) {
  return darwin::DisplayModes(binding_, name);
}

base::Result<std::unique_ptr<Capturer>> DarwinPlatform::NewCapturer(int x, int y, int w, int h) {
  return darwin::NewCapturer(binding_, clock_, x, y, w, h);
}

void DarwinPlatform::injectMouse(const Capturer& capturer, const MouseEvent& ev) {
  injector_.injectMouse(capturer.geometry(), ev.action, ev.button, ev.x, ev.y, ev.wheel);
}

void DarwinPlatform::Key(const KeyEvent& ev) {
  injector_.Key(ev.pressed, ev.scan, ev.extended, ev.extra);
}

void DarwinPlatform::TypeText(std::string_view utf8, std::stop_token st) {
  injector_.TypeText(utf8, std::move(st));
}

void DarwinPlatform::releaseInput() {
  injector_.releaseInput();
}

uint32_t DarwinPlatform::ClipboardSeq() {
  return static_cast<uint32_t>(darwin::ClipboardSeq(binding_));
}

base::Result<std::string> DarwinPlatform::GetClipboardText() {
  auto text = darwin::GetClipboardText(binding_);
  if (!text) return base::Error("Zwischenablage enthält keinen Text");
  return std::move(*text);
}

bool DarwinPlatform::SetClipboardText(std::string_view text) {
  return darwin::SetClipboardText(binding_, text);
}

bool DarwinPlatform::ScreenCaptureAllowed() {
  return darwin::ScreenCaptureAllowed(binding_);
}

bool DarwinPlatform::InputAllowed() {
  return darwin::InputAllowed(binding_);
}

base::Status DarwinPlatform::RequestPermissions() {
  return darwin::RequestPermissions(binding_);
}

void DarwinPlatform::notify(const std::string& text, const std::string& title) {
  (void)spawn_(notifyArgv(text, title));
}

}  // namespace remote::darwin
