/*
 * Opens the macOS frameworks at run time and fills two tables of function pointers and data
 * addresses from them. Four frameworks and the functions marked required decide the outcome;
 * everything else may be absent and just leaves its slot null. Binding wraps this work, or a
 * ready-made pair of tables, in one callable and runs it once under a once_flag, so both kinds
 * behave alike to callers. The free functions at the end share a single process-wide Binding, and
 * load() has to succeed before its table is called through.
 */
#include "mac/binding.h"

#include <dlfcn.h>

#include <utility>
#include <vector>

#include "base/format.h"

namespace remote::darwin {
namespace {

// RTLD_NOW resolves a library's function references while it opens, so an unresolvable one fails
// in dlopen and not at a later call.
constexpr int kOpenFlags = RTLD_NOW | RTLD_GLOBAL;  // 10 on macOS

// Looks `name` up in `lib`; null when the loader reports an error or the address is null.
void* lookUp(void* lib, const char* name) {
  ::dlerror();
  // dlerror() reports the last failure and then clears it. Without the call before this line, an
  // old error would make a good lookup look failed.
  void* p = ::dlsym(lib, name);
  if (::dlerror() != nullptr) return nullptr;
  return p;
}

// Stores looked-up addresses in typed slots. A missing required name is noted and binding goes on,
// so one run collects all of them. It holds only a reference to the list, which must outlive it.
class Binder {
 public:
  explicit Binder(std::vector<std::string>& missing) : missing_(missing) {}

  template <class F>
  void required(F& slot, void* lib, const char* name) {
    if (void* p = lookUp(lib, name)) {
      // F is deduced from the slot, so the slot's declared signature is what callers use. Nothing
      // compares it with the real function, so the declaration has to match exactly.
      slot = reinterpret_cast<F>(p);
    } else {
      missing_.emplace_back(name);
    }
  }
  template <class F>
  void optional(F& slot, void* lib, const char* name) {
    // A failed lookup leaves the slot untouched, which means null in a freshly constructed table.
    if (void* p = lookUp(lib, name)) slot = reinterpret_cast<F>(p);
  }

 private:
  std::vector<std::string>& missing_;
};

}  // namespace

FrameworkPaths FrameworkPaths::system() {
  // The values are matched to the fields by position. All are strings, so a swapped pair would
  // still compile; keep the order of the FrameworkPaths declaration.
  return {"/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics",
          "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
          "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices",
          "/System/Library/Frameworks/AppKit.framework/AppKit",
          // --- optional: screen capture stream, keyboard layout ---
          "/System/Library/Frameworks/ScreenCaptureKit.framework/ScreenCaptureKit",
          "/System/Library/Frameworks/CoreMedia.framework/CoreMedia",
          "/System/Library/Frameworks/CoreVideo.framework/CoreVideo",
          "/System/Library/Frameworks/Carbon.framework/Carbon", "/usr/lib/libSystem.B.dylib"};
}

// There are two ways to fail. If one of the four main frameworks does not open, the function
// returns before touching either table. A missing required function is reported only at the end,
// when the other slots have already been filled.
base::Status doLoadCG(const FrameworkPaths& paths, CGSlots& s, ObjcSlots& objc) {
  const std::pair<const char*, const std::string*> frameworks[] = {
      {"CoreGraphics", &paths.coreGraphics},
      {"CoreFoundation", &paths.coreFoundation},
      {"ApplicationServices", &paths.applicationServices},
      {"AppKit", &paths.appKit},
  };
  void* libs[4] = {};
  for (int i = 0; i < 4; ++i) {
    // Handles are never closed, because the slots point into the loaded images.
    libs[i] = ::dlopen(frameworks[i].second->c_str(), kOpenFlags);
    if (libs[i] == nullptr) {
      // dlerror() may return null, and a string must not be built from a null pointer, hence the
      // fallback text.
      const char* why = ::dlerror();
      base::Error inner(why ? why : "unbekannter Fehler");
      return base::Error::wrap(base::format("%s: %w", frameworks[i].first, inner), inner);
    }
  }
  // The indexes follow the order of the frameworks array above; change both together.
  void* cg = libs[0];
  void* cf = libs[1];
  void* as = libs[2];
  void* appKit = libs[3];

  std::vector<std::string> missing;
  Binder b(missing);
// The one argument gives both the slot and the symbol string, so they cannot drift apart:
// REQUIRED(cg, CGEventPost) becomes b.required(s.CGEventPost, cg, "CGEventPost").
#define REQUIRED(lib, name) b.required(s.name, lib, #name)
#define OPTIONAL(lib, name) b.optional(s.name, lib, #name)
  REQUIRED(cg, CGMainDisplayID);
  REQUIRED(cg, CGGetActiveDisplayList);
  REQUIRED(cg, CGDisplayBounds);
  REQUIRED(cg, CGDisplayCopyDisplayMode);
  REQUIRED(cg, CGDisplayModeGetWidth);
  REQUIRED(cg, CGDisplayModeGetPixelWidth);
  REQUIRED(cg, CGDisplayModeRelease);
  OPTIONAL(cg, CGDisplayCreateImage);
  REQUIRED(cg, CGImageGetWidth);
  REQUIRED(cg, CGImageGetHeight);
  REQUIRED(cg, CGImageGetBytesPerRow);
  REQUIRED(cg, CGImageGetBitsPerPixel);
  REQUIRED(cg, CGImageGetBitmapInfo);
  REQUIRED(cg, CGImageGetDataProvider);
  REQUIRED(cg, CGDataProviderCopyData);
  REQUIRED(cg, CGImageRelease);
  OPTIONAL(cg, CGPreflightScreenCaptureAccess);
  OPTIONAL(cg, CGRequestScreenCaptureAccess);
  REQUIRED(cg, CGEventCreate);
  REQUIRED(cg, CGEventGetLocation);
  REQUIRED(cg, CGEventCreateMouseEvent);
  REQUIRED(cg, CGEventCreateKeyboardEvent);
  REQUIRED(cg, CGEventCreateScrollWheelEvent2);
  REQUIRED(cg, CGEventSetFlags);
  REQUIRED(cg, CGEventSetIntegerValueField);
  REQUIRED(cg, CGEventKeyboardSetUnicodeString);
  REQUIRED(cg, CGEventPost);
  REQUIRED(cf, CFDataGetBytePtr);
  REQUIRED(cf, CFDataGetLength);
  REQUIRED(cf, CFRelease);
  REQUIRED(cf, CFDictionaryCreate);
  REQUIRED(as, AXIsProcessTrusted);
  REQUIRED(as, AXIsProcessTrustedWithOptions);
#undef REQUIRED
#undef OPTIONAL
#define OPTIONAL_IN(lib, name) b.optional(s.name, lib, #name)

  // For data symbols the lookup yields the address of the variable, not its value, so a user of a
  // CFStringRef or CFBooleanRef constant must read through the pointer once. A missing one is not
  // added to the list of missing names.
  s.kAXTrustedCheckOptionPrompt = lookUp(as, "kAXTrustedCheckOptionPrompt");
  s.kCFBooleanTrue = lookUp(cf, "kCFBooleanTrue");
  s.kCFTypeDictionaryKeyCallBacks = lookUp(cf, "kCFTypeDictionaryKeyCallBacks");
  s.kCFTypeDictionaryValueCallBacks = lookUp(cf, "kCFTypeDictionaryValueCallBacks");

  // AppKit links the Objective-C run time, so its entry points are found through AppKit's handle.
  b.optional(objc.objc_getClass, appKit, "objc_getClass");
  // dlsym on a dlopen handle also searches the libraries that image depends on. The macros write
  // only to s, so the slots in objc are bound by direct calls.
  b.optional(objc.sel_registerName, appKit, "sel_registerName");
  b.optional(objc.objc_msgSend, appKit, "objc_msgSend");
  b.optional(objc.objc_msgSend_stret, appKit, "objc_msgSend_stret");
  b.optional(objc.objc_msgSend_fpret, appKit, "objc_msgSend_fpret");
  b.optional(objc.objc_allocateClassPair, appKit, "objc_allocateClassPair");
  b.optional(objc.class_addMethod, appKit, "class_addMethod");
  b.optional(objc.objc_registerClassPair, appKit, "objc_registerClassPair");

  // --- Screen capture stream: all optional, so a Mac before 12.3 binds as before. ---
  auto openOptional = [](const std::string& path) -> void* {
    // The optional path fields default to empty, so paths that name only the four main frameworks
    // skip all of these opens.
    return path.empty() ? nullptr : ::dlopen(path.c_str(), kOpenFlags);
  };
  if (void* sck = openOptional(paths.screenCaptureKit)) {
    s.SCStreamFrameInfoStatus = lookUp(sck, "SCStreamFrameInfoStatus");
  }
  if (void* cm = openOptional(paths.coreMedia)) {
    OPTIONAL_IN(cm, CMSampleBufferGetImageBuffer);
    OPTIONAL_IN(cm, CMSampleBufferGetSampleAttachmentsArray);
  }
  if (void* cv = openOptional(paths.coreVideo)) {
    OPTIONAL_IN(cv, CVPixelBufferLockBaseAddress);
    OPTIONAL_IN(cv, CVPixelBufferUnlockBaseAddress);
    OPTIONAL_IN(cv, CVPixelBufferGetBaseAddress);
    OPTIONAL_IN(cv, CVPixelBufferGetBytesPerRow);
    OPTIONAL_IN(cv, CVPixelBufferGetWidth);
    OPTIONAL_IN(cv, CVPixelBufferGetHeight);
    OPTIONAL_IN(cv, CVPixelBufferGetPixelFormatType);
  }
  // CoreFoundation is already open as a required framework, yet these names are bound as optional
  // so that lacking one cannot fail the whole binding.
  OPTIONAL_IN(cf, CFArrayGetCount);
  OPTIONAL_IN(cf, CFArrayGetValueAtIndex);
  OPTIONAL_IN(cf, CFDictionaryGetValue);
  OPTIONAL_IN(cf, CFNumberGetValue);
  b.optional(objc.objc_getProtocol, appKit, "objc_getProtocol");
  b.optional(objc.class_addProtocol, appKit, "class_addProtocol");
  // --- end of the screen capture stream ---

  // --- Pointer moves (optional: without them the stream capturer has no change signal) ---
  OPTIONAL_IN(cg, CGEventTapCreate);
  OPTIONAL_IN(cg, CGEventTapEnable);
  OPTIONAL_IN(cf, CFMachPortCreateRunLoopSource);
  OPTIONAL_IN(cf, CFMachPortInvalidate);
  OPTIONAL_IN(cf, CFRunLoopGetCurrent);
  OPTIONAL_IN(cf, CFRunLoopAddSource);
  OPTIONAL_IN(cf, CFRunLoopRemoveSource);
  OPTIONAL_IN(cf, CFRunLoopRun);
  OPTIONAL_IN(cf, CFRunLoopStop);
  // pointerTapComplete() tests this address together with the functions above, so a single missing
  // name turns off the whole group.
  s.kCFRunLoopCommonModes = lookUp(cf, "kCFRunLoopCommonModes");
  // --- end of the pointer moves ---

  // --- Keyboard layout for typed text (optional: typing falls back to Unicode strings) ---
  if (void* carbon = openOptional(paths.carbon)) {
    OPTIONAL_IN(carbon, TISCopyCurrentKeyboardLayoutInputSource);
    OPTIONAL_IN(carbon, TISGetInputSourceProperty);
    OPTIONAL_IN(carbon, LMGetKbdType);
    OPTIONAL_IN(carbon, UCKeyTranslate);
    s.kTISPropertyUnicodeKeyLayoutData = lookUp(carbon, "kTISPropertyUnicodeKeyLayoutData");
  }
  // --- end of the keyboard layout ---

  // libSystem: the stream's blocks and queue, the layout's main queue.
  if (void* sys = openOptional(paths.libSystem)) {
    OPTIONAL_IN(sys, dispatch_queue_create);
    OPTIONAL_IN(sys, dispatch_release);
    // dlsym takes the C name, and this leading underscore is part of it.
    s._NSConcreteStackBlock = lookUp(sys, "_NSConcreteStackBlock");
    OPTIONAL_IN(sys, pthread_main_np);
    OPTIONAL_IN(sys, dispatch_async_f);
    // The symbol is the queue object itself, so its address is already the queue and needs no
    // further read, unlike the CFStringRef symbols.
    s.dispatchMainQueue = lookUp(sys, "_dispatch_main_q");
  }
#undef OPTIONAL_IN

  // Names appear in the order of the REQUIRED lines: without CGEventPost and CFRelease the list
  // reads [CGEventPost CFRelease].
  if (!missing.empty()) return base::Error(base::format("Systemfunktionen fehlen: %v", missing));
  return {};
}

// Only stores the paths in the callable; no framework is opened until load().
Binding::Binding(FrameworkPaths paths)
    : bind_([paths = std::move(paths)](CGSlots& cg, ObjcSlots& objc) {
        return doLoadCG(paths, cg, objc);
      }) {}

// Captures copies, so the caller's tables need not outlive the constructor. They are handed out
// even when the given outcome is an error.
Binding::Binding(const CGSlots& cg, const ObjcSlots& objc, base::Status outcome)
    : bind_([cg, objc, outcome](CGSlots& outCg, ObjcSlots& outObjc) {
        outCg = cg;
        outObjc = objc;
        return outcome;
      }) {}

// A failure is stored like a success, so later calls return it again without another attempt. The
// returned reference is to a member and lives as long as the Binding.
const base::Status& Binding::load() {
  std::call_once(once_, [this] {
    ++runs_;
    outcome_ = bind_(cg_, objc_);
  });
  // Reading without a lock is sound here, because call_once makes the finished run's writes
  // visible to every caller it returns to.
  return outcome_;
}

Binding& systemBinding() {
  // Initialisation of a local static is thread-safe. The object is never deleted, so references to
  // it stay valid even while other statics are destroyed at exit.
  static Binding* b = new Binding(FrameworkPaths::system());
  return *b;
}

const base::Status& loadCG() {
  return systemBinding().load();
}

void platformInit() {
  (void)loadCG();
}

}  // namespace remote::darwin
