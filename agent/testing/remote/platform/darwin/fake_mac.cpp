/*
 * Plays the Mac's system libraries for tests: functions with the system's signatures act on the
 * FakeMac that `current` points to, and `binding()` puts them into the slot tables through which
 * the code under test calls. An option that is off leaves its group of slots unfilled, so a test
 * can play a system without it. Stream answers and frames run as tasks on one worker thread, while
 * tap callbacks run on the thread that calls `runLoopRun`. The two sides have separate locks, and
 * callbacks are made with these locks released because they call back in here. A test sets fields,
 * drives the fake, waits for it to settle and then reads its counters.
 */
#include "testing/remote/platform/darwin/fake_mac.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "base/utf8.h"

namespace remote::darwin {
namespace {

// Tags for the tokens that `newObject` hands out. `eventOf`, `inputSourceProperty` and
// `axTrustedWithOptions` compare the tag before they use a token.
enum Kind { kMode, kImage, kProvider, kData, kEvent, kDict, kLayoutSource };

// Needs a live FakeMac, since `current` is dereferenced unchecked. The stream's worker comes
// through here too, which is why the destructor joins it before clearing `current`.
FakeMac& mac() {
  return *FakeMac::current;
}

// --- Screen capture stream ---
const void* const kFrameStatusKey = "SCStreamFrameInfoStatus";
// Only the addresses of these two count. The first is handed out as `_NSConcreteStackBlock`, so a
// block built on the stack carries it as `isa`; `copy` requires it there and gives heap copies the
// second.
void* stackBlockClass[32];
void* mallocBlockClass[32];

// A block as the system's block runtime reads it.
struct BlockView {
  void* isa;
  int32_t flags;
  int32_t reserved;
  // Has to be cast to the handler's real signature before a call, and the block itself goes in as
  // the first argument.
  void (*invoke)();
  struct Descriptor {
    unsigned long reserved;
    // Size of the whole block with its captured variables, so it is larger than BlockView when
    // anything is captured.
    unsigned long size;
    void (*copy)(void*, const void*);
    void (*dispose)(const void*);
    const char* signature;
  } * descriptor;
};
// Bits of the block ABI. `copy` demands the last two of a block it is given, and sets the first on
// the heap copy to say that the memory has to be freed.
constexpr int32_t kNeedsFree = 1 << 24, kCopyDispose = 1 << 25, kSignature = 1 << 30;

// A sample buffer of one frame; its attachments array and the array's dictionary are addresses
// inside it.
struct FakeSample {
  // Borrowed: the frame has to outlive the sample.
  const FakeFrame* frame = nullptr;
  char array = 0;
  char dict = 0;
};
// Steps back from the member's address to the start of the sample, so `array` must be a handle
// that `sampleAttachments` returned.
const FakeSample* sampleOfArray(Ref array) {
  return reinterpret_cast<const FakeSample*>(static_cast<const char*>(array) -
                                             offsetof(FakeSample, array));
}

// An Objective-C object of the stream's world. `owned` counts the references the code under
// test holds.
struct FakeObjc {
  // Class name without the "class:" prefix of the interned name, such as "SCStream". `method`
  // looks up run-time classes by it.
  std::string cls;
  // Starts at 1 for `alloc` and `queueCreate`, and at 0 for objects passed to a handler or an
  // error argument, which the receiver does not own unless it retains them. An object at 0 stays
  // in the deque, so a late message to it still finds it.
  int owned = 0;
  long code = 0;               // NSError
  uint32_t displayId = 0;      // SCDisplay; SCContentFilter: its display's
  std::vector<Id> items = {};  // NSArray; SCShareableContent: its displays array first
  FakeStream config = {};      // SCStreamConfiguration's settings
  // Set once `initWithFilter:configuration:delegate:` succeeds. Until then the object does not
  // answer the output, start and stop messages.
  size_t stream = SIZE_MAX;    // SCStream: index into streams
};

}  // namespace

// The stream's world and the worker thread that answers for it. `post` takes `queueMu` while some
// callers hold `mu`, so nothing may take `mu` while holding `queueMu`; the worker drops `queueMu`
// before it runs a task for the same reason.
struct FakeMac::StreamState {
  std::mutex mu;  // every message and everything below but the task queue and the classes
  // A deque because the element addresses are the Ids the code under test holds, and `push_back`
  // leaves them in place. Nothing is erased before the fake ends.
  std::deque<FakeObjc> objects;
  // Lets `object` tell a stream object from a class name or another token by address, without
  // reading through a pointer of unknown type.
  std::set<const void*> objectIds;
  std::vector<FakeStream> streams;
  // Each entry owns one heap block, until `answerHeld` hands it to a task or the destructor
  // releases it.
  std::vector<std::pair<void*, bool>> held;  // block copies kept back; true: a content handler
  std::condition_variable_any heldCv;
  int overReleases = 0;
  // Up in `copy`, down in `release`; back at 0 once each copied handler has been disposed of.
  int blocksAlive = 0;
  int badBlocks = 0;
  // Storage behind `sampleBuffer`, so one such sample exists at a time.
  FakeSample directSample;

  std::mutex classMu;
  std::map<std::string, std::map<std::string, void (*)()>> classes;  // made at run time
  // Classes that `getClass` can find. A class in here accepts no more methods.
  std::set<std::string> registered;
  std::vector<std::string> protocols;

  std::mutex queueMu;
  std::condition_variable_any queueCv;
  std::deque<std::function<void()>> tasks;
  // True while a task runs with the queue unlocked. The task has already left `tasks` by then, so
  // an empty queue alone does not mean idle.
  bool busy = false;
  std::jthread worker;  // last: stops and joins first

  StreamState() {
    worker = std::jthread([this](std::stop_token st) {
      std::unique_lock l(queueMu);
      for (;;) {
        queueCv.wait(l, st, [&] { return !tasks.empty(); });
        // Tested before the queue is read: a stop ends the loop even with tasks waiting, and those
        // do not run. A test that needs their effects calls `settle` first.
        if (st.stop_requested()) return;
        auto task = std::move(tasks.front());
        tasks.pop_front();
        busy = true;
        // The task runs unlocked because it takes `mu` and calls handlers, and these may lead to
        // another `post`.
        l.unlock();
        task();
        l.lock();
        busy = false;
        // Wakes `settle`, which waits on the same condition variable for the queue to be empty and
        // the worker idle.
        queueCv.notify_all();
      }
    });
  }
  ~StreamState() {
    // The join comes before the loop over `held`, so no task is running when the blocks that got
    // no answer are disposed of.
    worker.request_stop();
    worker.join();
    for (auto& [copy, content] : held) release(copy);
  }

  // Tasks run in the order posted, one at a time. May be called with `mu` held.
  void post(std::function<void()> task) {
    std::lock_guard l(queueMu);
    tasks.push_back(std::move(task));
    queueCv.notify_all();
  }

  // Under `mu`. The caller chooses the starting `owned` count.
  Id newObject(FakeObjc o) {
    objects.push_back(std::move(o));
    objectIds.insert(&objects.back());
    return &objects.back();
  }
  // Null for anything that is not a stream object, class names included. Under `mu`.
  FakeObjc* object(Id id) { return objectIds.count(id) ? static_cast<FakeObjc*>(id) : nullptr; }

  // Block_copy of a stack block, as the runtime does it: the bytes to the heap, then the copy
  // helper. Under `mu`.
  void* copy(Id block) {
    auto* b = static_cast<BlockView*>(block);
    // Takes a stack block that has copy helpers and a signature. Anything else, null included,
    // counts in `badBlocks` and yields null, and the callers then drop the request without an
    // answer.
    if (!b || b->isa != stackBlockClass || !(b->flags & kCopyDispose) || !(b->flags & kSignature) ||
        !b->descriptor || b->descriptor->size < sizeof(BlockView) || !b->descriptor->signature) {
      ++badBlocks;
      return nullptr;
    }
    void* heap = std::malloc(b->descriptor->size);
    std::memmove(heap, b, b->descriptor->size);
    auto* h = static_cast<BlockView*>(heap);
    h->isa = mallocBlockClass;
    // The low 16 bits hold the reference count, which goes in steps of 2, so they are cleared and
    // set to 2 for one reference. A block with flags 0x42000000 (copy helpers and signature)
    // becomes 0x43000002.
    h->flags = (b->flags & ~0xffff) | kNeedsFree | 2;
    b->descriptor->copy(heap, b);
    ++blocksAlive;
    return heap;
  }
  // Block_release of the last reference. Not under `mu` (the dispose helper may free state whose
  // destructor sends messages).
  void release(void* heap) {
    auto* h = static_cast<BlockView*>(heap);
    // The helper destroys the captured variables, so it has to run before the memory goes. `mu` is
    // taken afterwards, for the counter alone.
    h->descriptor->dispose(heap);
    std::free(heap);
    std::lock_guard l(mu);
    --blocksAlive;
  }

  // Answers a content request on the worker thread, with either a content object or an error and
  // null for the other. Takes over `handler` and releases it after the call.
  void answerContent(void* handler) {
    Id content = nullptr, error = nullptr;
    {
      // Ends before the handler is called: the handler sends messages, `fakeMsgSend` locks `mu`
      // for each of them, and the mutex is not recursive.
      std::lock_guard l(mu);
      FakeMac& m = mac();
      if (m.contentError) {
        error = newObject({"NSError", 0, m.contentError});
      } else {
        FakeObjc list{"NSArray"};
        for (const auto& d : m.displays) list.items.push_back(newObject({"SCDisplay", 0, 0, d.id}));
        FakeObjc c{"SCShareableContent"};
        // The displays array has to be the first item, where the `displays` message looks for it.
        // With no displays set it is still there, just empty.
        c.items.push_back(newObject(std::move(list)));
        content = newObject(std::move(c));
      }
    }
    auto* h = static_cast<BlockView*>(handler);
    reinterpret_cast<void (*)(void*, Id, Id)>(h->invoke)(handler, content, error);
    release(handler);
  }
  // Answers a start request on the worker thread and releases `handler`. Without a `startError`
  // the stream is marked started, which `running` requires before it gets frames; with one it
  // stays unstarted and the handler gets the error.
  void answerStart(void* handler, size_t stream) {
    Id error = nullptr;
    {
      std::lock_guard l(mu);
      if (long code = mac().startError) {
        error = newObject({"NSError", 0, code});
      } else {
        streams[stream].started = true;
      }
    }
    auto* h = static_cast<BlockView*>(handler);
    reinterpret_cast<void (*)(void*, Id)>(h->invoke)(handler, error);
    release(handler);
  }

  // A method of the run-time class of `object`, or null.
  void (*method(Id object, const std::string& selector))() {
    std::string cls;
    {
      std::lock_guard l(mu);
      FakeObjc* o = this->object(object);
      if (!o) return nullptr;
      // Copied so that `mu` can be let go before `classMu` is taken; the two are not held together
      // here.
      cls = o->cls;
    }
    std::lock_guard l(classMu);
    auto c = classes.find(cls);
    if (c == classes.end()) return nullptr;
    auto it = c->second.find(selector);
    return it == c->second.end() ? nullptr : it->second;
  }
  // The streams that take frames: started and not stopped. Under `mu`.
  std::vector<FakeStream> running() const {
    // Returns copies, so the caller can let go of `mu` and call into the code under test while
    // `streams` grows.
    std::vector<FakeStream> out;
    for (const auto& s : streams)
      if (s.started && !s.stopped) out.push_back(s);
    return out;
  }
};

// --- Pointer moves ---
struct FakeMac::TapState {
  struct Loop;
  struct Source;
  struct Port {
    // The part of the port a test sees, through `taps`.
    FakeTap rec;
    EventTapCallback callback = nullptr;
    void* userInfo = nullptr;
    // At 0 the port stays in the deque, so a later use is still recognised and can be counted as a
    // fault.
    int refs = 1;
    // Event types waiting for the run loop: `postTapEvent` adds at the back, `runLoopRun` takes
    // from the front.
    std::deque<uint32_t> queue;
    // Set by `portSource` and kept after that, so a second request for the same port is a fault.
    Source* source = nullptr;
  };
  struct Source {
    Port* port = nullptr;
    int refs = 1;
    Loop* loop = nullptr;
  };
  struct Loop {
    std::thread::id thread;
    // The system may give an ended thread's id to a new thread, which must not inherit the old
    // loop. `current` skips loops with this set.
    bool threadEnded = false;
    std::vector<Source*> sources;
    bool running = false;
    bool stopped = false;
    bool stopLost = false;  // a stop came while it was not running
  };

  mutable std::mutex mu;  // everything below
  std::condition_variable_any cv;
  std::deque<Port> ports;
  std::deque<Source> sources;
  std::deque<Loop> loops;
  int busy = 0;  // callbacks running
  // While true, `runLoopRun` waits before it begins, so a test can let a stop arrive early.
  bool hold = false;
  // Counts stop calls on a known loop, whether or not it was running.
  int stops = 0;
  int running = 0;
  // Threads that have asked for their run loop and have not ended yet.
  int threads = 0;
  // Misuse noticed by the tap functions, such as an unknown handle, a release too many or a source
  // added twice.
  int faults = 0;

  // Compares addresses and does not read through `r`, so any handle may be passed. Entries whose
  // count reached 0 are found as well.
  template <class T>
  static T* find(std::deque<T>& all, Ref r) {
    for (auto& x : all)
      if (&x == r) return &x;
    return nullptr;
  }
  template <class T>
  static int alive(const std::deque<T>& all) {
    int n = 0;
    for (const auto& x : all) n += x.refs > 0;
    return n;
  }
  Port* port(Ref r) { return find(ports, r); }
  Source* source(Ref r) { return find(sources, r); }
  Loop* loop(Ref r) { return find(loops, r); }
  // The calling thread's run loop, made on first use. Under `mu`.
  Loop& current() {
    // A thread keeps one loop for its lifetime; the deque keeps its address good as other threads
    // add theirs.
    const auto me = std::this_thread::get_id();
    for (auto& l : loops)
      if (l.thread == me && !l.threadEnded) return l;
    loops.push_back(Loop{me, false, {}, false, false, false});
    return loops.back();
  }
  // Does nothing for a source in no loop. The wake-up matters because a running loop ends once its
  // last source is gone. Under `mu`.
  void detach(Source& s) {
    if (!s.loop) return;
    auto& list = s.loop->sources;
    list.erase(std::remove(list.begin(), list.end(), &s), list.end());
    s.loop = nullptr;
    cv.notify_all();
  }
  void threadEnded(std::thread::id id) {
    std::lock_guard l(mu);
    --threads;
    for (auto& loop : loops)
      if (loop.thread == id) loop.threadEnded = true;
  }
  // True when `r` was one of the tap objects (then released here).
  bool release(Ref r) {
    std::lock_guard l(mu);
    int* refs = nullptr;
    if (Port* p = port(r)) refs = &p->refs;
    if (Source* s = source(r)) refs = &s->refs;
    if (!refs) return false;
    // A release too many is recorded and the count stays at 0. The result is still true, so
    // `cfRelease` does not count the same mistake again as a bad release.
    if (*refs == 0) {
      ++faults;
    } else {
      --*refs;
    }
    return true;
  }
};
// --- end of the pointer moves ---

namespace {

bool classPresent(const std::string& name) {
  static const std::set<std::string> kSystem = {
      "NSString", "NSPasteboard",    "NSAutoreleasePool",
      "NSObject", "NSArray",         "SCShareableContent",
      "SCStream", "SCContentFilter", "SCStreamConfiguration"};
  FakeMac& m = mac();
  std::lock_guard l(m.streamState->classMu);
  // Goes before both lists, so a test can hide a system class as well as one made at run time. A
  // class that is allocated but not registered counts as absent.
  if (m.missingClasses.count(name)) return false;
  return kSystem.count(name) || m.streamState->registered.count(name);
}

// Only the addresses of these two are used: `dictionaryCreate` checks that it was given them.
const char kKeyCallBacks[1] = {0};
const char kValueCallBacks[1] = {0};

// Null for a token that is not an event. A released event still resolves, because `object`
// remembers released tokens.
FakeEvent* eventOf(Ref r) {
  const FakeMac::Object* o = mac().object(r);
  return o && o->kind == kEvent ? &mac().events[o->index] : nullptr;
}

// The fake has one image, so every image handle reads the same one and the argument is ignored.
const FakeImage& imageOf(Ref) {
  return *mac().image;
}

// The token carries the event's index, so the event has to be stored before the token is made.
// With `failEventCreation` nothing is stored.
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
  // The error leaves `ids` and `count` untouched.
  if (mac().listError) return mac().listError;
  uint32_t n = 0;
  for (const auto& d : mac().displays) {
    // Fills at most `max` ids. An override changes the reported count but not the ids: with two
    // displays and an override of 5, two ids are written and 5 is reported.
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
// Null for an unknown display and for one without a mode. The token holds the display's position,
// so the second display gives index 1, and the list must not be reordered while the mode is in
// use.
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
// Notes the request even when there is no image to give, so a test can see which displays were
// asked for.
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
// The provider is borrowed from the image, so it gets no counted token; releasing it would show up
// as a bad release.
Ref imageDataProvider(Ref i) {
  static const int kProvider = 0;
  return &kProvider;
}
// A copy, unlike the provider: the caller has to release it.
Ref providerCopyData(Ref) {
  return mac().image->nullData ? nullptr : mac().newObject(kData);
}
void imageRelease(Ref i) {
  mac().release(i);
}
bool preflight() {
  return mac().screenAllowed;
}
// Counts the request and refuses it. Access changes when the test sets `screenAllowed`.
bool requestAccess() {
  ++mac().screenRequests;
  return false;
}
Ref eventCreate(Ref source) {
  // The hook runs before the pointer is read, so it can move or clear the pointer and the event
  // made here shows that.
  if (mac().onPointerRead) mac().onPointerRead();
  if (source != nullptr || !mac().pointer) return nullptr;
  FakeEvent e;
  e.kind = FakeEvent::kLocation;
  e.at = *mac().pointer;
  return addEvent(e);
}
CgPoint eventLocation(Ref ev) {
  return eventOf(ev)->at;
}
// The source has to be null; with one given no event is made. The keyboard and scroll functions
// follow the same rule.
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
// All three wheel values are kept whatever `count` says, so a test can see values beyond the
// count.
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
  // Tells flags set to 0 on purpose from flags that were not set at all.
  eventOf(ev)->flagsSet = true;
}
void setIntegerField(Ref ev, uint32_t field, int64_t v) {
  // Field 1 is the click state of a mouse event. Other fields are ignored.
  if (field == 1) eventOf(ev)->clickState = v;
}
void setUnicode(Ref ev, unsigned long n, const uint16_t* units) {
  eventOf(ev)->unicode.assign(units, units + n);
}
// Marks the stored event and adds nothing, so `posted` lists events in the order they were made,
// not posted.
void eventPost(uint32_t tap, Ref ev) {
  FakeEvent* e = eventOf(ev);
  e->posted = true;
  e->tap = tap;
}

// --- Keyboard layout ---
// The layouts' Unicode key data: its bytes name the layout, and the fake UCKeyTranslate reads
// the name (from a copy, as the product passes one).
struct LayoutData {
  // The address of such an object serves as the CFData handle, which `dataBytes` and `dataLength`
  // recognise.
  const char* bytes;
};
const LayoutData kGermanData{"fake-uchr:German"};
const LayoutData kUsData{"fake-uchr:US"};
// `keyTranslate` refuses any other type, so the code under test has to pass on what `keyboardType`
// returned.
constexpr uint8_t kFakeKeyboardType = 43;
int fakeMainQueue;

struct KeyOut {
  char32_t cp = 0;         // typed character, 0 for none
  uint32_t deadState = 0;  // dead key: the state it enters
};
using KeyTable = std::map<std::pair<uint16_t, uint32_t>, KeyOut>;                // (key, modifiers)
using DeadTable = std::map<std::tuple<uint32_t, uint16_t, uint32_t>, char32_t>;  // (state, ...)

// Modifier bits in the form UCKeyTranslate takes, which is the event's modifier word shifted right
// by 8: shift is 0x0200 there and 0x02 here.
constexpr uint32_t kShift = 0x02, kOption = 0x08;

// Puts each (key, character) of `keys` into `table` with `modifiers`.
void put(KeyTable& table, uint32_t modifiers,
         std::initializer_list<std::pair<uint16_t, char32_t>> keys) {
  for (auto [key, cp] : keys) table[{key, modifiers}] = {cp};
}

// Part of a German layout by key code and modifiers; a pair that is not listed types nothing. Keys
// 6 and 16 give y and z here and the reverse in `usKeys`, which shows whether the code asked the
// layout or assumed one.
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
    // Dead keys type nothing and enter a state, which `germanDead` then looks up together with the
    // next key.
    k[{10, 0}] = {0, 1};       // ^
    k[{24, 0}] = {0, 2};       // ´
    k[{24, kShift}] = {0, 3};  // `
    return k;
  }();
  return kTable;
}
// Keyed by state, key and modifiers. In state 1, key 0 gives â, and the space key, 49, gives the
// bare accent.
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
    // Needs both modifiers, 0x02 | 0x08 = 0x0A; key 19 with shift alone is @.
    put(k, kShift | kOption, {{19, U'€'}});
    // State numbers belong to their layout: 1 is the circumflex in both tables, while 4 exists
    // just here.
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

// The caller has to release the result. The token's index is the layout's number, which
// `inputSourceProperty` turns into the key data.
Ref copyLayoutSource() {
  ++mac().layoutSourceCopies;
  if (mac().layout == FakeMac::Layout::kNone) return nullptr;
  return mac().newObject(kLayoutSource, static_cast<size_t>(mac().layout));
}
Ref inputSourceProperty(Ref source, Ref key) {
  const FakeMac::Object* o = mac().object(source);
  if (!o || o->kind != kLayoutSource || key != FakeMac::kLayoutDataKey) return nullptr;
  // Borrowed static data, so there is nothing to release. Keys are compared by address, not by
  // text.
  return o->index == static_cast<size_t>(FakeMac::Layout::kGerman) ? &kGermanData : &kUsData;
}
uint8_t keyboardType() {
  return kFakeKeyboardType;
}
// Translates one key press and returns 0 even when nothing is typed; `length` tells the two apart.
// On the German layout key 24 writes no character and sets the state to 2; key 14 in that state
// then writes é, U+00E9, with length 1 and the state back at 0.
int32_t keyTranslate(const void* layout, uint16_t key, uint16_t action, uint32_t modifiers,
                     uint32_t type, uint32_t options, uint32_t* deadState, unsigned long max,
                     unsigned long* length, uint16_t* chars) {
  constexpr int32_t kParamErr = -50;
  *length = 0;
  const char* name = static_cast<const char*>(layout);
  const bool german = std::strcmp(name, kGermanData.bytes) == 0;
  // Room for two units is demanded because a character above U+FFFF takes two.
  if ((!german && std::strcmp(name, kUsData.bytes) != 0) || action != 0 ||
      type != kFakeKeyboardType || options != 0 || max < 2) {
    return kParamErr;
  }
  char32_t cp = 0;
  // A pending state is used up by the next key whatever it is. When the pair is not in the table,
  // nothing is typed.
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
    // Splits the character into a surrogate pair. U+1F600 less 0x10000 is 0xF600: its upper bits
    // 0x3D give 0xD83D, its low ten bits 0x200 give 0xDE00.
    chars[0] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
    chars[1] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    *length = 2;
  } else {
    chars[0] = static_cast<uint16_t>(cp);
    *length = 1;
  }
  return 0;
}
// Tells every caller that it is not on the main thread, the test's own thread included.
int mainThread() {
  return 0;
}
void dispatchAsync(void* queue, void* context, void (*work)(void*)) {
  if (queue != &fakeMainQueue) return;
  // A served queue runs the work at once on the calling thread. Otherwise it waits for
  // `runMainQueue`, and other queues are ignored.
  if (mac().mainQueueServed) {
    work(context);
  } else {
    mac().mainQueue.push_back({context, work});
  }
}

// --- CoreFoundation ---
const uint8_t* dataBytes(Ref r) {
  // The two layouts are known by their address; any other handle is taken for the image's data.
  if (r == &kGermanData || r == &kUsData) {
    return reinterpret_cast<const uint8_t*>(static_cast<const LayoutData*>(r)->bytes);
  }
  return mac().image->data.data();
}
long dataLength(Ref r) {
  if (r == &kGermanData || r == &kUsData) {
    // Counts the terminating zero, so a copy of this many bytes is still a string that
    // `keyTranslate` can compare.
    return static_cast<long>(std::strlen(static_cast<const LayoutData*>(r)->bytes) + 1);
  }
  return static_cast<long>(mac().image->data.size());
}
void cfRelease(Ref r) {
  // Tap objects come first: they are not in the FakeMac's own table, where releasing them would
  // count as bad.
  if (mac().tapState->release(r)) return;
  mac().release(r);
}
Ref dictionaryCreate(Ref alloc, const void** keys, const void** values, long count,
                     const void* keyCb, const void* valueCb) {
  FakeMac& m = mac();
  // Keeps the first pair of the latest call for the test to check, also when the call is then made
  // to fail.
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
  // Counts a prompt when the options are a dictionary made here; null options just ask for the
  // state.
  if (o && o->kind == kDict) ++mac().axPrompts;
  return mac().inputAllowed ? 1 : 0;
}

// --- Objective-C run time ---
// Classes and selectors are interned names; objects are tokens of this fake.
// Interned names; selectors are registered from the stream's thread too.
void* intern(const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> names;
  std::lock_guard l(mu);
  // Equal names give the same address, and nodes of a set do not move, so the pointer can serve as
  // a class or selector. Prefixes such as "class:" keep a class apart from a selector of the same
  // name.
  return const_cast<std::string*>(&*names.insert(name).first);
}
bool classPresent(const std::string& name);
Id getClass(const char* name) {
  if (!classPresent(name)) return nullptr;
  return intern(std::string("class:") + name);
}
Sel registerName(const char* name) {
  return intern(name);
}
const std::string& nameOf(void* p) {
  return *static_cast<const std::string*>(p);
}

struct FakeString {
  std::string text;
};
std::deque<FakeString>& strings() {
  // A deque that is not emptied while the process runs, so string handles and the pointers
  // `UTF8String` gives stay good.
  static std::deque<FakeString> s;
  return s;
}
int pasteboardToken;
int poolToken;

std::optional<intptr_t> streamMessage(FakeMac& m, Id self, const std::string& s, intptr_t a,
                                      intptr_t b, intptr_t c, intptr_t d, const int64_t* time);

// Stands in for objc_msgSend. Every message sent here has at most four arguments that travel in
// integer registers and a result that fits in a register, so one integer-register prototype
// serves them all on x86-64, the way the real trampoline serves any prototype. The one larger
// argument, a CMTime (24 bytes), travels on the stack there, where the 7th to 9th integer
// parameters are read; arm64 passes it by address instead, in the first argument register.
intptr_t fakeMsgSend(Id self, Sel sel, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t s0,
                     intptr_t s1, intptr_t s2) {
  FakeMac& m = mac();
  const std::string& s = nameOf(sel);
  // Held for the whole message, so nothing below may call a handler directly; answers are posted
  // to the worker instead.
  std::lock_guard lock(m.streamState->mu);
  m.messages.push_back(s);
#if defined(__aarch64__)
  (void)s0, (void)s1, (void)s2;
  // Meaningful for the CMTime message alone. With other selectors `a` may not be an address, so
  // this must not be read there.
  const auto* time = reinterpret_cast<const int64_t*>(a);
#else
  const int64_t stacked[3] = {s0, s1, s2};
  const int64_t* time = stacked;
#endif
  // Has to come first: the checks below may read `self` as an interned name, which a stream object
  // is not. An empty result means the message is not the stream's.
  if (auto r = streamMessage(m, self, s, a, b, c, d, time)) return *r;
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
      // Other types read as absent, even when text is set.
      if (reinterpret_cast<FakeString*>(a)->text != "public.utf8-plain-text") return 0;
      return m.pasteboardText ? str(*m.pasteboardText) : 0;
    }
    if (s == "clearContents") {
      m.pasteboardText.reset();
      // Clearing and setting each raise the count, so a write that does both takes it from 7 to 9.
      ++m.changeCount;
      return m.changeCount;
    }
    if (s == "setString:forType:") {
      // The system raises an exception on a nil string; here it is a recorded fault.
      if (a == 0) {
        ++m.nilStringsSet;
        return 0;
      }
      // A refused write leaves the text and the count as they were, so after a `clearContents` the
      // pasteboard stays empty.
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
  // An unknown message answers 0, as a message to nil does, but its name is in `messages` all the
  // same.
  return 0;
}

// Answers messages to stream objects first, then the class messages `alloc` and the content
// request. Runs under `mu`, which the caller holds. A known object gets an answer for every
// selector, 0 if nothing matches; the empty result is left for other receivers.
std::optional<intptr_t> streamMessage(FakeMac& m, Id self, const std::string& s, intptr_t a,
                                      intptr_t b, intptr_t c, intptr_t d, const int64_t* time) {
  FakeMac::StreamState& st = *m.streamState;
  if (FakeObjc* o = st.object(self)) {
    if (s == "retain") {
      ++o->owned;
      return reinterpret_cast<intptr_t>(self);
    }
    if (s == "release") {
      // The count stops at 0, so an extra release cannot cancel out a leak in `owned`.
      if (o->owned == 0) {
        ++st.overReleases;
      } else {
        --o->owned;
      }
      return 0;
    }
    if (s == "init") return reinterpret_cast<intptr_t>(self);
    if (s == "code") return o->code;
    if (s == "displays") return o->items.empty() ? 0 : reinterpret_cast<intptr_t>(o->items[0]);
    if (s == "count") return static_cast<intptr_t>(o->items.size());
    // An index out of range throws.
    if (s == "objectAtIndex:") return reinterpret_cast<intptr_t>(o->items.at(size_t(a)));
    if (s == "displayID") return o->displayId;
    if (s == "initWithDisplay:excludingWindows:") {
      FakeObjc* display = st.object(reinterpret_cast<Id>(a));
      FakeObjc* windows = st.object(reinterpret_cast<Id>(b));
      // Wants a display and an empty list of excluded windows; anything else gives nil, as a
      // failed init does.
      if (!display || !windows || display->cls != "SCDisplay" || !windows->items.empty()) return 0;
      o->displayId = display->displayId;
      return reinterpret_cast<intptr_t>(self);
    }
    // The setters have no result, so they run on to the plain 0 at the end of the object's branch.
    if (s == "setWidth:") o->config.width = size_t(a);
    if (s == "setHeight:") o->config.height = size_t(a);
    if (s == "setPixelFormat:") o->config.pixelFormat = uint32_t(a);
    if (s == "setMinimumFrameInterval:") {
      o->config.intervalValue = time[0];
      // The second word packs two 32-bit fields, the timescale low and the flags high. A timescale
      // of 30 with flags 1 reads as 0x10000001E, which splits into 30 and 1.
      o->config.intervalTimescale = int32_t(uint64_t(time[1]) & 0xffffffffu);
      o->config.intervalFlags = uint32_t(uint64_t(time[1]) >> 32);
    }
    if (s == "setShowsCursor:") o->config.showsCursor = static_cast<signed char>(a);
    if (s == "setQueueDepth:") o->config.queueDepth = long(a);
    if (s == "initWithFilter:configuration:delegate:") {
      FakeObjc* filter = st.object(reinterpret_cast<Id>(a));
      FakeObjc* config = st.object(reinterpret_cast<Id>(b));
      if (!filter || !config) return 0;
      // The settings are copied here, so changing the configuration object afterwards does not
      // change the stream.
      FakeStream rec = config->config;
      rec.filterDisplay = filter->displayId;
      rec.delegate = reinterpret_cast<Id>(c);
      rec.self = self;
      // An index and not a pointer, because `streams` is a vector and may move when the next
      // stream is added.
      o->stream = st.streams.size();
      st.streams.push_back(rec);
      return reinterpret_cast<intptr_t>(self);
    }
    if (o->stream != SIZE_MAX) {
      FakeStream& rec = st.streams[o->stream];
      if (s == "addStreamOutput:type:sampleHandlerQueue:error:") {
        if (m.addOutputFails) {
          *reinterpret_cast<Id*>(d) = st.newObject({"NSError", 0, -3802});
          return 0;
        }
        rec.output = reinterpret_cast<Id>(a);
        rec.outputType = long(b);
        // Noted, not enforced: an output without a queue is still accepted.
        rec.queueGiven = st.object(reinterpret_cast<Id>(c)) != nullptr;
        return 1;
      }
      if (s == "startCaptureWithCompletionHandler:") {
        void* handler = st.copy(reinterpret_cast<Id>(a));
        if (!handler) return 0;
        if (m.holdStart) {
          st.held.push_back({handler, false});
          st.heldCv.notify_all();
        } else {
          // The answer comes later on the worker, by which time `rec` may have moved, so the task
          // takes the index.
          const size_t index = o->stream;
          st.post([&st, handler, index] { st.answerStart(handler, index); });
        }
        return 0;
      }
      if (s == "stopCaptureWithCompletionHandler:") {
        // Takes effect at once and is not undone: a start answered later sets `started`, but
        // `running` still leaves the stream out.
        rec.stopped = true;
        if (a) ++st.badBlocks;  // no handler is expected
        return 0;
      }
    }
    return 0;
  }
  if (s == "alloc") {
    const std::string& cls = nameOf(self);
    // Drops the six characters of "class:", so "class:SCStream" becomes "SCStream". The caller
    // owns one reference.
    return reinterpret_cast<intptr_t>(st.newObject({cls.substr(6), 1}));
  }
  if (s == "getShareableContentWithCompletionHandler:" &&
      nameOf(self) == "class:SCShareableContent") {
    void* handler = st.copy(reinterpret_cast<Id>(a));
    if (!handler) return 0;
    if (m.holdContent) {
      // Kept back until `answerHeld`; the notice is for a test in `waitHeld`.
      st.held.push_back({handler, true});
      st.heldCv.notify_all();
    } else {
      st.post([&st, handler] { st.answerContent(handler); });
    }
    return 0;
  }
  return std::nullopt;
}

Id allocateClassPair(Id, const char* name, size_t) {
  FakeMac::StreamState& st = *mac().streamState;
  std::lock_guard l(st.classMu);
  // A name can be taken once per fake; the second attempt gives null.
  if (st.classes.count(name)) return nullptr;
  st.classes[name];
  return intern(std::string("class:") + name);
}
ObjcBool addMethod(Id cls, Sel sel, void (*imp)(), const char*) {
  FakeMac::StreamState& st = *mac().streamState;
  std::lock_guard l(st.classMu);
  auto it = st.classes.find(nameOf(cls).substr(6));
  // Stricter than the real run time, which lets methods be added after registration. A selector
  // added twice is refused and the first implementation stays.
  if (it == st.classes.end() || st.registered.count(it->first)) return 0;
  return it->second.emplace(nameOf(sel), imp).second ? 1 : 0;
}
void registerClassPair(Id cls) {
  FakeMac::StreamState& st = *mac().streamState;
  std::lock_guard l(st.classMu);
  // From here on `getClass` finds the class and `addMethod` refuses it.
  st.registered.insert(nameOf(cls).substr(6));
}
Id getProtocol(const char* name) {
  return intern(std::string("protocol:") + name);
}
ObjcBool addProtocol(Id, Id protocol) {
  FakeMac::StreamState& st = *mac().streamState;
  std::lock_guard l(st.classMu);
  // Drops the nine characters of "protocol:".
  st.protocols.push_back(nameOf(protocol).substr(9));
  return 1;
}

// CoreMedia, CoreVideo and CoreFoundation's containers over FakeSample and FakeFrame; called on
// the fake's thread (or the benchmark's).
Ref sampleImageBuffer(Ref sample) {
  const FakeFrame* f = static_cast<const FakeSample*>(sample)->frame;
  // The frame itself serves as the pixel buffer handle, which `frameOf` turns back.
  return f->image ? f : nullptr;
}
Ref sampleAttachments(Ref sample, uint8_t create) {
  // Counts calls that ask for missing attachments to be created. Nothing is created: a frame
  // without them still gives null.
  mac().attachmentCreates += create != 0;
  const auto* s = static_cast<const FakeSample*>(sample);
  return s->frame->attachments ? &s->array : nullptr;
}
const FakeFrame& frameOf(Ref pixels) {
  return *static_cast<const FakeFrame*>(pixels);
}
int32_t lockPixels(Ref pixels, uint64_t flags) {
  // A failed lock is not counted, so `locks` and `unlocks` match when the code unlocks just what
  // it locked.
  if (frameOf(pixels).lockResult != 0) return frameOf(pixels).lockResult;
  ++mac().locks;
  // Flag 1 is the read-only lock.
  mac().readOnlyLocks += flags == 1;
  return 0;
}
int32_t unlockPixels(Ref, uint64_t) {
  ++mac().unlocks;
  return 0;
}
void* pixelBase(Ref pixels) {
  return const_cast<uint8_t*>(frameOf(pixels).data.data());
}
size_t pixelBytesPerRow(Ref pixels) {
  return frameOf(pixels).bytesPerRow;
}
size_t pixelWidth(Ref pixels) {
  return frameOf(pixels).width;
}
size_t pixelHeight(Ref pixels) {
  return frameOf(pixels).height;
}
uint32_t pixelFormat(Ref pixels) {
  return frameOf(pixels).pixelFormat;
}
long arrayCount(Ref) {
  return 1;
}
const void* arrayValue(Ref array, long index) {
  return index == 0 ? &sampleOfArray(array)->dict : nullptr;
}
const void* dictionaryValue(Ref dict, const void* key) {
  const auto* s = reinterpret_cast<const FakeSample*>(static_cast<const char*>(dict) -
                                                      offsetof(FakeSample, dict));
  if (key != kFrameStatusKey || !s->frame->status) return nullptr;
  // The address of the status stands for the number, and `numberValue` copies the value from
  // there.
  return &*s->frame->status;
}
uint8_t numberValue(Ref number, long type, void* out) {
  if (type != 4) return 0;  // kCFNumberSInt64Type
  std::memcpy(out, number, sizeof(int64_t));
  return 1;
}
Ref queueCreate(const char*, Ref attr) {
  FakeMac::StreamState& st = *mac().streamState;
  std::lock_guard l(st.mu);
  // A null attribute means a serial queue, and anything else is refused. The queue is a stream
  // object with one reference, so a leaked queue shows in `owned`.
  return attr ? nullptr : st.newObject({"dispatch_queue", 1});
}
void dispatchRelease(Ref queue) {
  FakeMac::StreamState& st = *mac().streamState;
  std::lock_guard l(st.mu);
  FakeObjc* o = st.object(const_cast<void*>(queue));
  if (!o || o->owned == 0) {
    ++st.overReleases;
  } else {
    --o->owned;
  }
}
// --- end of the screen capture stream ---

// --- Pointer moves ---
const char kCommonModes[] = "kCFRunLoopCommonModes";
// The slot takes the address of this variable, as the system exports a variable that holds the
// string. `runLoopAddSource` compares the string's address.
const void* const kCommonModesVariable = kCommonModes;
int tapEventToken;

// Counts the threads that asked for their run loop until they end.
struct ThreadMark {
  FakeMac::TapState* state = nullptr;
  // Runs when the thread ends, so the TapState has to outlive each thread that asked for its run
  // loop.
  ~ThreadMark() {
    if (state) state->threadEnded(std::this_thread::get_id());
  }
};
thread_local ThreadMark threadMark;

Ref tapCreate(uint32_t location, uint32_t place, uint32_t options, uint64_t mask,
              EventTapCallback callback, void* userInfo) {
  FakeMac::TapState& t = *mac().tapState;
  std::lock_guard l(t.mu);
  if (mac().tapRefused) return nullptr;
  // The port starts with one reference, owned by the caller, and no source; events wait in its
  // queue until a run loop serves it.
  FakeMac::TapState::Port p;
  p.rec.location = location;
  p.rec.placement = place;
  p.rec.options = options;
  p.rec.mask = mask;
  p.rec.createdOn = std::this_thread::get_id();
  p.callback = callback;
  p.userInfo = userInfo;
  t.ports.push_back(std::move(p));
  return &t.ports.back();
}
void tapEnable(Ref port, bool enable) {
  FakeMac::TapState& t = *mac().tapState;
  std::lock_guard l(t.mu);
  auto* p = t.port(port);
  if (!p || p->refs == 0) {
    ++t.faults;
    return;
  }
  p->rec.enabled = enable;
  // Counts the times it was turned on, so a test can tell a tap that was enabled again from one
  // left alone.
  p->rec.enables += enable;
}
Ref portSource(Ref allocator, Ref port, long order) {
  FakeMac::TapState& t = *mac().tapState;
  std::lock_guard l(t.mu);
  auto* p = t.port(port);
  // Accepts the default allocator, order 0 and one source per port. The source starts with a
  // reference of its own, apart from the port's.
  if (!p || allocator || order != 0 || p->source) {
    ++t.faults;
    return nullptr;
  }
  t.sources.push_back(FakeMac::TapState::Source{p, 1, nullptr});
  p->source = &t.sources.back();
  return p->source;
}
void portInvalidate(Ref port) {
  FakeMac::TapState& t = *mac().tapState;
  std::lock_guard l(t.mu);
  auto* p = t.port(port);
  if (!p) {
    ++t.faults;
    return;
  }
  // As on the Mac, the port's source goes with it from every run loop.
  p->rec.invalidated = true;
  // Waiting events are dropped with the port. Detaching its source then wakes the loop, which ends
  // if that was its last one.
  p->queue.clear();
  if (p->source) t.detach(*p->source);
}
Ref runLoopCurrent() {
  FakeMac::TapState& t = *mac().tapState;
  std::lock_guard l(t.mu);
  // Marks the thread on its first call, so it is counted once however often it asks.
  if (!threadMark.state) {
    threadMark.state = &t;
    ++t.threads;
  }
  return &t.current();
}
void runLoopAddSource(Ref loop, Ref source, Ref mode) {
  FakeMac::TapState& t = *mac().tapState;
  std::lock_guard l(t.mu);
  auto* lp = t.loop(loop);
  auto* s = t.source(source);
  // A source can be in one loop at a time; adding it again is a fault.
  if (!lp || !s || s->loop) {
    ++t.faults;
    return;
  }
  s->loop = lp;
  lp->sources.push_back(s);
  s->port->rec.inCommonModes = mode == kCommonModes;
  t.cv.notify_all();
}
void runLoopRemoveSource(Ref loop, Ref source, Ref) {
  FakeMac::TapState& t = *mac().tapState;
  std::lock_guard l(t.mu);
  auto* s = t.source(source);
  // Removing a source that is in no loop is allowed, since `portInvalidate` may have detached it
  // already. Removing it from a loop other than its own is a fault.
  if (!s || (s->loop && s->loop != loop)) {
    ++t.faults;
    return;
  }
  t.detach(*s);
}
// Serves the calling thread's sources until the loop is stopped or has none left, so without a
// source it returns at once.
void runLoopRun() {
  FakeMac::TapState& t = *mac().tapState;
  std::unique_lock l(t.mu);
  t.cv.wait(l, [&] { return !t.hold; });
  FakeMac::TapState::Loop& loop = t.current();
  // A stop sent before the run began is lost: with a source left, the Mac's loop would run on.
  if (std::exchange(loop.stopLost, false) && !loop.sources.empty()) {
    // Returns with a fault noted where the real loop would go on, so the test fails instead of
    // hanging.
    ++t.faults;
    return;
  }
  loop.running = true;
  loop.stopped = false;
  ++t.running;
  for (;;) {
    // Looked at before each event: a stop lets the current callback finish and leaves later events
    // in their queues.
    if (loop.stopped || loop.sources.empty()) break;
    FakeMac::TapState::Port* ready = nullptr;
    for (auto* s : loop.sources)
      if (!s->port->queue.empty()) ready = s->port;
    if (!ready) {
      // Woken by a posted event, a stop, or a source added or detached. The conditions are tested
      // anew after each wake.
      t.cv.wait(l);
      continue;
    }
    const uint32_t type = ready->queue.front();
    ready->queue.pop_front();
    ready->rec.servedOn = std::this_thread::get_id();
    ++t.busy;
    // The callback runs unlocked because it may call the tap functions, which take `mu`. `busy`
    // keeps `settleTaps` waiting meanwhile.
    l.unlock();
    ready->callback(&t, type, &tapEventToken, ready->userInfo);
    l.lock();
    --t.busy;
    ++ready->rec.delivered;
    t.cv.notify_all();
  }
  loop.running = false;
  --t.running;
  t.cv.notify_all();
}
void runLoopStop(Ref loop) {
  FakeMac::TapState& t = *mac().tapState;
  std::lock_guard l(t.mu);
  auto* lp = t.loop(loop);
  if (!lp) {
    ++t.faults;
    return;
  }
  if (lp->running) {
    lp->stopped = true;
  } else {
    // Remembered for `runLoopRun`, which decides whether the early stop mattered.
    lp->stopLost = true;
  }
  ++t.stops;
  t.cv.notify_all();
}
// --- end of the pointer moves ---

}  // namespace

FakeMac* FakeMac::current = nullptr;
// These hold arbitrary strings whose addresses are the identity. The slots get the address of the
// variable, as with the system's own exported constants.
const void* const FakeMac::kPromptKey = "AXTrustedCheckOptionPrompt";
const void* const FakeMac::kTrue = "kCFBooleanTrue";
const void* const FakeMac::kLayoutDataKey = "TISPropertyUnicodeKeyLayoutData";

FakeMac::FakeMac()
    : streamState(std::make_unique<StreamState>()), tapState(std::make_unique<TapState>()) {
  current = this;
}
FakeMac::~FakeMac() {
  // Queued work owns what it was handed; it runs rather than leak.
  runMainQueue();
  streamState.reset();  // joins the stream's thread, which reaches this fake through `current`
  // Another FakeMac may have become current since, and it must stay so.
  if (current == this) current = nullptr;
}

void FakeMac::runMainQueue() {
  // Taken out before running, so work that queues more work does not disturb the loop; the new
  // items wait for the next call.
  auto queued = std::move(mainQueue);
  mainQueue.clear();
  for (const QueuedWork& q : queued) q.work(q.context);
}

// Fills the tables from the options and hands them to a new Binding with `outcome`. The functions
// find the fake through `current`, not through the binding, so this fake has to be the current one
// while the binding is used.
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
    // Stored without its signature; a caller has to cast it back to a prototype before calling.
    o.objc_msgSend = reinterpret_cast<void (*)()>(fakeMsgSend);
  }
  // --- screen capture stream ---
  if (opts.stream) {
    s.CMSampleBufferGetImageBuffer = sampleImageBuffer;
    s.CMSampleBufferGetSampleAttachmentsArray = sampleAttachments;
    s.CVPixelBufferLockBaseAddress = lockPixels;
    s.CVPixelBufferUnlockBaseAddress = unlockPixels;
    s.CVPixelBufferGetBaseAddress = pixelBase;
    s.CVPixelBufferGetBytesPerRow = pixelBytesPerRow;
    s.CVPixelBufferGetWidth = pixelWidth;
    s.CVPixelBufferGetHeight = pixelHeight;
    s.CVPixelBufferGetPixelFormatType = pixelFormat;
    s.CFArrayGetCount = arrayCount;
    s.CFArrayGetValueAtIndex = arrayValue;
    s.CFDictionaryGetValue = dictionaryValue;
    s.CFNumberGetValue = numberValue;
    s.dispatch_queue_create = queueCreate;
    s.dispatch_release = dispatchRelease;
    s.SCStreamFrameInfoStatus = &kFrameStatusKey;  // the variable holding the CFStringRef
    s._NSConcreteStackBlock = stackBlockClass;
    // Making classes needs both options: with `stream` alone the sample and pixel functions are
    // there, but no class can be made.
    if (opts.objc) {
      o.objc_allocateClassPair = allocateClassPair;
      o.class_addMethod = addMethod;
      o.objc_registerClassPair = registerClassPair;
      o.objc_getProtocol = getProtocol;
      o.class_addProtocol = addProtocol;
    }
  }
  // --- end of the screen capture stream ---
  if (opts.pointerTap) {
    s.CGEventTapCreate = tapCreate;
    s.CGEventTapEnable = tapEnable;
    s.CFMachPortCreateRunLoopSource = portSource;
    s.CFMachPortInvalidate = portInvalidate;
    s.CFRunLoopGetCurrent = runLoopCurrent;
    s.CFRunLoopAddSource = runLoopAddSource;
    s.CFRunLoopRemoveSource = runLoopRemoveSource;
    s.CFRunLoopRun = runLoopRun;
    s.CFRunLoopStop = runLoopStop;
    s.kCFRunLoopCommonModes = &kCommonModesVariable;
  }
  return std::make_unique<Binding>(s, o, std::move(outcome));
}

// --- Screen capture stream ---
void FakeMac::pushFrame(FakeFrame frame) {
  StreamState& st = *streamState;
  // The task owns the frame. The receivers are chosen when it runs, so a frame pushed right after
  // a start still reaches the stream if the start's answer was queued first.
  st.post([this, &st, frame = std::move(frame)] {
    std::vector<FakeStream> targets;
    {
      std::lock_guard l(st.mu);
      targets = st.running();
    }
    for (const auto& t : targets) {
      auto imp = st.method(t.output, "stream:didOutputSampleBuffer:ofType:");
      // A stream with no output, or whose output's class lacks the method, is skipped and not
      // counted as delivered.
      if (!imp) continue;
      // Lives for the callback alone; a receiver that needs the pixels later has to copy them.
      FakeSample sample{&frame};
      reinterpret_cast<void (*)(Id, Sel, Id, Ref, long)>(imp)(
          t.output, registerName("stream:didOutputSampleBuffer:ofType:"), t.self, &sample, 0);
      ++framesDelivered;
    }
  });
}

// Plays the system ending every running stream with an error, in turn with the queued frames and
// answers.
void FakeMac::stopBySystem(long code) {
  StreamState& st = *streamState;
  st.post([&st, code] {
    std::vector<FakeStream> targets;
    Id error;
    {
      std::lock_guard l(st.mu);
      // Gathered before `started` is cleared, since `running` would find none afterwards.
      targets = st.running();
      for (auto& s : st.streams) s.started = false;
      error = st.newObject({"NSError", 0, code});
    }
    for (const auto& t : targets) {
      auto imp = st.method(t.delegate, "stream:didStopWithError:");
      if (imp) {
        reinterpret_cast<void (*)(Id, Sel, Id, Id)>(imp)(
            t.delegate, registerName("stream:didStopWithError:"), t.self, error);
      }
    }
  });
}

void FakeMac::answerHeld() {
  StreamState& st = *streamState;
  std::lock_guard l(st.mu);
  // Posted in the order the requests came. Each task takes over its block.
  for (auto [handler, content] : st.held) {
    if (content) {
      st.post([&st, handler] { st.answerContent(handler); });
    } else {
      // The held start belongs to the last stream made.
      const size_t index = st.streams.size() - 1;
      st.post([&st, handler, index] { st.answerStart(handler, index); });
    }
  }
  // The blocks belong to the tasks now; left here, the destructor would release them a second
  // time.
  st.held.clear();
}

// Waits for the requests held at present, so a test can be sure one has arrived before it acts.
void FakeMac::waitHeld(size_t n) {
  StreamState& st = *streamState;
  std::unique_lock l(st.mu);
  st.heldCv.wait(l, [&] { return st.held.size() >= n; });
}

void FakeMac::settle() {
  StreamState& st = *streamState;
  std::unique_lock l(st.queueMu);
  // Both conditions are needed, as a running task has left the queue. Held requests are not tasks
  // and are not waited for. Must not be called from a task, which would wait for itself.
  st.queueCv.wait(l, [&] { return st.tasks.empty() && !st.busy; });
}

// Borrows the frame, and the next call overwrites the sample.
Ref FakeMac::sampleBuffer(const FakeFrame& frame) {
  streamState->directSample = FakeSample{&frame};
  return &streamState->directSample;
}

std::vector<FakeStream> FakeMac::streams() const {
  std::lock_guard l(streamState->mu);
  return streamState->streams;
}

int FakeMac::owned() const {
  std::lock_guard l(streamState->mu);
  int n = 0;
  // Sums over all objects ever made, queues included; 0 means that every reference was given back.
  for (const auto& o : streamState->objects) n += o.owned;
  return n;
}

int FakeMac::overReleases() const {
  std::lock_guard l(streamState->mu);
  return streamState->overReleases;
}

int FakeMac::blocksAlive() const {
  std::lock_guard l(streamState->mu);
  return streamState->blocksAlive;
}

int FakeMac::badBlocks() const {
  std::lock_guard l(streamState->mu);
  return streamState->badBlocks;
}

std::vector<std::string> FakeMac::protocolsAdded() const {
  std::lock_guard l(streamState->classMu);
  return streamState->protocols;
}
// --- end of the screen capture stream ---

// --- Pointer moves ---
void FakeMac::moveMouse(CgPoint to, uint32_t type) {
  // Set before the event goes out, so a callback that reads the pointer finds the new place.
  pointer = to;
  postTapEvent(type);
}

// Queues the event for the ports that should get it; the callbacks come later, on the run loop's
// thread.
void FakeMac::postTapEvent(uint32_t type) {
  TapState& t = *tapState;
  std::lock_guard l(t.mu);
  // The two highest values are the notices that a tap was disabled, by timeout or by user input.
  const bool disabling = type >= 0xFFFFFFFEu;
  for (auto& p : t.ports) {
    if (p.refs == 0 || p.rec.invalidated) continue;
    if (disabling) {
      // The tap is off from here until the code enables it again. The notice is queued whatever
      // the mask says.
      p.rec.enabled = false;
      p.queue.push_back(type);
    } else if (p.rec.enabled && type < 64 && (p.rec.mask >> type) & 1) {
      // Reached when the tap is on and its mask has the type's bit: mask 0x20 lets type 5 through.
      // The test for types below 64 keeps the shift within the mask's width.
      p.queue.push_back(type);
    }
  }
  t.cv.notify_all();
}

void FakeMac::settleTaps() {
  TapState& t = *tapState;
  std::unique_lock l(t.mu);
  // Waits until no callback runs and no port in a loop has events left. Ports without a loop are
  // passed over, as nobody would empty their queues.
  t.cv.wait(l, [&] {
    if (t.busy > 0) return false;
    for (const auto& p : t.ports)
      if (p.source && p.source->loop && !p.queue.empty()) return false;
    return true;
  });
}

std::vector<FakeTap> FakeMac::taps() const {
  std::lock_guard l(tapState->mu);
  std::vector<FakeTap> out;
  for (const auto& p : tapState->ports) out.push_back(p.rec);
  return out;
}

int FakeMac::tapsAlive() const {
  std::lock_guard l(tapState->mu);
  return TapState::alive(tapState->ports);
}

int FakeMac::runLoopSourcesAlive() const {
  std::lock_guard l(tapState->mu);
  return TapState::alive(tapState->sources);
}

int FakeMac::runLoopThreads() const {
  std::lock_guard l(tapState->mu);
  return tapState->threads;
}

int FakeMac::runLoopsRunning() const {
  std::lock_guard l(tapState->mu);
  return tapState->running;
}

int FakeMac::tapFaults() const {
  std::lock_guard l(tapState->mu);
  return tapState->faults;
}

// Affects runs that have not begun; a loop already running goes on.
void FakeMac::holdRunLoops(bool hold) {
  std::lock_guard l(tapState->mu);
  tapState->hold = hold;
  tapState->cv.notify_all();
}

void FakeMac::waitRunLoopStops(int n) {
  std::unique_lock l(tapState->mu);
  // Compares with the total since the fake was made, not since this call.
  tapState->cv.wait(l, [&] { return tapState->stops >= n; });
}
// --- end of the pointer moves ---

std::vector<FakeEvent> FakeMac::posted() const {
  std::vector<FakeEvent> out;
  for (const auto& e : events)
    if (e.posted) out.push_back(e);
  return out;
}

Ref FakeMac::newObject(int kind, size_t index) {
  // The address of the entry is the handle. `allObjects_` remembers it for good, while
  // `liveObjects_` drops it on release.
  objects_.push_back({kind, index});
  Ref r = &objects_.back();
  allObjects_.insert(r);
  liveObjects_[r] = kind;
  return r;
}

bool FakeMac::release(Ref r) {
  // A second release, or one of an unknown handle, finds nothing to erase and is counted.
  if (liveObjects_.erase(r) == 0) {
    ++badReleases;
    return false;
  }
  return true;
}

// Also answers for released tokens, so it does not show whether one is still alive.
const FakeMac::Object* FakeMac::object(Ref r) const {
  return allObjects_.count(r) ? static_cast<const Object*>(r) : nullptr;
}

}  // namespace remote::darwin
