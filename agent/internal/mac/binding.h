// The run-time binding of the macOS system services. The program is not linked against the
// system frameworks: on first use the binding opens them by absolute path and looks every system
// function it calls up by name into one table of typed slots. This is the only place that calls
// dlsym; every other darwin file calls through the table. The table is filled once and only read
// afterwards, so any thread may call through it once load() has returned success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/error.h"

namespace remote::darwin {

// The platform's CGPoint, CGSize and CGRect: 64-bit floats, passed and returned by value.
struct CgPoint {
  double x = 0;
  double y = 0;
};
struct CgSize {
  double w = 0;
  double h = 0;
};
struct CgRect {
  CgPoint origin;
  CgSize size;
};

// Opaque system objects: CoreFoundation/CoreGraphics objects, Objective-C ids and selectors.
using Ref = const void*;
using Id = void*;
using Sel = void*;
// Objective-C's BOOL: a signed char on x86-64 Macs, C's bool on arm64. Either comes back in the
// lowest byte of the result register, so a signed char read tested for nonzero is right on both;
// a bool read assumes 0 or 1, which an x86-64 BOOL need not be.
using ObjcBool = signed char;

// CGEventTapCallBack: called on the thread whose run loop serves the tap with the proxy, the
// event's type (CGEventType), the event (borrowed) and the user info given at creation; returns
// the event to pass on (a listen-only tap's answer is ignored).
using EventTapCallback = Ref (*)(Ref proxy, uint32_t type, Ref event, void* userInfo);

// The four frameworks the binding opens, in this order.
struct FrameworkPaths {
  std::string coreGraphics;
  std::string coreFoundation;
  std::string applicationServices;
  std::string appKit;
  // --- Optional frameworks, opened after the four above; an empty path or one that does not
  // open leaves their slots null and is no binding error. ---
  std::string screenCaptureKit = {};  // the screen capture stream
  std::string coreMedia = {};
  std::string coreVideo = {};
  std::string carbon = {};     // the input sources and UCKeyTranslate
  std::string libSystem = {};  // blocks' classes, dispatch queues, the main queue
  // --- end of the optional frameworks ---
  // The system's own paths; the product always uses these.
  static FrameworkPaths system();
};

// The bound functions, in binding order. Required slots are filled whenever load() succeeded;
// optional ones (marked) may stay null and are tested first. Coordinates are global display
// points; counts and sizes are size_t; Apple's Boolean comes back as uint8_t (nonzero = true).
struct CGSlots {
  // CoreGraphics: displays and modes
  uint32_t (*CGMainDisplayID)() = nullptr;
  int32_t (*CGGetActiveDisplayList)(uint32_t maxCount, uint32_t* ids, uint32_t* count) = nullptr;
  CgRect (*CGDisplayBounds)(uint32_t display) = nullptr;
  Ref (*CGDisplayCopyDisplayMode)(uint32_t display) = nullptr;
  size_t (*CGDisplayModeGetWidth)(Ref mode) = nullptr;
  size_t (*CGDisplayModeGetPixelWidth)(Ref mode) = nullptr;
  void (*CGDisplayModeRelease)(Ref mode) = nullptr;
  // CoreGraphics: screen images
  Ref (*CGDisplayCreateImage)(uint32_t display) = nullptr;  // optional
  size_t (*CGImageGetWidth)(Ref image) = nullptr;
  size_t (*CGImageGetHeight)(Ref image) = nullptr;
  size_t (*CGImageGetBytesPerRow)(Ref image) = nullptr;
  size_t (*CGImageGetBitsPerPixel)(Ref image) = nullptr;
  uint32_t (*CGImageGetBitmapInfo)(Ref image) = nullptr;
  Ref (*CGImageGetDataProvider)(Ref image) = nullptr;
  Ref (*CGDataProviderCopyData)(Ref provider) = nullptr;
  void (*CGImageRelease)(Ref image) = nullptr;
  // CoreGraphics: screen-recording permission
  bool (*CGPreflightScreenCaptureAccess)() = nullptr;  // optional
  bool (*CGRequestScreenCaptureAccess)() = nullptr;    // optional
  // CoreGraphics: events (source always null)
  Ref (*CGEventCreate)(Ref source) = nullptr;
  CgPoint (*CGEventGetLocation)(Ref event) = nullptr;
  Ref (*CGEventCreateMouseEvent)(Ref source, uint32_t type, CgPoint at, uint32_t button) = nullptr;
  Ref (*CGEventCreateKeyboardEvent)(Ref source, uint16_t key, bool down) = nullptr;
  Ref (*CGEventCreateScrollWheelEvent2)(Ref source, uint32_t units, uint32_t wheelCount,
                                        int32_t wheel1, int32_t wheel2, int32_t wheel3) = nullptr;
  void (*CGEventSetFlags)(Ref event, uint64_t flags) = nullptr;
  void (*CGEventSetIntegerValueField)(Ref event, uint32_t field, int64_t value) = nullptr;
  void (*CGEventKeyboardSetUnicodeString)(Ref event, unsigned long length,
                                          const uint16_t* units) = nullptr;
  void (*CGEventPost)(uint32_t tap, Ref event) = nullptr;
  // CoreFoundation
  const uint8_t* (*CFDataGetBytePtr)(Ref data) = nullptr;
  long (*CFDataGetLength)(Ref data) = nullptr;
  void (*CFRelease)(Ref object) = nullptr;
  Ref (*CFDictionaryCreate)(Ref allocator, const void** keys, const void** values, long count,
                            const void* keyCallBacks, const void* valueCallBacks) = nullptr;
  // ApplicationServices
  uint8_t (*AXIsProcessTrusted)() = nullptr;
  uint8_t (*AXIsProcessTrustedWithOptions)(Ref options) = nullptr;

  // Addresses of data symbols; null when not found (no binding error).
  const void* kAXTrustedCheckOptionPrompt = nullptr;
  const void* kCFBooleanTrue = nullptr;
  const void* kCFTypeDictionaryKeyCallBacks = nullptr;
  const void* kCFTypeDictionaryValueCallBacks = nullptr;

  // --- Screen capture stream (ScreenCaptureKit with CoreMedia, CoreVideo, CoreFoundation's
  // containers, libSystem's blocks and dispatch). All optional: the stream is tried only when
  // every one of them is bound (streamComplete()). Pixel buffers and sample buffers are borrowed
  // from the stream's callback; CFArray/CFDictionary/CFNumber are CoreFoundation's. ---
  Ref (*CMSampleBufferGetImageBuffer)(Ref sampleBuffer) = nullptr;
  Ref (*CMSampleBufferGetSampleAttachmentsArray)(Ref sampleBuffer,
                                                 uint8_t createIfNecessary) = nullptr;
  int32_t (*CVPixelBufferLockBaseAddress)(Ref pixelBuffer, uint64_t lockFlags) = nullptr;
  int32_t (*CVPixelBufferUnlockBaseAddress)(Ref pixelBuffer, uint64_t unlockFlags) = nullptr;
  void* (*CVPixelBufferGetBaseAddress)(Ref pixelBuffer) = nullptr;
  size_t (*CVPixelBufferGetBytesPerRow)(Ref pixelBuffer) = nullptr;
  size_t (*CVPixelBufferGetWidth)(Ref pixelBuffer) = nullptr;
  size_t (*CVPixelBufferGetHeight)(Ref pixelBuffer) = nullptr;
  uint32_t (*CVPixelBufferGetPixelFormatType)(Ref pixelBuffer) = nullptr;
  long (*CFArrayGetCount)(Ref array) = nullptr;
  const void* (*CFArrayGetValueAtIndex)(Ref array, long index) = nullptr;
  const void* (*CFDictionaryGetValue)(Ref dictionary, const void* key) = nullptr;
  uint8_t (*CFNumberGetValue)(Ref number, long numberType, void* valuePtr) = nullptr;
  Ref (*dispatch_queue_create)(const char* label, Ref attr) = nullptr;
  void (*dispatch_release)(Ref object) = nullptr;
  // Data symbols: the address of the CFStringRef variable SCStreamFrameInfoStatus, and the class
  // object of blocks made on the stack (_NSConcreteStackBlock, itself the isa value).
  const void* SCStreamFrameInfoStatus = nullptr;
  const void* _NSConcreteStackBlock = nullptr;

  bool streamComplete() const {
    return CMSampleBufferGetImageBuffer && CMSampleBufferGetSampleAttachmentsArray &&
           CVPixelBufferLockBaseAddress && CVPixelBufferUnlockBaseAddress &&
           CVPixelBufferGetBaseAddress && CVPixelBufferGetBytesPerRow && CVPixelBufferGetWidth &&
           CVPixelBufferGetHeight && CVPixelBufferGetPixelFormatType && CFArrayGetCount &&
           CFArrayGetValueAtIndex && CFDictionaryGetValue && CFNumberGetValue &&
           dispatch_queue_create && dispatch_release && SCStreamFrameInfoStatus &&
           _NSConcreteStackBlock;
  }
  // --- end of the screen capture stream ---

  // --- Pointer moves: a listen-only Quartz event tap served by a CoreFoundation run loop on a
  // thread of the caller's. All optional: without every one of them (pointerTapComplete()) the
  // stream capturer offers no change signal. The tap and its source are owned (+1) by whoever
  // created them and released with CFRelease. ---
  // CFMachPortRef CGEventTapCreate(location, placement, options, event mask, callback, user info).
  Ref (*CGEventTapCreate)(uint32_t tap, uint32_t place, uint32_t options, uint64_t eventsOfInterest,
                          EventTapCallback callback, void* userInfo) = nullptr;
  void (*CGEventTapEnable)(Ref tap, bool enable) = nullptr;
  Ref (*CFMachPortCreateRunLoopSource)(Ref allocator, Ref port, long order) = nullptr;
  void (*CFMachPortInvalidate)(Ref port) = nullptr;
  Ref (*CFRunLoopGetCurrent)() = nullptr;
  void (*CFRunLoopAddSource)(Ref runLoop, Ref source, Ref mode) = nullptr;
  void (*CFRunLoopRemoveSource)(Ref runLoop, Ref source, Ref mode) = nullptr;
  void (*CFRunLoopRun)() = nullptr;
  void (*CFRunLoopStop)(Ref runLoop) = nullptr;
  // Data symbol: the address of the CFStringRef variable kCFRunLoopCommonModes.
  const void* kCFRunLoopCommonModes = nullptr;

  bool pointerTapComplete() const {
    return CGEventTapCreate && CGEventTapEnable && CFMachPortCreateRunLoopSource &&
           CFMachPortInvalidate && CFRunLoopGetCurrent && CFRunLoopAddSource &&
           CFRunLoopRemoveSource && CFRunLoopRun && CFRunLoopStop && kCFRunLoopCommonModes;
  }
  // --- end of the pointer moves ---

  // --- Keyboard layout for typed text: all optional (null when Carbon or libSystem did not
  // open or lacks them). The input-source calls must run on the main dispatch queue. ---
  Ref (*TISCopyCurrentKeyboardLayoutInputSource)() = nullptr;
  // The property is borrowed from the source: valid while the source is.
  Ref (*TISGetInputSourceProperty)(Ref source, Ref key) = nullptr;
  uint8_t (*LMGetKbdType)() = nullptr;
  // OSStatus (0 = success) UCKeyTranslate(layout data, virtual key code, key action, modifier
  // state (EventModifiers >> 8), keyboard type, options, dead-key state in and out, buffer size
  // in UTF-16 units, units written, buffer). Pure computation on the layout data: any thread.
  int32_t (*UCKeyTranslate)(const void* layout, uint16_t key, uint16_t action, uint32_t modifiers,
                            uint32_t keyboardType, uint32_t options, uint32_t* deadKeyState,
                            unsigned long maxLength, unsigned long* length,
                            uint16_t* chars) = nullptr;
  int (*pthread_main_np)() = nullptr;
  void (*dispatch_async_f)(void* queue, void* context, void (*work)(void* context)) = nullptr;
  // Address of the CFStringRef variable naming the layout's Unicode key data property.
  const void* kTISPropertyUnicodeKeyLayoutData = nullptr;
  // The main dispatch queue object itself (what dispatch_get_main_queue() returns).
  void* dispatchMainQueue = nullptr;
  // --- end of the keyboard layout's slots ---
};

// The Objective-C run time, looked up through the AppKit framework (which loads it). Not part of
// the binding's outcome: a slot that is missing stays null and its users degrade. objc_msgSend is
// stored untyped; every use casts it to the exact prototype of its message (msgSend below). The
// _stret and _fpret variants serve messages returning large structs or long double on x86-64;
// arm64 has neither, so there they stay null.
struct ObjcSlots {
  Id (*objc_getClass)(const char* name) = nullptr;
  Sel (*sel_registerName)(const char* name) = nullptr;
  void (*objc_msgSend)() = nullptr;
  void (*objc_msgSend_stret)() = nullptr;
  void (*objc_msgSend_fpret)() = nullptr;
  Id (*objc_allocateClassPair)(Id superclass, const char* name, size_t extraBytes) = nullptr;
  ObjcBool (*class_addMethod)(Id cls, Sel name, void (*imp)(), const char* types) = nullptr;
  void (*objc_registerClassPair)(Id cls) = nullptr;
  // --- Screen capture stream: protocol conformance of the run-time output class ---
  Id (*objc_getProtocol)(const char* name) = nullptr;
  ObjcBool (*class_addProtocol)(Id cls, Id protocol) = nullptr;
  // --- end of the screen capture stream ---

  bool complete() const { return objc_getClass && sel_registerName && objc_msgSend; }
};

// The Mac's two processor architectures and the one this code is built for.
enum class MacArch { kX86, kArm64 };
#if defined(__aarch64__) || defined(__arm64__)
inline constexpr MacArch kBuildArch = MacArch::kArm64;
#else
inline constexpr MacArch kBuildArch = MacArch::kX86;
#endif

// The objc_msgSend entry point a message must go through, by its result type.
enum class MsgSendEntry { kPlain, kStret, kFpret };

// Results the x86-64 calling convention returns through a hidden pointer.
template <class R>
constexpr bool returnedInMemory() {
  if constexpr (std::is_class_v<R>) return sizeof(R) > 16;
  return false;
}

// On x86-64 a struct of more than 16 bytes comes back through objc_msgSend_stret (its address
// travels as a hidden first argument) and a long double through objc_msgSend_fpret. arm64 has
// only objc_msgSend: a large result's address travels in x8, which the plain entry point leaves
// alone, and long double is a double there. Calling a variant that does not exist would jump to
// null.
template <class R>
constexpr MsgSendEntry msgSendEntry(MacArch arch) {
  if (arch == MacArch::kArm64) return MsgSendEntry::kPlain;
  if (returnedInMemory<R>()) return MsgSendEntry::kStret;
  if (std::is_same_v<R, long double>) return MsgSendEntry::kFpret;
  return MsgSendEntry::kPlain;
}

// Sends `sel` to `self` through objc_msgSend cast to R(Id, Sel, Args...). The caller names the
// exact result and argument types of the message; the entry point follows from R and the
// architecture (msgSendEntry).
template <class R, class... Args>
R msgSend(const ObjcSlots& objc, Id self, Sel sel, Args... args) {
  constexpr MsgSendEntry kEntry = msgSendEntry<R>(kBuildArch);
  if constexpr (kEntry == MsgSendEntry::kStret) {
    R out{};
    auto fn = reinterpret_cast<void (*)(R*, Id, Sel, Args...)>(objc.objc_msgSend_stret);
    fn(&out, self, sel, args...);
    return out;
  } else if constexpr (kEntry == MsgSendEntry::kFpret) {
    auto fn = reinterpret_cast<R (*)(Id, Sel, Args...)>(objc.objc_msgSend_fpret);
    return fn(self, sel, args...);
  } else {
    auto fn = reinterpret_cast<R (*)(Id, Sel, Args...)>(objc.objc_msgSend);
    return fn(self, sel, args...);
  }
}

// Fills `cg` and `objc` from the frameworks at `paths`: opens them in order (RTLD_NOW |
// RTLD_GLOBAL), binds the slots in order and stores the data symbols. Errors: "CoreGraphics: %w"
// (and likewise for the other three) for the first framework that cannot be opened, nothing bound;
// "Systemfunktionen fehlen: [a b ...]" listing the missing required functions in binding order.
// Frameworks stay open for the rest of the process.
[[nodiscard]] base::Status doLoadCG(const FrameworkPaths& paths, CGSlots& cg, ObjcSlots& objc);

// One binding with its run-once outcome. load() may be called from any thread at any time: the
// first call runs the binding, callers arriving meanwhile wait for it, and every call returns the
// same stored outcome. The slots are written only inside that one run.
class Binding {
 public:
  // Binds the frameworks at `paths` on first load().
  explicit Binding(FrameworkPaths paths);
  // A binding served by the caller (tests and fakes): load() reports `outcome`, the slots are
  // the given ones.
  Binding(const CGSlots& cg, const ObjcSlots& objc, base::Status outcome);
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  const base::Status& load();
  bool ok() { return load().has_value(); }
  // Valid for calls only after load() succeeded.
  const CGSlots& cg() const { return cg_; }
  const ObjcSlots& objc() const { return objc_; }
  // How many times the binding ran (0 or 1); for tests of the run-once guard.
  int runs() const { return runs_; }

 private:
  std::function<base::Status(CGSlots&, ObjcSlots&)> bind_;
  std::once_flag once_;
  CGSlots cg_;
  ObjcSlots objc_;
  base::Status outcome_;
  int runs_ = 0;
};

// The process-wide binding of the system frameworks, created on first use.
Binding& systemBinding();

// The outcome of the process-wide binding, running it on the first call.
const base::Status& loadCG();

// Runs the process-wide binding and ignores its outcome (the desk loop calls it at its start so
// that the frameworks load on its thread; every user checks loadCG itself).
void platformInit();

}  // namespace remote::darwin
