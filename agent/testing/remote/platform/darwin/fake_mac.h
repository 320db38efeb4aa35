// A simulated Mac behind the binding's function table, for the darwin backend's tests: displays
// with modes, a screen image per capture, a pointer position, permission answers, and a record of
// every created, posted and released system object. One FakeMac is active at a time (the table's
// plain function pointers reach it through a static pointer); tests use it from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mac/binding.h"

namespace remote::darwin {

struct FakeDisplay {
  uint32_t id = 0;
  CgRect bounds;
  size_t modeWidth = 0;       // points; 0 gives a mode that reports width 0
  size_t modePixelWidth = 0;  // pixels
  bool hasMode = true;        // CGDisplayCopyDisplayMode gives null when false
};

struct FakeImage {
  size_t width = 0, height = 0, bytesPerRow = 0, bitsPerPixel = 32;
  uint32_t bitmapInfo = 0;
  std::vector<uint8_t> data;
  bool nullData = false;  // CGDataProviderCopyData gives null
};

// One event created through the table, with what was set on it and whether it was posted.
struct FakeEvent {
  enum Kind { kMouse, kKey, kScroll, kLocation } kind = kMouse;
  uint32_t type = 0;
  CgPoint at;
  uint32_t button = 0;
  int64_t clickState = -1;  // field 1; -1 when never set
  uint64_t flags = 0;
  bool flagsSet = false;
  uint16_t key = 0;
  bool down = false;
  std::u16string unicode;
  uint32_t units = 0, wheelCount = 0;
  int32_t wheel[3] = {0, 0, 0};
  bool posted = false;
  uint32_t tap = 99;
};

class FakeMac {
 public:
  FakeMac();
  ~FakeMac();
  FakeMac(const FakeMac&) = delete;
  FakeMac& operator=(const FakeMac&) = delete;

  // A binding served by this fake; `outcome` is what load() reports. Optional slots can be left
  // out to simulate older systems.
  struct Options {
    bool createImage = true;
    bool screenCaptureChecks = true;
    bool dataSymbols = true;
    bool objc = true;
    bool keyboardLayout = true;  // the keyboard layout's slots
  };
  std::unique_ptr<Binding> binding(base::Status outcome = {}) {
    return binding(Options{}, outcome);
  }
  std::unique_ptr<Binding> binding(Options opts, base::Status outcome = {});

  // Simulated system state.
  std::vector<FakeDisplay> displays;
  uint32_t mainDisplay = 0;
  int32_t listError = 0;
  uint32_t listCountOverride = 0;  // when nonzero, CGGetActiveDisplayList claims this count
  std::optional<FakeImage> image;  // null image when empty
  std::optional<CgPoint> pointer;  // CGEventCreate gives null when empty
  bool screenAllowed = true;
  bool inputAllowed = true;
  bool dictionaryFails = false;
  bool failEventCreation = false;

  // Records.
  std::vector<uint32_t> imagesOfDisplay;  // display id of each CGDisplayCreateImage
  int screenRequests = 0;
  int axPrompts = 0;
  // Key and value objects of the last options dictionary, and whether it used the standard
  // callbacks.
  const void* dictKey = nullptr;
  const void* dictValue = nullptr;
  long dictCount = 0;
  bool dictCallbacksOk = false;
  std::vector<FakeEvent> events;  // every event created, in order (kLocation for CGEventCreate)
  std::vector<FakeEvent> posted() const;

  // System objects alive now (created and not yet released), and faults seen.
  int live() const { return static_cast<int>(liveObjects_.size()); }
  int badReleases = 0;

  // The Objective-C side: a pasteboard with an optional text, a change count, and the pools.
  std::optional<std::string> pasteboardText;
  bool pasteboardHasUtf8Pointer = true;  // "UTF8String" answers null when false
  long changeCount = 0;
  bool setStringFails = false;
  int poolsCreated = 0;
  int poolsDrained = 0;
  std::vector<std::string> messages;  // selector names, in order

  // The objects the data symbols hold.
  static const void* const kPromptKey;
  static const void* const kTrue;

  // --- Keyboard layout for typed text ---
  // The current layout. Each fake layout types only what the tests need. German: a s d f h g y
  // x c v b q w e r z t 1 2 8 9 o u i p l ä ö ü ß and space without modifiers, G A E Ü " with
  // Shift, @ € { } with Option; ^ (key 10), ´ (key 24) and ` (Shift+24) are dead keys, followed
  // by space they type themselves, ^ a gives â, ´ e é, ` a à. US: letters where the US keyboard
  // has them, 2 6 [ ] and space, with Shift G ^ @ { }, with Option ß, with Shift+Option €; dead
  // keys Option+u (¨: u gives ü) and Option+i (ˆ: a gives â). kNone: no layout source.
  enum class Layout { kNone, kGerman, kUs };
  Layout layout = Layout::kNone;
  // Whether work handed to the main queue runs at once; when false it waits for runMainQueue().
  bool mainQueueServed = true;
  void runMainQueue();
  int layoutSourceCopies = 0;  // TISCopyCurrentKeyboardLayoutInputSource calls
  static const void* const kLayoutDataKey;
  struct QueuedWork {
    void* context;
    void (*work)(void*);
  };
  std::vector<QueuedWork> mainQueue;
  // --- end of the keyboard layout ---

  // Internal to the served functions.
  static FakeMac* current;
  Ref newObject(int kind, size_t index = 0);
  bool release(Ref r);
  struct Object {
    int kind;
    size_t index;
  };
  const Object* object(Ref r) const;

 private:
  std::deque<Object> objects_;
  std::set<Ref> allObjects_;
  std::map<Ref, int> liveObjects_;
};

}  // namespace remote::darwin
