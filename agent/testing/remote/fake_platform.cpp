/*
 * Simulates displays, input, clipboard and notices in memory behind one mutex. A picture is a
 * shared buffer with a generation number from one rising counter; changing it swaps in a new
 * buffer and number, and a capture copies pixels only when the number differs from the one it last
 * saw. Change flags are gathered under the mutex and raised after its release. Recorded calls and
 * captures notify one condition variable, on which the wait functions sleep until a total is
 * reached.
 */
#include "testing/remote/fake_platform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace remote {

// Grabs from the display it was made for; the display is found again by its rectangle on every
// capture, so removing or moving it makes the capture fail as a real one would.
class FakePlatform::FakeCapturer final : public Capturer {
 public:
  FakeCapturer(FakePlatform& p, int x, int y, int w, int h, std::shared_ptr<ChangeFlag> flag)
      : p_(p),
        x_(x),
        y_(y),
        w_(w),
        h_(h),
        buf_(size_t(w) * size_t(h) * 4),
        flag_(std::move(flag)) {}

  int x() const override { return x_; }
  int y() const override { return y_; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  CaptureGeometry geometry() const override { return {double(x_), double(y_), 1.0}; }
  base::Result<const uint8_t*> capture() override {
    if (closed_) return base::Error("closed");
    // Cleared before the grab, so a change that comes in while pixels are copied raises the flag
    // again. Clearing afterwards could wipe out the signal for a picture this buffer does not hold
    // yet.
    if (flag_) flag_->clear();
    if (!p_.grab(x_, y_, w_, h_, buf_, gen_)) return base::Error("capture failed");
    return static_cast<const uint8_t*>(buf_.data());
  }
  void close() override { closed_ = true; }
  ChangeSignal* changeSignal() override { return flag_.get(); }

 private:
  FakePlatform& p_;
  int x_, y_, w_, h_;
  std::vector<uint8_t> buf_;
  // Generation of the picture in buf_. Real numbers start at 1, so 0 makes the first successful
  // capture copy.
  uint64_t gen_ = 0;
  bool closed_ = false;
  std::shared_ptr<ChangeFlag> flag_;  // null without a signal; shared with the platform's list
};

FakePlatform::FakePlatform() = default;
FakePlatform::~FakePlatform() = default;

FakePlatform::Display FakePlatform::makeDisplay(Monitor mon, uint32_t seed) {
  Display d;
  d.pixels.resize(size_t(mon.w) * size_t(mon.h) * 4);
  double phase = seed * 0.7;
  for (int y = 0; y < mon.h; ++y) {
    uint8_t* row = d.pixels.data() + size_t(y) * size_t(mon.w) * 4;
    for (int x = 0; x < mon.w; ++x) {
      double fx = double(x) / std::max(1, mon.w), fy = double(y) / std::max(1, mon.h);
      // The factors keep each sum inside a byte: the first two channels stay within 27 to 227, the
      // third within 20 to 240. With seed 0 the top left pixel is 127, 227, 40.
      row[4 * x + 0] = uint8_t(127 + 100 * std::sin(6 * fx + 3 * fy + phase));
      row[4 * x + 1] = uint8_t(127 + 100 * std::cos(4 * fy - 2 * fx + phase));
      row[4 * x + 2] = uint8_t(40 + 180 * fx * (1 - fy) + 20 * std::sin(phase));
      row[4 * x + 3] = 0;
    }
  }
  // Moved only now because the loops above still read mon; from here on d.mon must be used.
  d.mon = std::move(mon);
  d.modes.original = {d.mon.w, d.mon.h};
  d.modes.modes = {d.modes.original};
  d.modes.driverModes = 1;
  return d;
}

void FakePlatform::setDisplays(std::vector<Display> displays) {
  std::lock_guard lock(mu_);
  mons_.clear();
  modes_.clear();
  pics_.clear();
  gens_.clear();
  animated_.clear();
  for (auto& d : displays) {
    mons_.push_back(d.mon);
    modes_.push_back(d.modes);
    // Missing bytes become zeros and surplus ones are cut, so a 2 x 2 display ends up with 16
    // bytes whatever was passed in.
    d.pixels.resize(size_t(d.mon.w) * size_t(d.mon.h) * 4);
    pics_.push_back(std::make_shared<const std::vector<uint8_t>>(std::move(d.pixels)));
    // The counter is not restarted with a new list, so a capturer whose rectangle exists again
    // still sees an unfamiliar number and copies the new picture.
    gens_.push_back(nextGen_++);
    animated_.push_back(false);
  }
}

void FakePlatform::setPicture(size_t index, std::vector<uint8_t> pixels) {
  setPicture(index, std::make_shared<const std::vector<uint8_t>>(std::move(pixels)));
}

void FakePlatform::setPicture(size_t index, std::shared_ptr<const std::vector<uint8_t>> pixels) {
  std::vector<std::shared_ptr<ChangeFlag>> flags;
  {
    std::lock_guard lock(mu_);
    if (index >= pics_.size()) return;
    pics_[index] = std::move(pixels);
    gens_[index] = nextGen_++;
    flags = signalsOf(index);
  }
  raise(flags);
}

// The callback runs with mu_ held, and the mutex is not recursive, so it must not call back into
// this object.
void FakePlatform::paint(size_t index,
                         const std::function<void(uint8_t* bgrx, int w, int h)>& paint) {
  std::vector<std::shared_ptr<ChangeFlag>> flags;
  {
    std::lock_guard lock(mu_);
    if (index >= pics_.size()) return;
    // Painting goes into a copy because picture() may have handed out the old buffer and grab()
    // may be reading it without the lock.
    auto copy = std::make_shared<std::vector<uint8_t>>(*pics_[index]);
    paint(copy->data(), mons_[index].w, mons_[index].h);
    pics_[index] = std::move(copy);
    gens_[index] = nextGen_++;
    flags = signalsOf(index);
  }
  raise(flags);
}

void FakePlatform::signalChanges(bool on) {
  std::lock_guard lock(mu_);
  signalling_ = on;
}

// Capturers are matched by rectangle, so several on one display each get their flag raised. The
// returned shared pointers keep the flags alive until raise() runs, even if a capturer is
// destroyed in between.
std::vector<std::shared_ptr<ChangeFlag>> FakePlatform::signalsOf(size_t index) {
  std::vector<std::shared_ptr<ChangeFlag>> flags;
  const Monitor& m = mons_[index];
  std::erase_if(watched_, [](const Watched& w) { return w.flag.expired(); });
  for (const Watched& w : watched_) {
    if (w.rect.x == m.x && w.rect.y == m.y && w.rect.w == m.w && w.rect.h == m.h) {
      if (auto f = w.flag.lock()) flags.push_back(std::move(f));
    }
  }
  return flags;
}

void FakePlatform::raise(const std::vector<std::shared_ptr<ChangeFlag>>& flags) {
  for (const auto& f : flags) f->raise();
}

void FakePlatform::animate(size_t index, bool on) {
  std::lock_guard lock(mu_);
  if (index < animated_.size()) animated_[index] = on;
}

std::shared_ptr<const std::vector<uint8_t>> FakePlatform::picture(size_t index) const {
  std::lock_guard lock(mu_);
  return index < pics_.size() ? pics_[index] : nullptr;
}

void FakePlatform::failNewCapturer(int n) {
  std::lock_guard lock(mu_);
  failNew_ = n;
}

void FakePlatform::failCapture(int n) {
  std::lock_guard lock(mu_);
  failCapture_ = n;
}

void FakePlatform::setClipboardFromApp(std::string text) {
  std::lock_guard lock(mu_);
  clip_ = std::move(text);
  ++clipSeq_;
}

void FakePlatform::failClipboardRead(bool fail) {
  std::lock_guard lock(mu_);
  failClipRead_ = fail;
}

void FakePlatform::failClipboardWrite(bool fail) {
  std::lock_guard lock(mu_);
  failClipWrite_ = fail;
}

std::vector<MouseEvent> FakePlatform::mouse() const {
  std::lock_guard lock(mu_);
  return mouse_;
}

std::vector<KeyEvent> FakePlatform::keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

std::vector<std::string> FakePlatform::typed() const {
  std::lock_guard lock(mu_);
  return typed_;
}

std::vector<std::string> FakePlatform::clipboardWrites() const {
  std::lock_guard lock(mu_);
  return clipWrites_;
}

std::vector<std::pair<std::string, std::string>> FakePlatform::notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

int FakePlatform::captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

int FakePlatform::capturersMade() const {
  std::lock_guard lock(mu_);
  return capturers_;
}

int FakePlatform::initCalls() const {
  std::lock_guard lock(mu_);
  return inits_;
}

int FakePlatform::releaseCalls() const {
  std::lock_guard lock(mu_);
  return releases_;
}

std::string FakePlatform::clipboard() const {
  std::lock_guard lock(mu_);
  return clip_;
}

uint32_t FakePlatform::clipboardSeq() const {
  std::lock_guard lock(mu_);
  return clipSeq_;
}

// Counts all kinds of record together, and the caller's lock makes the new entry and the count
// visible to a waiter at the same time.
void FakePlatform::recorded() {
  ++records_;
  recordedCv_.notify_all();
}

// `n` is a total since construction, not a number of new records: after three keys, waiting for
// one more mouse event takes n = 4.
bool FakePlatform::waitRecords(size_t n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return recordedCv_.wait_for(lock, limit, [&] { return records_ >= n; });
}

bool FakePlatform::waitCaptures(int n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return recordedCv_.wait_for(lock, limit, [&] { return captures_ >= n; });
}

void FakePlatform::platformInit() {
  std::lock_guard lock(mu_);
  ++inits_;
}

std::vector<Monitor> FakePlatform::monitors() {
  std::lock_guard lock(mu_);
  return mons_;
}

DisplayModesInfo FakePlatform::displayModes(const std::string& name) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < mons_.size(); ++i) {
    if (mons_[i].name == name) return modes_[i];
  }
  return {};
}

base::Result<std::unique_ptr<Capturer>> FakePlatform::newCapturer(int x, int y, int w, int h) {
  std::lock_guard lock(mu_);
  // A positive count runs down to zero, so 2 fails two calls and lets the third through; a
  // negative one is left alone and fails every call until it is set again.
  if (failNew_ != 0) {
    if (failNew_ > 0) --failNew_;
    return base::Error("Bildschirmaufnahme nicht möglich");
  }
  if (w <= 0 || h <= 0) return base::Error("Bildschirmaufnahme nicht möglich");
  ++capturers_;
  std::shared_ptr<ChangeFlag> flag;
  if (signalling_) {
    flag = std::make_shared<ChangeFlag>();
    // The list keeps only a weak reference, so the capturer decides how long its flag lives and
    // signalsOf() can drop the entry later.
    watched_.push_back({Monitor{x, y, w, h, false, {}}, flag});
  }
  return std::unique_ptr<Capturer>(std::make_unique<FakeCapturer>(*this, x, y, w, h, flag));
}

bool FakePlatform::grab(int x, int y, int w, int h, std::vector<uint8_t>& dst, uint64_t& gen) {
  std::shared_ptr<const std::vector<uint8_t>> pic;
  std::vector<std::shared_ptr<ChangeFlag>> flags;  // an animated picture changes again at once
  {
    std::lock_guard lock(mu_);
    // Counted before the failure checks, so failed captures also satisfy waitCaptures().
    ++captures_;
    recordedCv_.notify_all();
    if (failCapture_ != 0) {
      if (failCapture_ > 0) --failCapture_;
      return false;
    }
    size_t i = 0;
    while (i < mons_.size() &&
           !(mons_[i].x == x && mons_[i].y == y && mons_[i].w == w && mons_[i].h == h)) {
      ++i;
    }
    if (i == mons_.size()) return false;
    if (animated_[i]) {
      const Monitor& m = mons_[i];
      auto next = std::make_shared<std::vector<uint8_t>>(*pics_[i]);
      // The block moves 16 pixels per tick and wraps at the width less one block, while the row
      // follows from the ticks already spent. On a 64 x 64 display ticks 0 to 4 give (0,0),
      // (16,0), (32,0), (0,0) and (16,16). All animated displays share the one tick_.
      const int bx = int((tick_ * 16) % uint32_t(std::max(16, m.w - 16)));
      const int by =
          int((tick_ * 16 / uint32_t(std::max(16, m.w))) * 16 % uint32_t(std::max(16, m.h - 16)));
      ++tick_;
      // The limits clip the block on displays smaller than 16 pixels.
      for (int y = by; y < std::min(m.h, by + 16); ++y) {
        for (int x = bx; x < std::min(m.w, bx + 16); ++x) {
          uint8_t* px = next->data() + (size_t(y) * size_t(m.w) + size_t(x)) * 4;
          // Inverting always changes the byte, since no whole number equals 255 minus itself; 40
          // becomes 215, and a second visit restores it.
          px[0] = uint8_t(255 - px[0]);
          px[1] = uint8_t(255 - px[1]);
          px[2] = uint8_t(255 - px[2]);
        }
      }
      pics_[i] = std::move(next);
      gens_[i] = nextGen_++;
      // capture() has just cleared the caller's flag; raising it again below announces the next
      // change, so an animated display keeps its capturer busy.
      flags = signalsOf(i);
    }
    // Copy only a changed picture: an idle display then costs what a damage-tracking grab
    // costs, so the idle figures of the benchmark are about the loop, not the fake.
    if (gens_[i] == gen) return true;
    // An animated display always gets here, because its number has just moved, so the early return
    // cannot skip raising its flags.
    gen = gens_[i];
    // Holding a reference lets the copy run without mu_: a concurrent change replaces the buffer
    // in pics_ and leaves this one as it is.
    pic = pics_[i];
  }
  // A picture set with another size copies only the common part; the rest of `dst` keeps its
  // earlier bytes.
  std::memcpy(dst.data(), pic->data(), std::min(dst.size(), pic->size()));
  raise(flags);
  return true;
}

void FakePlatform::injectMouse(const Capturer&, const MouseEvent& ev) {
  std::lock_guard lock(mu_);
  mouse_.push_back(ev);
  recorded();
}

void FakePlatform::key(const KeyEvent& ev) {
  std::lock_guard lock(mu_);
  keys_.push_back(ev);
  recorded();
}

void FakePlatform::typeText(std::string_view utf8) {
  std::lock_guard lock(mu_);
  typed_.emplace_back(utf8);
  recorded();
}

void FakePlatform::releaseInput() {
  std::lock_guard lock(mu_);
  ++releases_;
}

uint32_t FakePlatform::clipboardSeq() {
  std::lock_guard lock(mu_);
  return clipSeq_;
}

base::Result<std::string> FakePlatform::getClipboardText() {
  std::lock_guard lock(mu_);
  if (failClipRead_) return base::Error("Zwischenablage nicht lesbar");
  return clip_;
}

bool FakePlatform::setClipboardText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (failClipWrite_) return false;
  // The text ends at the first NUL, so "ab", NUL, "cd" is stored as "ab"; without a NUL, find
  // gives npos and all of it is kept.
  clip_.assign(text.substr(0, text.find('\0')));
  clipWrites_.push_back(clip_);
  // A waiter woken here needs mu_ to go on, so it finds the clipboard counter already moved.
  recorded();
  ++clipSeq_;
  return true;
}

void FakePlatform::notify(const std::string& text, const std::string& title) {
  std::lock_guard lock(mu_);
  notices_.emplace_back(text, title);
  recorded();
}

}  // namespace remote
