#include "testing/remote/platform/darwin/fake_mac.h"

#include <cstring>
#include <set>

#include "base/utf8.h"

namespace remote::darwin {
namespace {

enum Kind { kMode, kImage, kProvider, kData, kEvent, kDict };

FakeMac& mac() {
  return *FakeMac::current;
}

const char kKeyCallBacks[1] = {0};
const char kValueCallBacks[1] = {0};

FakeEvent* eventOf(Ref r) {
  const FakeMac::Object* o = mac().object(r);
  return o && o->kind == kEvent ? &mac().events[o->index] : nullptr;
}

const FakeImage& imageOf(Ref) {
  return *mac().image;
}

Ref addEvent(FakeEvent e) {
  if (mac().failEventCreation) return nullptr;
  mac().events.push_back(e);
  return mac().newObject(kEvent, mac().events.size() - 1);
}

// --- CoreGraphics ---
uint32_t mainDisplayID() {
  return mac().mainDisplay;
}
int32_t activeDisplayList(uint32_t max, uint32_t* ids, uint32_t* count) {
  if (mac().listError) return mac().listError;
  uint32_t n = 0;
  for (const auto& d : mac().displays) {
    if (n == max) break;
    ids[n++] = d.id;
  }
  *count = mac().listCountOverride ? mac().listCountOverride : n;
  return 0;
}
const FakeDisplay* displayOf(uint32_t id) {
  for (const auto& d : mac().displays)
    if (d.id == id) return &d;
  return nullptr;
}
CgRect displayBounds(uint32_t id) {
  const FakeDisplay* d = displayOf(id);
  return d ? d->bounds : CgRect{};
}
Ref copyDisplayMode(uint32_t id) {
  const FakeDisplay* d = displayOf(id);
  if (!d || !d->hasMode) return nullptr;
  return mac().newObject(kMode, d - mac().displays.data());
}
size_t modeWidth(Ref m) {
  return mac().displays[mac().object(m)->index].modeWidth;
}
size_t modePixelWidth(Ref m) {
  return mac().displays[mac().object(m)->index].modePixelWidth;
}
void modeRelease(Ref m) {
  mac().release(m);
}
Ref createImage(uint32_t id) {
  mac().imagesOfDisplay.push_back(id);
  return mac().image ? mac().newObject(kImage) : nullptr;
}
size_t imageWidth(Ref i) {
  return imageOf(i).width;
}
size_t imageHeight(Ref i) {
  return imageOf(i).height;
}
size_t imageBytesPerRow(Ref i) {
  return imageOf(i).bytesPerRow;
}
size_t imageBitsPerPixel(Ref i) {
  return imageOf(i).bitsPerPixel;
}
uint32_t imageBitmapInfo(Ref i) {
  return imageOf(i).bitmapInfo;
}
Ref imageDataProvider(Ref i) {
  static const int kProvider = 0;
  return &kProvider;
}
Ref providerCopyData(Ref) {
  return mac().image->nullData ? nullptr : mac().newObject(kData);
}
void imageRelease(Ref i) {
  mac().release(i);
}
bool preflight() {
  return mac().screenAllowed;
}
bool requestAccess() {
  ++mac().screenRequests;
  return false;
}
Ref eventCreate(Ref source) {
  if (source != nullptr || !mac().pointer) return nullptr;
  FakeEvent e;
  e.kind = FakeEvent::kLocation;
  e.at = *mac().pointer;
  return addEvent(e);
}
CgPoint eventLocation(Ref ev) {
  return eventOf(ev)->at;
}
Ref mouseEvent(Ref source, uint32_t type, CgPoint at, uint32_t button) {
  FakeEvent e;
  e.kind = FakeEvent::kMouse;
  e.type = type;
  e.at = at;
  e.button = button;
  return source ? nullptr : addEvent(e);
}
Ref keyboardEvent(Ref source, uint16_t key, bool down) {
  FakeEvent e;
  e.kind = FakeEvent::kKey;
  e.key = key;
  e.down = down;
  return source ? nullptr : addEvent(e);
}
Ref scrollEvent(Ref source, uint32_t units, uint32_t count, int32_t w1, int32_t w2, int32_t w3) {
  FakeEvent e;
  e.kind = FakeEvent::kScroll;
  e.units = units;
  e.wheelCount = count;
  e.wheel[0] = w1;
  e.wheel[1] = w2;
  e.wheel[2] = w3;
  return source ? nullptr : addEvent(e);
}
void setFlags(Ref ev, uint64_t flags) {
  eventOf(ev)->flags = flags;
  eventOf(ev)->flagsSet = true;
}
void setIntegerField(Ref ev, uint32_t field, int64_t v) {
  if (field == 1) eventOf(ev)->clickState = v;
}
void setUnicode(Ref ev, unsigned long n, const uint16_t* units) {
  eventOf(ev)->unicode.assign(units, units + n);
}
void eventPost(uint32_t tap, Ref ev) {
  FakeEvent* e = eventOf(ev);
  e->posted = true;
  e->tap = tap;
}

// --- CoreFoundation ---
const uint8_t* dataBytes(Ref) {
  return mac().image->data.data();
}
long dataLength(Ref) {
  return static_cast<long>(mac().image->data.size());
}
void cfRelease(Ref r) {
  mac().release(r);
}
Ref dictionaryCreate(Ref alloc, const void** keys, const void** values, long count,
                     const void* keyCb, const void* valueCb) {
  FakeMac& m = mac();
  m.dictCount = count;
  m.dictKey = count > 0 ? keys[0] : nullptr;
  m.dictValue = count > 0 ? values[0] : nullptr;
  m.dictCallbacksOk = alloc == nullptr && keyCb == kKeyCallBacks && valueCb == kValueCallBacks;
  return m.dictionaryFails ? nullptr : m.newObject(kDict);
}

// --- ApplicationServices ---
uint8_t axTrusted() {
  return mac().inputAllowed ? 1 : 0;
}
uint8_t axTrustedWithOptions(Ref options) {
  const FakeMac::Object* o = mac().object(options);
  if (o && o->kind == kDict) ++mac().axPrompts;
  return mac().inputAllowed ? 1 : 0;
}

// --- Objective-C run time ---
// Classes and selectors are interned names; objects are tokens of this fake.
std::set<std::string>& names() {
  static std::set<std::string> s;
  return s;
}
Id getClass(const char* name) {
  std::string n = std::string("class:") + name;
  return const_cast<std::string*>(&*names().insert(n).first);
}
Sel registerName(const char* name) {
  return const_cast<std::string*>(&*names().insert(name).first);
}
const std::string& nameOf(void* p) {
  return *static_cast<const std::string*>(p);
}

struct FakeString {
  std::string text;
};
std::deque<FakeString>& strings() {
  static std::deque<FakeString> s;
  return s;
}
int pasteboardToken;
int poolToken;

// Stands in for objc_msgSend. Every message the clipboard sends has at most two pointer-sized
// arguments and a result that fits in a register, so one integer-register prototype serves them
// all on x86-64, the way the real trampoline serves any prototype.
intptr_t fakeMsgSend(Id self, Sel sel, intptr_t a, intptr_t b) {
  FakeMac& m = mac();
  const std::string& s = nameOf(sel);
  m.messages.push_back(s);
  auto str = [](const std::string& text) {
    strings().push_back({text});
    return reinterpret_cast<intptr_t>(&strings().back());
  };
  if (s == "new" && nameOf(self) == "class:NSAutoreleasePool") {
    ++m.poolsCreated;
    return reinterpret_cast<intptr_t>(&poolToken);
  }
  if (s == "drain" && self == &poolToken) {
    ++m.poolsDrained;
    return 0;
  }
  if (s == "stringWithUTF8String:" && nameOf(self) == "class:NSString") {
    // Like the system's: nil for bytes that are not well-formed UTF-8.
    const char* bytes = reinterpret_cast<const char*>(a);
    if (base::utf8::valid(bytes) != bytes) return 0;
    return str(bytes);
  }
  if (s == "generalPasteboard" && nameOf(self) == "class:NSPasteboard") {
    return reinterpret_cast<intptr_t>(&pasteboardToken);
  }
  if (self == &pasteboardToken) {
    if (s == "changeCount") return m.changeCount;
    if (s == "stringForType:") {
      if (reinterpret_cast<FakeString*>(a)->text != "public.utf8-plain-text") return 0;
      return m.pasteboardText ? str(*m.pasteboardText) : 0;
    }
    if (s == "clearContents") {
      m.pasteboardText.reset();
      ++m.changeCount;
      return m.changeCount;
    }
    if (s == "setString:forType:") {
      // The system raises an exception on a nil string; here it is a recorded fault.
      if (a == 0) {
        ++m.nilStringsSet;
        return 0;
      }
      if (m.setStringFails || reinterpret_cast<FakeString*>(b)->text != "public.utf8-plain-text") {
        return 0;
      }
      m.pasteboardText = reinterpret_cast<FakeString*>(a)->text;
      ++m.changeCount;
      return 1;
    }
  }
  if (s == "UTF8String") {
    if (!m.pasteboardHasUtf8Pointer) return 0;
    return reinterpret_cast<intptr_t>(reinterpret_cast<FakeString*>(self)->text.c_str());
  }
  return 0;
}

}  // namespace

FakeMac* FakeMac::current = nullptr;
const void* const FakeMac::kPromptKey = "AXTrustedCheckOptionPrompt";
const void* const FakeMac::kTrue = "kCFBooleanTrue";

FakeMac::FakeMac() {
  current = this;
}
FakeMac::~FakeMac() {
  if (current == this) current = nullptr;
}

std::unique_ptr<Binding> FakeMac::binding(Options opts, base::Status outcome) {
  CGSlots s;
  s.CGMainDisplayID = mainDisplayID;
  s.CGGetActiveDisplayList = activeDisplayList;
  s.CGDisplayBounds = displayBounds;
  s.CGDisplayCopyDisplayMode = copyDisplayMode;
  s.CGDisplayModeGetWidth = modeWidth;
  s.CGDisplayModeGetPixelWidth = modePixelWidth;
  s.CGDisplayModeRelease = modeRelease;
  if (opts.createImage) s.CGDisplayCreateImage = createImage;
  s.CGImageGetWidth = imageWidth;
  s.CGImageGetHeight = imageHeight;
  s.CGImageGetBytesPerRow = imageBytesPerRow;
  s.CGImageGetBitsPerPixel = imageBitsPerPixel;
  s.CGImageGetBitmapInfo = imageBitmapInfo;
  s.CGImageGetDataProvider = imageDataProvider;
  s.CGDataProviderCopyData = providerCopyData;
  s.CGImageRelease = imageRelease;
  if (opts.screenCaptureChecks) {
    s.CGPreflightScreenCaptureAccess = preflight;
    s.CGRequestScreenCaptureAccess = requestAccess;
  }
  s.CGEventCreate = eventCreate;
  s.CGEventGetLocation = eventLocation;
  s.CGEventCreateMouseEvent = mouseEvent;
  s.CGEventCreateKeyboardEvent = keyboardEvent;
  s.CGEventCreateScrollWheelEvent2 = scrollEvent;
  s.CGEventSetFlags = setFlags;
  s.CGEventSetIntegerValueField = setIntegerField;
  s.CGEventKeyboardSetUnicodeString = setUnicode;
  s.CGEventPost = eventPost;
  s.CFDataGetBytePtr = dataBytes;
  s.CFDataGetLength = dataLength;
  s.CFRelease = cfRelease;
  s.CFDictionaryCreate = dictionaryCreate;
  s.AXIsProcessTrusted = axTrusted;
  s.AXIsProcessTrustedWithOptions = axTrustedWithOptions;
  if (opts.dataSymbols) {
    s.kAXTrustedCheckOptionPrompt = &kPromptKey;
    s.kCFBooleanTrue = &kTrue;
    s.kCFTypeDictionaryKeyCallBacks = kKeyCallBacks;
    s.kCFTypeDictionaryValueCallBacks = kValueCallBacks;
  }
  ObjcSlots o;
  if (opts.objc) {
    o.objc_getClass = getClass;
    o.sel_registerName = registerName;
    o.objc_msgSend = reinterpret_cast<void (*)()>(fakeMsgSend);
  }
  return std::make_unique<Binding>(s, o, std::move(outcome));
}

std::vector<FakeEvent> FakeMac::posted() const {
  std::vector<FakeEvent> out;
  for (const auto& e : events)
    if (e.posted) out.push_back(e);
  return out;
}

Ref FakeMac::newObject(int kind, size_t index) {
  objects_.push_back({kind, index});
  Ref r = &objects_.back();
  allObjects_.insert(r);
  liveObjects_[r] = kind;
  return r;
}

bool FakeMac::release(Ref r) {
  if (liveObjects_.erase(r) == 0) {
    ++badReleases;
    return false;
  }
  return true;
}

const FakeMac::Object* FakeMac::object(Ref r) const {
  return allObjects_.count(r) ? static_cast<const Object*>(r) : nullptr;
}

}  // namespace remote::darwin
