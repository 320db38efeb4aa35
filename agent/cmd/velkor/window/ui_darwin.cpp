// The support window on macOS, built with AppKit through the Objective-C run time. Nothing here is
// linked against the system: Cocoa is opened by path and every class, selector and message is
// reached by name through the run-time table of the system binding (remote/darwin.h), so this file
// builds on any system.
#include "velkor/window/ui.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/format.h"
#include "base/log.h"
#include "mac/binding.h"
#include "velkor/window/wordmark.h"

namespace velkor {

namespace {

using remote::darwin::CgPoint;
using remote::darwin::CgRect;
using remote::darwin::CgSize;
using remote::darwin::Id;
using remote::darwin::ObjcSlots;
using remote::darwin::Sel;

// The Objective-C and AppKit scalar types of the messages below (LP64: the same on both Mac
// architectures; BOOL as darwin.h explains).
using Bool = remote::darwin::ObjcBool;
using NSUInteger = unsigned long;
using NSInteger = long;
using CGFloat = double;

constexpr const char* kCocoaPath = "/System/Library/Frameworks/Cocoa.framework/Cocoa";
constexpr int kCocoaOpenFlags = RTLD_NOW | RTLD_GLOBAL;
constexpr const char* kControllerClass = "QVHRController";

constexpr NSUInteger kStyleMask = 7;  // titled, closable, miniaturizable; not resizable
constexpr NSUInteger kBackingBuffered = 2;
constexpr NSUInteger kBoxCustom = 4;
constexpr NSUInteger kImageScaleAxesIndependently = 1;
constexpr NSUInteger kLineBreakByWordWrapping = 0;
constexpr NSInteger kActivationPolicyRegular = 0;

// Typed messages through the bound run time (remote::darwin::msgSend, which picks the entry point
// from the result type and the architecture). Any thread.
class Objc {
 public:
  explicit Objc(const ObjcSlots& slots) : s_(slots) {}

  const ObjcSlots& slots() const { return s_; }

  Id cls(const char* name) const { return s_.objc_getClass(name); }
  Sel sel(const char* name) const { return s_.sel_registerName(name); }

  template <class R, class... Args>
  R send(Id self, const char* selector, Args... args) const {
    return remote::darwin::msgSend<R, Args...>(s_, self, sel(selector), args...);
  }

  Id alloc(const char* className) const { return send<Id>(cls(className), "alloc"); }

  // nsstr: an NSString from UTF-8 text. Never nil: AppKit raises on a nil string value, and
  // stringWithUTF8String: answers nil for bytes that are not UTF-8.
  Id str(std::string_view utf8) const {
    std::string text(utf8);
    Id s = send<Id>(cls("NSString"), "stringWithUTF8String:", text.c_str());
    return s ? s : send<Id>(cls("NSString"), "stringWithUTF8String:", "");
  }

  // color: an sRGB colour from 0xRRGGBB, alpha 1.
  Id color(uint32_t rgb) const {
    return send<Id>(
        cls("NSColor"), "colorWithSRGBRed:green:blue:alpha:", CGFloat(((rgb >> 16) & 0xFF) / 255.0),
        CGFloat(((rgb >> 8) & 0xFF) / 255.0), CGFloat((rgb & 0xFF) / 255.0), CGFloat(1.0));
  }

 private:
  ObjcSlots s_;
};

CgRect rect(const Frame& f) {
  return CgRect{CgPoint{double(f.x), double(f.y)}, CgSize{double(f.w), double(f.h)}};
}

// An autorelease pool for the objects made while it lives (the window's construction, and each
// post from a client task, which runs outside AppKit's own pools).
class AutoreleasePool {
 public:
  explicit AutoreleasePool(const Objc& objc)
      : objc_(objc), pool_(objc.send<Id>(objc.alloc("NSAutoreleasePool"), "init")) {}
  ~AutoreleasePool() { objc_.send<void>(pool_, "drain"); }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  const Objc& objc_;
  Id pool_;
};

// The window, its controls and the client. Built once on the main thread, never destroyed: the
// application ends the process from its event loop. Main thread only, except postRefresh.
class AppKitWindow {
 public:
  AppKitWindow(const ObjcSlots& slots, WindowOptions options)
      : objc_(slots),
        options_(std::move(options)),
        clock_(options_.clock ? *options_.clock : base::Clock::real()) {
    if (!options_.permissions.requestPermissions) options_.permissions = systemPermissions();
  }

  // Steps after the class is registered: builds everything and runs the application.
  void run(const NewWindowClient& newClient) {
    {
      AutoreleasePool pool(objc_);
      build();
      client_ = newClient([this] { postRefresh(); });
      refresh();
      objc_.send<void>(window_, "center");
      objc_.send<void>(window_, "makeKeyAndOrderFront:", Id(nullptr));
      objc_.send<void>(app_, "activateIgnoringOtherApps:", Bool(1));
      WindowClient* client = client_.get();
      tasks_.start([client](std::stop_token st) { client->run(st); });
      tasks_.start([this](std::stop_token st) {
        requestPermissionsAtStart(options_.permissions, clock_, st);
      });
    }
    objc_.send<void>(app_, "run");
  }

  // Any thread: asks the main thread for one refresh, without waiting.
  void postRefresh() {
    AutoreleasePool pool(objc_);
    objc_.send<void>(controller_,
                     "performSelectorOnMainThread:withObject:waitUntilDone:", objc_.sel("refresh:"),
                     Id(nullptr), Bool(0));
  }

  // The controller's handlers.
  void refresh() {
    if (!client_) return;
    const View v = viewOf(client_->state());
    objc_.send<void>(id_, "setStringValue:", objc_.str(v.idText));
    objc_.send<void>(password_, "setStringValue:", objc_.str(v.passwordText));
    objc_.send<void>(status_, "setStringValue:", objc_.str(v.statusText));
    objc_.send<void>(status_, "setTextColor:", objc_.color(v.statusColor));
    objc_.send<void>(end_, "setTitle:", objc_.str(v.endTitle));
    objc_.send<void>(newPassword_, "setEnabled:", Bool(v.newPasswordEnabled ? 1 : 0));
  }

  void onEnd() {
    if (!client_) return;
    WindowClient* client = client_.get();
    if (!client->state().technician.empty()) {
      tasks_.start([client](std::stop_token) { client->endSession(); });
      return;
    }
    // At once afterwards: the terminate path is not taken.
    tasks_.start([client, &hooks = options_.hooks](std::stop_token) {
      client->endSession();
      if (hooks.exitProcess) return hooks.exitProcess(0);
      std::fflush(nullptr);
      std::_Exit(0);
    });
  }

  void onNewPassword() {
    if (!client_) return;
    WindowClient* client = client_.get();
    tasks_.start([client](std::stop_token) { client->newPassword(); });
  }

  // The application is about to terminate: the running session ends first, for at most
  // kQuitWait. The only place that blocks the main thread.
  void willTerminate() {
    if (!client_) return;
    WindowClient* client = client_.get();
    auto done = std::make_shared<Done>();
    tasks_.start([client, done](std::stop_token) {
      client->endSession();
      done->fire();
    });
    done->waitUntil(clock_, clock_.now() + kQuitWait);
  }

  // Registers the controller class with its five methods; an error when the run time refuses.
  base::Status registerController();

 private:
  // A non-editable label: font, colour and frame set in that order; the caller adds it.
  Id label(std::string_view text, Id font, uint32_t rgb, const Frame& f) {
    Id l = objc_.send<Id>(objc_.cls("NSTextField"), "labelWithString:", objc_.str(text));
    objc_.send<void>(l, "setFont:", font);
    objc_.send<void>(l, "setTextColor:", objc_.color(rgb));
    objc_.send<void>(l, "setFrame:", rect(f));
    return l;
  }

  Id box(uint32_t rgb, const Frame& f) {
    Id b = objc_.send<Id>(objc_.alloc("NSBox"), "initWithFrame:", rect(f));
    objc_.send<void>(b, "setBoxType:", kBoxCustom);
    objc_.send<void>(b, "setBorderWidth:", CGFloat(0));
    objc_.send<void>(b, "setFillColor:", objc_.color(rgb));
    return b;
  }

  Id button(const char* title, const char* action, const Frame& f) {
    Id b = objc_.send<Id>(objc_.cls("NSButton"), "buttonWithTitle:target:action:", objc_.str(title),
                          controller_, objc_.sel(action));
    objc_.send<void>(b, "setFrame:", rect(f));
    return b;
  }

  void add(Id view) { objc_.send<void>(content_, "addSubview:", view); }

  void build() {
    controller_ = objc_.send<Id>(objc_.cls(kControllerClass), "new");
    app_ = objc_.send<Id>(objc_.cls("NSApplication"), "sharedApplication");
    (void)objc_.send<Bool>(app_, "setActivationPolicy:", kActivationPolicyRegular);
    objc_.send<void>(app_, "setDelegate:", controller_);

    window_ = objc_.send<Id>(
        objc_.alloc("NSWindow"),
        "initWithContentRect:styleMask:backing:defer:", rect({0, 0, kContentWidth, kContentHeight}),
        kStyleMask, kBackingBuffered, Bool(0));
    objc_.send<void>(window_, "setTitle:", objc_.str(kWindowTitle));
    objc_.send<void>(window_, "setReleasedWhenClosed:", Bool(0));
    content_ = objc_.send<Id>(window_, "contentView");

    add(box(kColorBand, kFrameBand));
    auto png = wordmarkPng();
    Id data = objc_.send<Id>(objc_.cls("NSData"),
                             "dataWithBytes:length:", static_cast<const void*>(png.data()),
                             NSUInteger(png.size()));
    if (Id image = objc_.send<Id>(objc_.alloc("NSImage"), "initWithData:", data)) {
      Id view = objc_.send<Id>(objc_.cls("NSImageView"), "imageViewWithImage:", image);
      objc_.send<void>(view, "setFrame:", rect(kFrameWordmark));
      objc_.send<void>(view, "setImageScaling:", kImageScaleAxesIndependently);
      add(view);
    }
    add(box(kColorAccent, kFrameAccent));

    Id font = objc_.cls("NSFont");
    Id small = objc_.send<Id>(font, "systemFontOfSize:", CGFloat(kFontCaption));
    Id code = objc_.send<Id>(font, "monospacedSystemFontOfSize:weight:", CGFloat(kFontCode),
                             CGFloat(kFontCodeWeight));
    Id statusFont = objc_.send<Id>(font, "systemFontOfSize:", CGFloat(kFontStatus));

    add(label(kCaptionID, small, kColorMuted, kFrameCaptionID));
    id_ = label(kNoDeviceID, code, kColorBand, kFrameID);
    objc_.send<void>(id_, "setSelectable:", Bool(1));
    add(id_);
    add(label(kCaptionPassword, small, kColorMuted, kFrameCaptionPassword));
    password_ = label("", code, kColorBand, kFramePassword);
    objc_.send<void>(password_, "setSelectable:", Bool(1));
    add(password_);
    status_ = label("", statusFont, kColorMuted, kFrameStatus);
    objc_.send<void>(status_, "setLineBreakMode:", kLineBreakByWordWrapping);
    objc_.send<void>(status_, "setMaximumNumberOfLines:", NSInteger(kStatusMaxLines));
    add(status_);
    newPassword_ = button(kNewPasswordTitle, "onNewPassword:", kFrameNewPassword);
    add(newPassword_);
    end_ = button(kEndTitle, "onEnd:", kFrameEnd);
    add(end_);
    add(label(footerText(options_.supportPhone), small, kColorMuted, kFrameFooter));
  }

  Objc objc_;
  WindowOptions options_;
  base::Clock& clock_;
  std::unique_ptr<WindowClient> client_;
  TaskGroup tasks_;
  Id app_ = nullptr, controller_ = nullptr, window_ = nullptr, content_ = nullptr;
  Id id_ = nullptr, password_ = nullptr, status_ = nullptr;
  Id newPassword_ = nullptr, end_ = nullptr;
};

// The one window, for the controller's methods: the run-time class has no instance variables and
// its methods get no other way back to the window. Set once on the main thread before the first
// message can arrive; read only there.
AppKitWindow* theWindow = nullptr;

void doRefresh(Id, Sel, Id) {
  theWindow->refresh();
}
void doEnd(Id, Sel, Id) {
  theWindow->onEnd();
}
void doNewPassword(Id, Sel, Id) {
  theWindow->onNewPassword();
}
Bool doShouldTerminateAfterLastWindowClosed(Id, Sel, Id) {
  return 1;
}
void doWillTerminate(Id, Sel, Id) {
  theWindow->willTerminate();
}

base::Status AppKitWindow::registerController() {
  const ObjcSlots& s = objc_.slots();
  if (!s.objc_allocateClassPair || !s.class_addMethod || !s.objc_registerClassPair) {
    return base::Error("Objective-C-Laufzeit unvollständig");
  }
  Id cls = s.objc_allocateClassPair(objc_.cls("NSObject"), kControllerClass, 0);
  if (!cls)
    return base::Error(base::format("Klasse %s kann nicht angelegt werden", kControllerClass));
  struct Method {
    const char* selector;
    void (*imp)();
    const char* types;  // v: void, c: BOOL, @: object, :: selector
  } methods[] = {
      {"refresh:", reinterpret_cast<void (*)()>(doRefresh), "v@:@"},
      {"onEnd:", reinterpret_cast<void (*)()>(doEnd), "v@:@"},
      {"onNewPassword:", reinterpret_cast<void (*)()>(doNewPassword), "v@:@"},
      {"applicationShouldTerminateAfterLastWindowClosed:",
       reinterpret_cast<void (*)()>(doShouldTerminateAfterLastWindowClosed), "c@:@"},
      {"applicationWillTerminate:", reinterpret_cast<void (*)()>(doWillTerminate), "v@:@"},
  };
  for (const Method& m : methods) {
    if (!s.class_addMethod(cls, objc_.sel(m.selector), m.imp, m.types)) {
      return base::Error(base::format("Methode %s kann nicht angelegt werden", m.selector));
    }
  }
  s.objc_registerClassPair(cls);
  return {};
}

[[noreturn]] void fail(std::string_view fmt, const base::Error& err) {
  base::logf(fmt, err);
  std::exit(1);
}

}  // namespace

int runAppKitWindow(const NewWindowClient& newClient, WindowOptions options) {
  // Stays open for the life of the process; the run time and AppKit come with it.
  if (!::dlopen(kCocoaPath, kCocoaOpenFlags)) {
    const char* why = ::dlerror();
    fail("Cocoa: %v", base::Error(why ? why : "unbekannter Fehler"));
  }
  // The run-time entry points are bound with the system binding's table; the window needs them
  // whatever the outcome for the graphics functions.
  auto& binding = remote::darwin::systemBinding();
  (void)binding.load();
  if (!binding.objc().complete()) fail("Oberfläche: %v", base::Error("Objective-C-Laufzeit fehlt"));

  theWindow = new AppKitWindow(binding.objc(), std::move(options));
  if (auto st = theWindow->registerController(); !st) fail("Oberfläche: %v", st.error());
  theWindow->run(newClient);
  return 0;
}

}  // namespace velkor
