#include "remote/session/desk.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/timing.h"
#include "base/utf8.h"
#include "remote/encode/frame_encoder.h"

namespace remote {
namespace {

std::string_view asText(const std::vector<uint8_t>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

DeskLoop::DeskLoop(Platform& platform, base::Clock& clock, DeskChannels ch, int quality)
    : platform_(platform),
      clock_(clock),
      ch_(ch),
      waitSet_(std::make_shared<base::WaitSet>(clock)),
      quality_(quality) {
  ch_.events.attach(waitSet_);
  ch_.wake.attach(waitSet_);
}

DeskLoop::~DeskLoop() {
  dropCapturer();
}

bool DeskLoop::olderThan(const std::optional<base::Clock::time_point>& t,
                         base::Clock::time_point now, base::Clock::duration d) const {
  return !t || now - *t > d;
}

void DeskLoop::run(std::stop_token st) {
  // Every platform call of the session happens on this thread, which is a system thread of its
  // own for as long as run() lasts, so no pinning beyond staying here is needed.
  platform_.platformInit();
  clipSeen_ = clipSet_ = platform_.clipboardSeq();

  while (!st.stop_requested()) {
    while (auto ev = ch_.events.try_pop()) handle(*ev);
    const auto now = clock_.now();

    if (!capturer_ || olderThan(lastCheck_, now, desk::kDisplayCheck)) {
      lastCheck_ = now;
      if (!ensureCapturer()) {
        wait(st, desk::kDisplayRetry);
        continue;
      }
    }
    if (olderThan(lastClip_, now, desk::kClipboardPoll)) {
      pollClipboard();
      lastClip_ = now;
    }

    const uint32_t sent = ch_.sent.load();
    if (uint32_t(sent - ch_.acked.load()) >= desk::kMaxUnacked) {
      if (!olderThan(lastCapture_, now, desk::kAckGiveUp)) {
        wait(st, desk::kAckWaitStep);
        continue;
      }
      // The viewer has gone quiet or lost count; start over with a complete picture.
      ch_.acked.store(sent);
      force_ = true;
    }
    if (lastCapture_ && now - *lastCapture_ < desk::kFrameInterval) {
      wait(st, desk::kFrameInterval - (now - *lastCapture_));
      continue;
    }
    // A still screen costs nothing while the capturer reports changes: no capture, no comparison,
    // until a change comes or the re-check is due.
    const ChangeSignal* change = capturer_->changeSignal();
    if (change && !force_ && !change->changed() && lastCapture_ &&
        now - *lastCapture_ < desk::kStillRecheck) {
      wait(st, stillUntil() - now, change);
      continue;
    }

    const bool timed = base::timing::enabled();
    const int64_t tCapture = timed ? base::timing::wallMicros() : 0;
    auto pic = capturer_->capture();
    lastCapture_ = now;
    if (!pic) {
      dropCapturer();
      force_ = true;
      wait(st, desk::kCaptureRetry);
      continue;
    }
    const int64_t tCaptured = timed ? base::timing::wallMicros() : 0;
    auto rects = differ_->changed(*pic, force_);
    force_ = false;
    if (rects.empty()) {
      if (!change) wait(st, desk::kIdleWait);
      continue;
    }
    const uint32_t number = sent + 1;
    const int64_t tDiffed = timed ? base::timing::wallMicros() : 0;
    Message msg =
        encodeFrame(number, *pic, capturer_->width(), capturer_->height(), rects, quality_);
    const int64_t tEncoded = timed ? base::timing::wallMicros() : 0;
    if (ch_.out.try_push(msg)) {
      ch_.sent.store(number);
      if (timed) {
        base::logf("Fernsteuerung: Bildzeiten Bild %d: capture=%d captured=%d diffed=%d encoded=%d",
                   number, tCapture, tCaptured, tDiffed, tEncoded);
      }
    } else {
      // Dropped: the number is used again and the next frame must repaint everything, since the
      // viewer never saw these regions.
      force_ = true;
    }
  }

  dropCapturer();
  platform_.releaseInput();
}

void DeskLoop::wait(std::stop_token st, base::Clock::duration d, const ChangeSignal* change) {
  const auto deadline = clock_.now() + d;
  const uint64_t dropped = capturersDropped_;
  for (;;) {
    auto until = deadline;
    if (typedTo_ < typing_.size()) {
      if (clock_.now() >= typeNext_) typeSlice();
      // The rest after a slice is an ordinary wait: events, the wake signal and a reported change
      // end it early.
      if (typedTo_ < typing_.size()) until = std::min(until, typeNext_);
    }
    bool ready = waitSet_->waitUntil(st, until, [&] {
      return !ch_.wake.empty() || !ch_.events.empty() || (change && change->changed());
    });
    if (st.stop_requested()) return;
    if (!ready) {
      if (clock_.now() >= deadline) return;
      continue;
    }
    if (ch_.wake.try_pop() || (change && change->changed())) return;
    if (auto ev = ch_.events.try_pop()) handle(*ev);
    // A control that replaced the capturer took `change` with it, and the new one has its first
    // picture due.
    if (capturersDropped_ != dropped) return;
  }
}

void DeskLoop::handle(const InEvent& ev) {
  switch (ev.kind) {
    case kind::kMouse:
      if (capturer_) {
        if (auto m = decodeMouse(ev.data)) platform_.injectMouse(*capturer_, *m);
      }
      break;
    case kind::kKey:
      if (auto k = decodeKey(ev.data)) platform_.key(*k);
      break;
    case kind::kClipboardSet:
      if (platform_.setClipboardText(asText(ev.data))) {
        clipSet_ = clipSeen_ = platform_.clipboardSeq();
      }
      break;
    case kind::kControl:
      control(ev.data);
      break;
    case kind::kTextInput:
      queueText(asText(ev.data));
      break;
    default:
      break;
  }
}

void DeskLoop::control(Bytes payload) {
  auto c = decodeControl(payload);
  if (!c) return;
  if (c->cmd == "monitor") {
    // An index beyond int is as out of range as any other; ensureCapturer turns it into 0.
    mon_ = (c->value < 0 || c->value > std::numeric_limits<int>::max()) ? -1 : int(c->value);
    dropCapturer();
    force_ = true;
    (void)ensureCapturer();
  } else if (c->cmd == "quality") {
    if (c->value >= desk::kMinQuality && c->value <= desk::kMaxQuality) {
      quality_ = int(c->value);
      force_ = true;
    }
  } else if (c->cmd == "refresh") {
    ch_.acked.store(ch_.sent.load());
    dropCapturer();
    force_ = true;
    (void)ensureCapturer();
  } else if (c->cmd == "resolution") {
    setResolution(c->w, c->h);
  }
}

void DeskLoop::queueText(std::string_view text) {
  typing_.erase(0, typedTo_);
  typedTo_ = 0;
  size_t take = std::min(text.size(), desk::kMaxTypedText - typing_.size());
  if (take < text.size()) {
    take = base::utf8::cutBefore(text, take);
    // Once per backlog: a peer that keeps sending must not flood the log.
    if (!textCut_) {
      base::logf("Fernsteuerung: Texteingabe nach %d von %d Bytes abgeschnitten", take,
                 text.size());
    }
    textCut_ = true;
  }
  typing_.append(text.substr(0, take));
}

void DeskLoop::typeSlice() {
  // Characters as the platform reads them, so that a run of stray bytes rests like text.
  const size_t from = typedTo_;
  size_t chars = 0;
  for (; chars < desk::kTypeSlice && typedTo_ < typing_.size(); ++chars) {
    base::utf8::next(typing_, typedTo_);
  }
  platform_.typeText(std::string_view(typing_).substr(from, typedTo_ - from));
  typeNext_ = clock_.now() + desk::kTypingPause * chars;
  if (typedTo_ == typing_.size()) {
    typing_.clear();
    typedTo_ = 0;
    textCut_ = false;
  }
}

base::Clock::time_point DeskLoop::stillUntil() const {
  // The poll and the check are due only once their interval has been exceeded.
  constexpr base::Clock::duration kBeyond{1};
  auto until = *lastCapture_ + desk::kStillRecheck;
  if (lastClip_) until = std::min(until, *lastClip_ + desk::kClipboardPoll + kBeyond);
  if (lastCheck_) until = std::min(until, *lastCheck_ + desk::kDisplayCheck + kBeyond);
  return until;
}

void DeskLoop::dropCapturer() {
  if (!capturer_) return;
  if (ChangeSignal* change = capturer_->changeSignal()) change->setNotify({});
  capturer_->close();
  capturer_.reset();
  ++capturersDropped_;
}

base::Status DeskLoop::ensureCapturer() {
  std::vector<Monitor> mons = platform_.monitors();
  if (mons.empty()) return base::Error("keine Bildschirme");
  if (mon_ < 0 || size_t(mon_) >= mons.size()) mon_ = 0;
  const Monitor& want = mons[size_t(mon_)];
  const bool unchanged = capturer_ && capturer_->x() == want.x && capturer_->y() == want.y &&
                         capturer_->width() == want.w && capturer_->height() == want.h &&
                         mons == mons_;
  mons_ = std::move(mons);
  if (unchanged) return {};

  dropCapturer();
  const Monitor& sel = mons_[size_t(mon_)];
  auto cap = platform_.newCapturer(sel.x, sel.y, sel.w, sel.h);
  if (!cap) return cap.error();
  capturer_ = std::move(*cap);
  if (ChangeSignal* change = capturer_->changeSignal()) {
    // The loop's single wait also watches the signal; this wakes it to look.
    change->setNotify([ws = waitSet_] { ws->notify(); });
  }
  differ_ = newDiffer(capturer_->width(), capturer_->height());
  force_ = true;

  DisplayModesInfo modes = platform_.displayModes(sel.name);
  Info info;
  info.monitors = mons_;
  info.selected = mon_;
  info.width = capturer_->width();
  info.height = capturer_->height();
  info.modes = modes.modes;
  info.original = modes.original;

  std::string desc =
      base::format("%s (%s) %dx%d, %d mögliche Auflösungen von %d Treiber-Modi (gespeichert %dx%d)",
                   sel.name, "macOS", info.width, info.height, modes.modes.size(),
                   modes.driverModes, modes.original.w, modes.original.h);
  if (desc != lastDesc_) {
    lastDesc_ = desc;
    base::logf("Fernsteuerung: %s", desc);
  }
  (void)ch_.out.try_push(makeInfo(info));
  return {};
}

void DeskLoop::setResolution(int64_t w, int64_t h) {
  if (mon_ < 0 || size_t(mon_) >= mons_.size()) return;
  if (w > 0 && h > 0) {
    base::logf("Fernsteuerung: Auflösung %dx%d für %s nicht möglich", w, h,
               mons_[size_t(mon_)].name);
  }
  dropCapturer();
  force_ = true;
  (void)ensureCapturer();
}

void DeskLoop::pollClipboard() {
  const uint32_t seq = platform_.clipboardSeq();
  if (seq == clipSeen_) return;
  clipSeen_ = seq;
  if (seq == clipSet_) return;  // our own write from a clipboard-set message: never echoed
  auto text = platform_.getClipboardText();
  if (text && !text->empty()) (void)ch_.out.try_push(makeClipboard(*text));
}

}  // namespace remote
