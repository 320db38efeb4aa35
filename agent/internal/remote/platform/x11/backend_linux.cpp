/*
 * Routes the platform calls to the X11 parts for monitors, capture, input and clipboard, and
 * creates the input and clipboard objects on first use. One connection, opened and kept by
 * connection(), serves monitors, capturers and input; the clipboard uses it only as a sign that
 * the server answers. While there is none, calls return empty results, errors or do nothing, and a
 * later call tries again. Notices need no connection.
 */
#include "remote/platform/x11/backend_linux.h"

#include <chrono>

#include "base/log.h"
#include "remote/platform/display_rules.h"
#include "remote/platform/x11/capture_linux.h"
#include "remote/platform/x11/displays_linux.h"
#include "remote/platform/x11/notices_linux.h"

namespace remote::x11 {
namespace {

// How often a process without an X server tries again to reach one.
constexpr auto kReconnectPause = std::chrono::seconds(2);

struct MissingExtension {
  const char* name;
  const char* consequence;
};

void logMissingExtensions(const x11::Extensions& ext) {
  const std::pair<bool, MissingExtension> all[] = {
      {ext.shm, {"MIT-SHM", "Bild wird mit XGetImage kopiert"}},
      {ext.xtest, {"XTEST", "keine Maus- und Tastatureingaben"}},
      {ext.randr, {"RANDR 1.5", "ein Bildschirm in Größe des Wurzelfensters"}},
      {ext.xfixes, {"XFIXES", "Zwischenablage wird abgefragt statt gemeldet"}},
      {ext.damage, {"DAMAGE", "Bild wird alle 40 ms verglichen statt bei Änderung"}},
      {ext.xinput2, {"XInputExtension 2", "Bild wird alle 40 ms verglichen statt bei Änderung"}},
  };
  for (const auto& [present, m] : all) {
    if (!present) base::logf("Fernsteuerung: X-Erweiterung %s fehlt, %s", m.name, m.consequence);
  }
}

}  // namespace

LinuxPlatform::LinuxPlatform(std::string display, base::Clock& clock, bool useShm)
    : display_(std::move(display)), clock_(clock), useShm_(useShm) {}

LinuxPlatform::~LinuxPlatform() = default;

// The lock is held across the open, so threads arriving together share one connection instead of
// opening several. Once set, conn_ is kept for the life of this object.
std::shared_ptr<x11::Connection> LinuxPlatform::connection() {
  std::lock_guard lock(mu_);
  if (conn_) return conn_;
  auto now = clock_.now();
  // After a failed try at 10 s, calls before 12 s return null at once and the call at 12 s tries
  // again. triedOnce_ lets the first call through whatever time the clock starts at.
  if (triedOnce_ && now - lastTry_ < kReconnectPause) return nullptr;
  triedOnce_ = true;
  lastTry_ = now;
  auto c = x11::Connection::open(display_);
  if (!c) {
    // Logged for the first failure only, as retries may go on for the whole run.
    if (!reportedUnreachable_) {
      base::logLine("Fernsteuerung: kein X-Server erreichbar, keine Bildschirme");
      reportedUnreachable_ = true;
    }
    return nullptr;
  }
  logMissingExtensions(c->extensions());
  conn_ = std::move(c);
  return conn_;
}

X11Input* LinuxPlatform::input() {
  if (!input_) {
    auto c = connection();
    if (!c) return nullptr;
    input_ = std::make_unique<X11Input>(std::move(c), clock_);
  }
  return input_.get();
}

X11Clipboard* LinuxPlatform::clipboard() {
  // The clipboard thread keeps a connection of its own; it starts once the X server answers.
  if (!clipboard_ && connection()) clipboard_ = X11Clipboard::start(display_, clock_);
  return clipboard_.get();
}

void LinuxPlatform::platformInit() {
  (void)connection();
}

std::vector<Monitor> LinuxPlatform::monitors() {
  auto c = connection();
  return c ? x11Monitors(*c) : std::vector<Monitor>{};
}

DisplayModesInfo LinuxPlatform::displayModes(const std::string& name) {
  return currentModeOnly(monitors(), name);
}

// The rectangle has to start exactly at a current monitor's origin: with monitors at (0,0) and
// (1920,0), x = 1900 is refused. The size is not compared with the monitor's here; newX11Capturer
// checks it against the root window.
base::Result<std::unique_ptr<Capturer>> LinuxPlatform::newCapturer(int x, int y, int w, int h) {
  auto c = connection();
  if (!c) return base::Error("keine Bildschirme");
  if (w < 1 || h < 1) return base::Error("ungültige Bildschirmgröße");
  bool found = false;
  for (const Monitor& m : x11Monitors(*c)) found = found || (m.x == x && m.y == y);
  if (!found) return base::Error("Bildschirm nicht gefunden");
  return newX11Capturer(std::move(c), x, y, w, h, useShm_);
}

void LinuxPlatform::injectMouse(const Capturer& capturer, const MouseEvent& ev) {
  if (auto* in = input()) in->injectMouse(capturer.geometry(), ev);
}

void LinuxPlatform::key(const KeyEvent& ev) {
  if (auto* in = input()) in->key(ev);
}

void LinuxPlatform::typeText(std::string_view utf8) {
  if (auto* in = input()) in->typeText(utf8);
}

// Uses input_ directly, since input() would open a connection just to release keys that were never
// pressed.
void LinuxPlatform::releaseInput() {
  if (input_) input_->releaseInput();
}

uint32_t LinuxPlatform::clipboardSeq() {
  auto* cb = clipboard();
  return cb ? cb->seq() : 0;
}

base::Result<std::string> LinuxPlatform::getClipboardText() {
  auto* cb = clipboard();
  if (!cb) return base::Error("keine Zwischenablage");
  return cb->text();
}

bool LinuxPlatform::setClipboardText(std::string_view text) {
  auto* cb = clipboard();
  return cb && cb->setText(text);
}

void LinuxPlatform::notify(const std::string& text, const std::string& title) {
  showNotice(text, title);
}

}  // namespace remote::x11
