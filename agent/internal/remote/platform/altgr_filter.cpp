/*
 * A small state machine over three flags: key() parks a left-Ctrl press in pending_, and the next
 * event either turns it into altGr_ or sends it out through flush(), which sets ctrlDown_ until
 * the release.
 */
#include "remote/platform/altgr_filter.h"

namespace remote {
namespace {

constexpr uint16_t kScanCtrl = 0x1D;
constexpr uint16_t kScanAlt = 0x38;

bool isLeftCtrl(const KeyEvent& ev) {
  return ev.scan == kScanCtrl && !ev.extended;
}

}  // namespace

KeyEvent AltGrFilter::flush() {
  pending_ = false;
  ctrlDown_ = true;
  return KeyEvent{true, kScanCtrl, false, 0};
}

AltGrFilter::Keys AltGrFilter::key(const KeyEvent& ev) {
  Keys out;
  const auto emit = [&](const KeyEvent& k) { out.items[out.count++] = k; };
  if (isLeftCtrl(ev)) {
    if (ev.pressed) {
      // Key repeat of a Ctrl already held back or passed on.
      if (pending_ || ctrlDown_) return out;
      pending_ = true;
      altGr_ = false;
      return out;
    }
    if (altGr_) {
      altGr_ = false;
      return out;
    }
    // Ctrl tapped alone: the held-back press goes out first, then its release, which fills both
    // places in items.
    if (pending_) emit(flush());
    ctrlDown_ = false;
    emit(ev);
    return out;
  }
  if (pending_) {
    if (ev.pressed && ev.extended && ev.scan == kScanAlt) {
      pending_ = false;
      altGr_ = true;
    } else {
      emit(flush());
    }
  }
  emit(ev);
  return out;
}

std::optional<KeyEvent> AltGrFilter::pointer() {
  if (!pending_) return std::nullopt;
  return flush();
}

}  // namespace remote
