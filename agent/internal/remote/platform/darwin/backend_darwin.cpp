/*
 * Connects the platform interface to the macOS functions, which all work through one shared
 * binding. Most methods hand their arguments on to a free function of the same name; input goes
 * through the injector instead, because it keeps state between calls, and notices go through the
 * spawn function.
 */
#include "remote/platform/darwin/backend_darwin.h"

#include <utility>

#include "remote/platform/darwin/capture_darwin.h"
#include "remote/platform/darwin/clipboard_darwin.h"
#include "remote/platform/darwin/displays_darwin.h"
#include "remote/platform/darwin/notices_darwin.h"
#include "remote/platform/darwin/permissions_darwin.h"

namespace remote::darwin {

DarwinPlatform::DarwinPlatform(Binding& binding, base::Clock& clock, Spawn spawn)
    : binding_(binding), clock_(clock), spawn_(std::move(spawn)), injector_(binding, clock) {}

// The load result is dropped here; creating an image capturer loads again and reports the error to
// its caller.
void DarwinPlatform::platformInit() {
  (void)binding_.load();
}

std::vector<Monitor> DarwinPlatform::monitors() {
  return darwin::monitors(binding_);
}

DisplayModesInfo DarwinPlatform::displayModes(const std::string& name) {
  return darwin::displayModes(binding_, name);
}

base::Result<std::unique_ptr<Capturer>> DarwinPlatform::newCapturer(int x, int y, int w, int h) {
  return darwin::newCapturer(binding_, clock_, x, y, w, h);
}

void DarwinPlatform::injectMouse(const Capturer& capturer, const MouseEvent& ev) {
  // Mouse positions are relative to the captured picture, so the capturer's geometry goes along to
  // place them on the desktop.
  injector_.injectMouse(capturer.geometry(), ev.action, ev.button, ev.x, ev.y, ev.wheel);
}

void DarwinPlatform::key(const KeyEvent& ev) {
  injector_.key(ev.pressed, ev.scan, ev.extended, ev.extra);
}

void DarwinPlatform::typeText(std::string_view utf8) {
  injector_.typeText(utf8);
}

void DarwinPlatform::releaseInput() {
  injector_.releaseInput();
}

uint32_t DarwinPlatform::clipboardSeq() {
  // Keeps the low 32 bits of the change count: 0x1'0000'0005 becomes 5. Equality is what the
  // number is good for, not order.
  return static_cast<uint32_t>(darwin::clipboardSeq(binding_));
}

base::Result<std::string> DarwinPlatform::getClipboardText() {
  auto text = darwin::getClipboardText(binding_);
  // A clipboard without text is an error here, not an empty string.
  if (!text) return base::Error("Zwischenablage enthält keinen Text");
  return std::move(*text);
}

bool DarwinPlatform::setClipboardText(std::string_view text) {
  return darwin::setClipboardText(binding_, text);
}

bool DarwinPlatform::screenCaptureAllowed() {
  return darwin::screenCaptureAllowed(binding_);
}

bool DarwinPlatform::inputAllowed() {
  return darwin::inputAllowed(binding_);
}

base::Status DarwinPlatform::requestPermissions() {
  return darwin::requestPermissions(binding_);
}

void DarwinPlatform::notify(const std::string& text, const std::string& title) {
  (void)spawn_(notifyArgv(text, title));
}

}  // namespace remote::darwin
