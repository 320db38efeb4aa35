// A simulated Mac behind the binding's function table, for the darwin backend's tests: displays
// with modes, a screen image per capture, a pointer position, permission answers, and a record of
// every created, posted and released system object. One FakeMac is active at a time (the table's
// plain function pointers reach it through a static pointer); tests use it from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// --- Screen capture stream ---
// One frame the simulated stream sends: a pixel buffer (rows may be padded) and the attachments
// its sample buffer carries.
struct FakeFrame {
  size_t width = 0, height = 0, bytesPerRow = 0;
  uint32_t pixelFormat = 0x42475241;  // 'BGRA'
  std::vector<uint8_t> data;
  std::optional<int64_t> status = 0;  // SCStreamFrameInfoStatus; none: the key is missing
  bool attachments = true;            // false: no attachments array
  bool image = true;                  // false: no pixel buffer
  int32_t lockResult = 0;             // what CVPixelBufferLockBaseAddress answers
};

// What a stream was made with and what happened to it.
struct FakeStream {
  uint32_t filterDisplay = 0;  // displayID of the filter's display
  size_t width = 0, height = 0;
  uint32_t pixelFormat = 0;
  int64_t intervalValue = 0;
  int32_t intervalTimescale = 0;
  uint32_t intervalFlags = 0;
  int showsCursor = -1;  // -1: never set
  long queueDepth = 0;
  Id delegate = nullptr;
  Id output = nullptr;
  long outputType = -1;
  bool queueGiven = false;
  bool started = false;  // the start handler was answered without an error
  bool stopped = false;  // stopCapture was sent
  Id self = nullptr;
};
// --- end of the screen capture stream ---

// --- Pointer moves ---
// One Quartz event tap made through the table: how it was asked for and what happened to it.
struct FakeTap {
  uint32_t location = 0, placement = 0, options = 0;
  uint64_t mask = 0;
  bool enabled = true;
  int enables = 0;  // CGEventTapEnable(tap, true) calls
  bool invalidated = false;
  bool inCommonModes = false;  // its source was added to a run loop for kCFRunLoopCommonModes
  std::thread::id createdOn;   // the thread that made it
  std::thread::id servedOn;    // the thread whose run loop last called its callback
  int delivered = 0;           // events handed to its callback
};
// --- end of the pointer moves ---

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
    bool stream = false;         // the screen capture stream's slots (ScreenCaptureKit and friends)
    bool keyboardLayout = true;  // the keyboard layout's slots
    bool pointerTap = true;      // the event tap's and the run loop's slots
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
  int nilStringsSet = 0;  // setString:forType: with a nil string, which raises on a Mac
  int poolsCreated = 0;
  int poolsDrained = 0;
  std::vector<std::string> messages;  // selector names, in order

  // --- Screen capture stream. The system's queue is a thread of the fake's own: handlers and
  // frames run there, in the order the test asked for them. Settings below are read when a
  // message arrives; records may be read after settle(). ---
  std::set<std::string> missingClasses;  // objc_getClass answers nil for these names
  long contentError = 0;                 // getShareableContent answers with an NSError of this code
  long startError = 0;                   // startCapture answers with an NSError of this code
  bool holdContent = false;              // the content handler waits for answerHeld()
  bool holdStart = false;                // the start handler waits for answerHeld()
  bool addOutputFails = false;
  // Sends `frame` to the output of every started stream not yet stopped.
  void pushFrame(FakeFrame frame);
  // The system stops every started stream: the delegate gets an NSError of `code`.
  void stopBySystem(long code);
  // Answers the handlers held back by holdContent/holdStart, as the system would late.
  void answerHeld();
  // Blocks until `n` handlers are held back (the code under test waits for them).
  void waitHeld(size_t n);
  // Blocks until the fake's thread has run everything asked of it so far.
  void settle();
  // A sample buffer of `frame` for a direct call of the output method (benchmarks); valid while
  // `frame` lives and until the next call.
  Ref sampleBuffer(const FakeFrame& frame);
  std::vector<FakeStream> streams() const;
  // Objects the code under test owns now: +1 for each alloc, new, retain and dispatch queue
  // made, -1 for each release; and releases of objects it did not own.
  int owned() const;
  int overReleases() const;
  // Heap copies of blocks not yet released, and blocks that did not look like stack blocks.
  int blocksAlive() const;
  int badBlocks() const;
  std::vector<std::string> protocolsAdded() const;
  // On the fake's thread: frames handed to an output, pixel buffer locks (read-only ones) and
  // unlocks, attachment arrays asked to be created.
  int framesDelivered = 0;
  int locks = 0, readOnlyLocks = 0, unlocks = 0, attachmentCreates = 0;
  // Internal to the served functions.
  struct StreamState;
  std::unique_ptr<StreamState> streamState;
  // --- end of the screen capture stream ---

  // --- Pointer moves. Each run loop belongs to the thread that first asked for it and runs the
  // callbacks of the taps whose sources were added to it, on that thread, while CFRunLoopRun
  // lasts there: until CFRunLoopStop (a stop sent while the loop is not running is lost, as on
  // the Mac) or until it has no source left. A tap's events wait in the tap until then. ---
  bool tapRefused = false;  // CGEventTapCreate answers null, as for a process the system refuses
  // Called on the capturing thread as CGEventCreate reads the pointer's position.
  std::function<void()> onPointerRead;
  // Moves the pointer to `to` (global points) and posts a mouse event of `type` (5: moved) to
  // every tap.
  void moveMouse(CgPoint to, uint32_t type = 5);
  // Posts an event of `type` to every tap that is valid and enabled and has `type` in its mask.
  // 0xFFFFFFFE and 0xFFFFFFFF (the system disabled the tap) go to every valid tap and disable it.
  // Any thread.
  void postTapEvent(uint32_t type);
  // Blocks until every event waiting in a tap whose source is in a run loop has been handed to
  // its callback and no callback runs.
  void settleTaps();
  std::vector<FakeTap> taps() const;
  // What the code under test holds now: taps and run-loop sources not yet released, threads that
  // asked for their run loop and have not ended, run loops inside CFRunLoopRun.
  int tapsAlive() const;
  int runLoopSourcesAlive() const;
  int runLoopThreads() const;
  int runLoopsRunning() const;
  // Calls with objects the fake did not make, releases of released ones, and run loops that
  // would never return on a Mac: CFRunLoopRun entered with sources after a stop that was lost.
  int tapFaults() const;
  // While held, CFRunLoopRun waits before it starts running (any thread).
  void holdRunLoops(bool hold);
  // Blocks until CFRunLoopStop has been called `n` times in all.
  void waitRunLoopStops(int n);
  struct TapState;
  std::unique_ptr<TapState> tapState;
  // --- end of the pointer moves ---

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
