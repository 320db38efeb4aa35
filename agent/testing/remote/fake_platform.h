// A Platform for tests and benchmarks: synthetic displays whose pictures a test changes, recorded
// input, an in-memory clipboard with a change counter, recorded notices, and failure injection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "remote/platform/change_signal.h"
#include "remote/platform/platform.h"

namespace remote {

// Thread-safe: the test thread changes displays and reads records while the desk loop's thread
// uses the Platform side. Capturers it hands out must not outlive it.
class FakePlatform final : public Platform {
 public:
  // One synthetic display. `pixels` is BGRX, 4*W*H bytes; an empty vector reads as black.
  struct Display {
    Monitor mon;
    std::vector<uint8_t> pixels;
    DisplayModesInfo modes;
  };

  FakePlatform();
  ~FakePlatform() override;

  // --- set-up, any thread ---

  // Replaces the whole display list (primary first, as the seam promises).
  void setDisplays(std::vector<Display> displays);
  // A display with a smooth, photo-like picture that depends on `seed`.
  static Display makeDisplay(Monitor mon, uint32_t seed = 0);
  // Replaces the picture of display `index` (by position in the list). The shared form lets a
  // benchmark switch between prepared pictures without copying them.
  void setPicture(size_t index, std::vector<uint8_t> pixels);
  void setPicture(size_t index, std::shared_ptr<const std::vector<uint8_t>> pixels);
  // Changes the picture of display `index` in place; `paint` gets the BGRX rows (pitch 4*W).
  void paint(size_t index, const std::function<void(uint8_t* bgrx, int w, int h)>& paint);
  // From now on every capture of display `index` sees a picture that changed in one 16 x 16
  // block since the last capture (a blinking cursor that wanders).
  void animate(size_t index, bool on);
  // Capturers made from now on offer a change signal (on: yes, off: none), raised by every change
  // of their display's picture, an animated one included.
  void signalChanges(bool on);
  // The current picture of display `index`, BGRX; nullptr when there is no such display.
  std::shared_ptr<const std::vector<uint8_t>> picture(size_t index) const;
  // Makes `n` following calls fail (negative: all until changed).
  void failNewCapturer(int n);
  void failCapture(int n);
  // The clipboard as changed by a local application: the counter moves on.
  void setClipboardFromApp(std::string text);
  void failClipboardRead(bool fail);
  void failClipboardWrite(bool fail);

  // --- records, any thread ---

  std::vector<MouseEvent> mouse() const;
  std::vector<KeyEvent> keys() const;
  std::vector<std::string> typed() const;
  std::vector<std::string> clipboardWrites() const;
  // (text, title) of every notify call.
  std::vector<std::pair<std::string, std::string>> notices() const;
  int captures() const;
  int capturersMade() const;
  int initCalls() const;
  int releaseCalls() const;
  std::string clipboard() const;
  // Blocks until at least `n` calls were recorded in all (mouse, keys, typed texts, clipboard
  // writes, notices) or `limit` passed (a safety net for a failing test); returns whether they
  // were.
  bool waitRecords(size_t n, std::chrono::nanoseconds limit = std::chrono::seconds(20)) const;
  // The same for captures: until at least `n` were made in all.
  bool waitCaptures(int n, std::chrono::nanoseconds limit = std::chrono::seconds(20)) const;
  uint32_t clipboardSeq() const;

  // --- Platform ---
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
  class FakeCapturer;
  friend class FakeCapturer;
  // Copies the current picture of the display at (x, y, w, h) into `dst` when it changed since
  // `gen`; false when no such display exists any more or a failure was injected.
  bool grab(int x, int y, int w, int h, std::vector<uint8_t>& dst, uint64_t& gen);

  void recorded();  // mu_ held
  // The change signals of live capturers of display `index`, to raise once mu_ is released.
  std::vector<std::shared_ptr<ChangeFlag>> signalsOf(size_t index);  // mu_ held
  static void raise(const std::vector<std::shared_ptr<ChangeFlag>>& flags);

  mutable std::mutex mu_;
  mutable std::condition_variable recordedCv_;
  size_t records_ = 0;
  std::vector<Monitor> mons_;
  std::vector<DisplayModesInfo> modes_;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> pics_;
  std::vector<uint64_t> gens_;
  std::vector<bool> animated_;
  bool signalling_ = false;
  struct Watched {
    Monitor rect;  // x, y, w, h of the capturer
    std::weak_ptr<ChangeFlag> flag;
  };
  std::vector<Watched> watched_;
  uint32_t tick_ = 0;  // per display, moves on with every picture change
  uint64_t nextGen_ = 1;
  int failNew_ = 0;
  int failCapture_ = 0;
  std::string clip_;
  uint32_t clipSeq_ = 1;
  bool failClipRead_ = false;
  bool failClipWrite_ = false;
  std::vector<MouseEvent> mouse_;
  std::vector<KeyEvent> keys_;
  std::vector<std::string> typed_;
  std::vector<std::string> clipWrites_;
  std::vector<std::pair<std::string, std::string>> notices_;
  int captures_ = 0;
  int capturers_ = 0;
  int inits_ = 0;
  int releases_ = 0;
};

}  // namespace remote
