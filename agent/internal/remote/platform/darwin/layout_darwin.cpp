/*
 * Works out which key strokes type a character on the current keyboard layout. LayoutReader::read
 * obtains a LayoutSnapshot, directly when it is on the main thread and otherwise through a read
 * queued on the main queue; the two threads meet in Shared, under its mutex. From a snapshot,
 * LayoutMap::build tries the keys through translate, first alone and then after each dead key, and
 * keeps the first way found to type each character.
 */
#include "remote/platform/darwin/layout_darwin.h"

#include <utility>

#include "base/log.h"

namespace remote::darwin {
namespace {

constexpr uint16_t kKeyActionDown = 0;
constexpr uint16_t kKeyCodes = 128;
// UCKeyTranslate takes the Carbon modifier bits shifted down by 8: Shift 0x0200 and Option
// 0x0800 become 0x02 and 0x08.
constexpr uint32_t kShiftState = 0x02;
constexpr uint32_t kOptionState = 0x08;

// One modifier combination in two codings: `state` for UCKeyTranslate, `flags` for the stroke that
// is stored.
struct Modifiers {
  uint32_t state;
  uint64_t flags;
};
// The order is a ranking: build walks it from the front and keeps the first stroke for a
// character, so a plain key beats a shifted one. The last entry combines to state 0x0A and flags
// 0xA0000.
constexpr Modifiers kModifiers[] = {{0, 0},
                                    {kShiftState, kShiftFlag},
                                    {kOptionState, kOptionFlag},
                                    {kShiftState | kOptionState, kShiftFlag | kOptionFlag}};

// What one key does from `deadState`: the character it types (nothing for none or several) and
// the dead-key state it leaves.
struct Translation {
  std::optional<char32_t> cp;
  uint32_t deadState = 0;
};

Translation translate(const CGSlots& cg, const LayoutSnapshot& layout, uint16_t key,
                      uint32_t modifiers, uint32_t deadState) {
  uint16_t units[4] = {};
  unsigned long n = 0;
  Translation t;
  // UCKeyTranslate reads the dead-key state from this field and overwrites it with the state after
  // the key.
  t.deadState = deadState;
  if (cg.UCKeyTranslate(layout.data.data(), key, kKeyActionDown, modifiers, layout.keyboardType, 0,
                        &t.deadState, 4, &n, units) != 0) {
    // No character and no dead state: build passes over a key that failed.
    t.deadState = 0;
    return t;
  }
  if (n == 1 && (units[0] < 0xD800 || units[0] > 0xDFFF)) {
    t.cp = units[0];
  } else if (n == 2 && units[0] >= 0xD800 && units[0] <= 0xDBFF && units[1] >= 0xDC00 &&
             units[1] <= 0xDFFF) {
    // A surrogate pair joins into one code point: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600.
    t.cp = 0x10000 + ((char32_t(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
  }
  // Control characters come from Return, Escape, the arrows and the function keys: no text.
  if (t.cp && (*t.cp < 0x20 || *t.cp == 0x7F)) t.cp.reset();
  return t;
}

}  // namespace

LayoutMap LayoutMap::build(const CGSlots& cg, LayoutSnapshot layout) {
  LayoutMap map;
  map.layout_ = std::move(layout);
  struct DeadKey {
    KeyStroke stroke;
    uint32_t state;
  };
  std::vector<DeadKey> deadKeys;
  for (const Modifiers& m : kModifiers) {
    for (uint16_t key = 0; key < kKeyCodes; ++key) {
      const Translation t = translate(cg, map.layout_, key, m.state, 0);
      const KeyStroke stroke{key, m.flags};
      if (t.cp) {
        map.strokes_.try_emplace(*t.cp, std::vector<KeyStroke>{stroke});
      } else if (t.deadState != 0) {
        deadKeys.push_back({stroke, t.deadState});
      }
    }
  }
  // This pass must follow the complete first one, so that a sequence fills in only characters no
  // single key types. On the US layout é becomes key 14 with Option, then key 14 plain.
  for (const DeadKey& dead : deadKeys) {
    for (const Modifiers& m : kModifiers) {
      for (uint16_t key = 0; key < kKeyCodes; ++key) {
        const Translation t = translate(cg, map.layout_, key, m.state, dead.state);
        // A key that leaves another dead state, or none, ends no sequence of two.
        if (!t.cp || t.deadState != 0) continue;
        map.strokes_.try_emplace(*t.cp, std::vector<KeyStroke>{dead.stroke, {key, m.flags}});
      }
    }
  }
  return map;
}

// The pointer leads into strokes_ and is valid no longer than the map.
const std::vector<KeyStroke>* LayoutMap::find(char32_t cp) const {
  auto it = strokes_.find(cp);
  return it == strokes_.end() ? nullptr : &it->second;
}

std::optional<LayoutSnapshot> currentLayout(const CGSlots& cg) {
  Ref source = cg.TISCopyCurrentKeyboardLayoutInputSource();
  if (!source) return std::nullopt;
  std::optional<LayoutSnapshot> out;
  // The slot holds the address of the constant, so the property key itself is one dereference
  // away.
  const Ref key = *static_cast<const Ref*>(cg.kTISPropertyUnicodeKeyLayoutData);
  if (Ref data = cg.TISGetInputSourceProperty(source, key)) {
    const uint8_t* bytes = cg.CFDataGetBytePtr(data);
    const long n = cg.CFDataGetLength(data);
    if (bytes && n > 0) {
      out.emplace();
      // The data belongs to the input source, so the bytes are copied before the source is
      // released below.
      out->data.assign(bytes, bytes + n);
      out->keyboardType = cg.LMGetKbdType();
    }
  }
  cg.CFRelease(source);
  return out;
}

LayoutReader::LayoutReader(Binding& binding, base::Clock& clock)
    : binding_(binding), clock_(clock), shared_(std::make_shared<Shared>()) {}

void LayoutReader::readOnMain(void* context) {
  auto* holder = static_cast<std::shared_ptr<Shared>*>(context);
  // Takes over the reference that read() allocated for this call; the heap holder is freed here,
  // and `s` keeps Shared alive to the end.
  const std::shared_ptr<Shared> s = std::move(*holder);
  delete holder;
  // Done before locking, so the waiting thread is not held up on the mutex past its deadline.
  auto layout = currentLayout(s->cg);
  {
    std::lock_guard lock(s->mu);
    s->result = std::move(layout);
    s->done = true;
  }
  s->cv.notify_all();
}

std::optional<LayoutSnapshot> LayoutReader::read() {
  if (!binding_.ok()) return std::nullopt;
  const CGSlots& cg = binding_.cg();
  // UCKeyTranslate is not called here, but a snapshot is of no use to LayoutMap::build without it.
  if (!cg.TISCopyCurrentKeyboardLayoutInputSource || !cg.TISGetInputSourceProperty ||
      !cg.LMGetKbdType || !cg.UCKeyTranslate || !cg.kTISPropertyUnicodeKeyLayoutData) {
    return std::nullopt;
  }
  // Waiting for the main queue on the main thread would block the very thread that has to answer.
  if (cg.pthread_main_np && cg.pthread_main_np() != 0) return currentLayout(cg);
  if (!cg.dispatch_async_f || !cg.dispatchMainQueue) return std::nullopt;

  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  // At most one read is queued at a time: after a timeout `pending` stays set, and later calls
  // look for that answer instead of queuing another.
  if (!s.pending) {
    s.pending = true;
    s.done = false;
    s.cg = cg;
    lock.unlock();
    // The queued read holds its own reference: it may run after this reader is gone.
    cg.dispatch_async_f(cg.dispatchMainQueue, new std::shared_ptr<Shared>(shared_), readOnMain);
    lock.lock();
  }
  // Once stalled, a call checks `done` without waiting, so a hung main queue costs the 100 ms once
  // and not at every call.
  if (!s.stalled && !s.done) {
    (void)clock_.waitUntil(lock, s.cv, {}, clock_.now() + kMainQueueWait, [&] { return s.done; });
  }
  if (!s.done) {
    if (!s.stalled) {
      base::logf("Fernsteuerung: Tastaturbelegung nicht lesbar, Text geht als Unicode-Zeichen");
    }
    s.stalled = true;
    return std::nullopt;
  }
  // The answer may belong to an earlier call that timed out. Clearing both flags lets the next
  // call queue a new read and wait for it again.
  s.pending = false;
  s.stalled = false;
  return std::exchange(s.result, std::nullopt);
}

}  // namespace remote::darwin
