#include "testing/remote/platform/darwin/fake_mac.h"

#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace remote::darwin {
namespace {

enum Kind { kMode, kImage, kProvider, kData, kEvent, kDict, kLayoutSource };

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

// --- Keyboard layout ---
// The layouts' Unicode key data: its bytes name the layout, and the fake UCKeyTranslate reads
// the name (from a copy, as the product passes one).
struct LayoutData {
  const char* bytes;
};
const LayoutData kGermanData{"fake-uchr:German"};
const LayoutData kUsData{"fake-uchr:US"};
constexpr uint8_t kFakeKeyboardType = 43;
int fakeMainQueue;

struct KeyOut {
  char32_t cp = 0;         // typed character, 0 for none
  uint32_t deadState = 0;  // dead key: the state it enters
};
using KeyTable = std::map<std::pair<uint16_t, uint32_t>, KeyOut>;                // (key, modifiers)
using DeadTable = std::map<std::tuple<uint32_t, uint16_t, uint32_t>, char32_t>;  // (state, ...)

constexpr uint32_t kShift = 0x02, kOption = 0x08;

// Puts each (key, character) of `keys` into `table` with `modifiers`.
void put(KeyTable& table, uint32_t modifiers,
         std::initializer_list<std::pair<uint16_t, char32_t>> keys) {
  for (auto [key, cp] : keys) table[{key, modifiers}] = {cp};
}

const KeyTable& germanKeys() {
  static const KeyTable kTable = [] {
    KeyTable k;
    put(k, 0, {{0, U'a'},  {1, U's'},  {2, U'd'},  {3, U'f'},   {4, U'h'},  {5, U'g'},  {6, U'y'},
               {7, U'x'},  {8, U'c'},  {9, U'v'},  {11, U'b'},  {12, U'q'}, {13, U'w'}, {14, U'e'},
               {15, U'r'}, {16, U'z'}, {17, U't'}, {18, U'1'},  {19, U'2'}, {28, U'8'}, {25, U'9'},
               {31, U'o'}, {32, U'u'}, {34, U'i'}, {35, U'p'},  {37, U'l'}, {39, U'ä'}, {41, U'ö'},
               {33, U'ü'}, {27, U'ß'}, {49, U' '}, {36, U'\r'}, {122, 0x10}});
    put(k, kShift, {{5, U'G'}, {0, U'A'}, {14, U'E'}, {33, U'Ü'}, {19, U'"'}});
    put(k, kOption, {{37, U'@'}, {14, U'€'}, {28, U'{'}, {25, U'}'}});
    k[{10, 0}] = {0, 1};       // ^
    k[{24, 0}] = {0, 2};       // ´
    k[{24, kShift}] = {0, 3};  // `
    return k;
  }();
  return kTable;
}
const DeadTable& germanDead() {
  static const DeadTable kTable = {{{1, 0, 0}, U'â'},  {{1, 49, 0}, U'^'}, {{2, 14, 0}, U'é'},
                                   {{2, 49, 0}, U'´'}, {{3, 0, 0}, U'à'},  {{3, 49, 0}, U'`'}};
  return kTable;
}
const KeyTable& usKeys() {
  static const KeyTable kTable = [] {
    KeyTable k;
    put(k, 0, {{0, U'a'},  {1, U's'},  {2, U'd'},  {3, U'f'},  {4, U'h'},  {5, U'g'},  {6, U'z'},
               {7, U'x'},  {8, U'c'},  {9, U'v'},  {11, U'b'}, {12, U'q'}, {13, U'w'}, {14, U'e'},
               {15, U'r'}, {16, U'y'}, {17, U't'}, {19, U'2'}, {22, U'6'}, {31, U'o'}, {32, U'u'},
               {34, U'i'}, {35, U'p'}, {37, U'l'}, {33, U'['}, {30, U']'}, {49, U' '}});
    put(k, kShift, {{5, U'G'}, {22, U'^'}, {19, U'@'}, {33, U'{'}, {30, U'}'}});
    put(k, kOption, {{1, U'ß'}});
    put(k, kShift | kOption, {{19, U'€'}});
    k[{32, kOption}] = {0, 4};  // ¨
    k[{34, kOption}] = {0, 1};  // ˆ
    return k;
  }();
  return kTable;
}
const DeadTable& usDead() {
  static const DeadTable kTable = {
      {{4, 32, 0}, U'ü'}, {{4, 49, 0}, U'¨'}, {{1, 0, 0}, U'â'}, {{1, 49, 0}, U'ˆ'}};
  return kTable;
}

Ref copyLayoutSource() {
  ++mac().layoutSourceCopies;
  if (mac().layout == FakeMac::Layout::kNone) return nullptr;
  return mac().newObject(kLayoutSource, static_cast<size_t>(mac().layout));
}
Ref inputSourceProperty(Ref source, Ref key) {
  const FakeMac::Object* o = mac().object(source);
  if (!o || o->kind != kLayoutSource || key != FakeMac::kLayoutDataKey) return nullptr;
  return o->index == static_cast<size_t>(FakeMac::Layout::kGerman) ? &kGermanData : &kUsData;
}
uint8_t keyboardType() {
  return kFakeKeyboardType;
}
int32_t keyTranslate(const void* layout, uint16_t key, uint16_t action, uint32_t modifiers,
                     uint32_t type, uint32_t options, uint32_t* deadState, unsigned long max,
                     unsigned long* length, uint16_t* chars) {
  constexpr int32_t kParamErr = -50;
  *length = 0;
  const char* name = static_cast<const char*>(layout);
  const bool german = std::strcmp(name, kGermanData.bytes) == 0;
  if ((!german && std::strcmp(name, kUsData.bytes) != 0) || action != 0 ||
      type != kFakeKeyboardType || options != 0 || max < 2) {
    return kParamErr;
  }
  char32_t cp = 0;
  if (*deadState != 0) {
    const DeadTable& dead = german ? germanDead() : usDead();
    auto it = dead.find({*deadState, key, modifiers});
    *deadState = 0;
    if (it != dead.end()) cp = it->second;
  } else {
    const KeyTable& keys = german ? germanKeys() : usKeys();
    auto it = keys.find({key, modifiers});
    if (it == keys.end()) return 0;
    *deadState = it->second.deadState;
    cp = it->second.cp;
  }
  if (cp == 0) return 0;
  if (cp > 0xFFFF) {
    chars[0] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
    chars[1] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    *length = 2;
  } else {
    chars[0] = static_cast<uint16_t>(cp);
    *length = 1;
  }
  return 0;
}
int mainThread() {
  return 0;
}
void dispatchAsync(void* queue, void* context, void (*work)(void*)) {
  if (queue != &fakeMainQueue) return;
  if (mac().mainQueueServed) {
    work(context);
  } else {
    mac().mainQueue.push_back({context, work});
  }
}

// --- CoreFoundation ---
const uint8_t* dataBytes(Ref r) {
  if (r == &kGermanData || r == &kUsData) {
    return reinterpret_cast<const uint8_t*>(static_cast<const LayoutData*>(r)->bytes);
  }
  return mac().image->data.data();
}
long dataLength(Ref r) {
  if (r == &kGermanData || r == &kUsData) {
    return static_cast<long>(std::strlen(static_cast<const LayoutData*>(r)->bytes) + 1);
  }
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
    return str(reinterpret_cast<const char*>(a));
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
const void* const FakeMac::kLayoutDataKey = "TISPropertyUnicodeKeyLayoutData";

FakeMac::FakeMac() {
  current = this;
}
FakeMac::~FakeMac() {
  // Queued work owns what it was handed; it runs rather than leak.
  runMainQueue();
  if (current == this) current = nullptr;
}

void FakeMac::runMainQueue() {
  auto queued = std::move(mainQueue);
  mainQueue.clear();
  for (const QueuedWork& q : queued) q.work(q.context);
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
  if (opts.keyboardLayout) {
    s.TISCopyCurrentKeyboardLayoutInputSource = copyLayoutSource;
    s.TISGetInputSourceProperty = inputSourceProperty;
    s.LMGetKbdType = keyboardType;
    s.UCKeyTranslate = keyTranslate;
    s.pthread_main_np = mainThread;
    s.dispatch_async_f = dispatchAsync;
    s.kTISPropertyUnicodeKeyLayoutData = &kLayoutDataKey;
    s.dispatchMainQueue = &fakeMainQueue;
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
