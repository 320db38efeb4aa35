#include "remote/platform/darwin/stream_darwin.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "mac/blocks.h"
#include "remote/platform/darwin/displays_darwin.h"

namespace remote::darwin {
namespace {

constexpr const char* kOutputClass = "QuorvaneHandreachStreamOutput";
constexpr const char* kOutputSelector = "stream:didOutputSampleBuffer:ofType:";
constexpr const char* kStopSelector = "stream:didStopWithError:";

template <class R, class... Args>
R send(const ObjcSlots& o, Id self, const char* selector, Args... args) {
  return msgSend<R, Args...>(o, self, o.sel_registerName(selector), args...);
}

// An autorelease pool for the messages of one scope: this code runs on threads the system did
// not make (the desk loop's), where nothing else drains what the frameworks autorelease.
class Pool {
 public:
  explicit Pool(const ObjcSlots& o)
      : o_(o), pool_(send<Id>(o, o.objc_getClass("NSAutoreleasePool"), "new")) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    if (pool_) send<void>(o_, pool_, "drain");
  }

 private:
  const ObjcSlots& o_;
  Id pool_;
};

// The run-time class has no instance variables, so its methods find their sink here by the
// receiving object. An entry goes when its capturer closes; a call that comes later (the stream's
// queue may still hold one) finds nothing and is dropped.
class SinkTable {
 public:
  void add(Id output, std::shared_ptr<StreamSink> sink) {
    std::lock_guard l(mu_);
    sinks_[output] = std::move(sink);
  }
  void remove(Id output) {
    std::lock_guard l(mu_);
    sinks_.erase(output);
  }
  std::shared_ptr<StreamSink> find(Id output) {
    std::lock_guard l(mu_);
    auto it = sinks_.find(output);
    return it == sinks_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::map<Id, std::shared_ptr<StreamSink>> sinks_;
};

SinkTable& sinkTable() {
  static SinkTable* t = new SinkTable;
  return *t;
}

void didOutputSampleBuffer(Id self, Sel, Id, Ref sampleBuffer, long type) {
  if (type != kStreamOutputTypeScreen) return;
  if (auto sink = sinkTable().find(self)) sink->onSample(sampleBuffer);
}

void didStopWithError(Id self, Sel, Id, Id error) {
  if (auto sink = sinkTable().find(self)) sink->onStopped(error);
}

// The output and delegate class, made once per process.
base::Result<Id> outputClass(const ObjcSlots& o) {
  static std::mutex mu;
  std::lock_guard l(mu);
  if (Id cls = o.objc_getClass(kOutputClass)) return cls;
  if (!o.objc_allocateClassPair || !o.class_addMethod || !o.objc_registerClassPair) {
    return base::Error("Objective-C-Laufzeit unvollständig");
  }
  Id cls = o.objc_allocateClassPair(o.objc_getClass("NSObject"), kOutputClass, 0);
  if (!cls) return base::Error(base::format("Klasse %s kann nicht angelegt werden", kOutputClass));
  // q: NSInteger (SCStreamOutputType); the sample buffer is a CMSampleBufferRef.
  if (!o.class_addMethod(cls, o.sel_registerName(kOutputSelector),
                         reinterpret_cast<void (*)()>(didOutputSampleBuffer),
                         "v@:@^{opaqueCMSampleBuffer=}q") ||
      !o.class_addMethod(cls, o.sel_registerName(kStopSelector),
                         reinterpret_cast<void (*)()>(didStopWithError), "v@:@@")) {
    return base::Error(base::format("Methode von %s kann nicht angelegt werden", kOutputClass));
  }
  // The protocols exist at run time only where some loaded code refers to them; the stream
  // calls the methods either way.
  if (o.objc_getProtocol && o.class_addProtocol) {
    for (const char* name : {"SCStreamOutput", "SCStreamDelegate"}) {
      if (Id p = o.objc_getProtocol(name)) o.class_addProtocol(cls, p);
    }
  }
  o.objc_registerClassPair(cls);
  return cls;
}

// What a completion handler hands back to the thread that waits for it. `abandoned` is set when
// the waiter gave up; a handler that runs later then takes nothing.
struct Handoff {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;
  long errorCode = 0;    // nonzero: the system answered with an error
  Id display = nullptr;  // retained
};

// Waits for `h` until `deadline`; false (and the handoff abandoned) when it did not come.
bool await(Handoff& h, base::Clock& clock, base::Clock::time_point deadline) {
  std::unique_lock l(h.mu);
  if (clock.waitUntil(l, h.cv, {}, deadline, [&] { return h.done; })) return true;
  h.abandoned = true;
  return false;
}

}  // namespace

// Pointer moves from a listen-only event tap, served by the run loop of a thread of its own. The
// tap calls back only from that run loop, so once the thread is joined no callback can come.
class PointerTap {
 public:
  // Errors: "Funktionen fehlen" (the binding lacks a slot), "vom System abgelehnt" (no tap for
  // this process), "keine Ereignisquelle".
  static base::Result<std::unique_ptr<PointerTap>> start(const CGSlots& cg, ChangeFlag& flag) {
    if (!cg.pointerTapComplete()) return base::Error("Funktionen fehlen");
    std::unique_ptr<PointerTap> t(new PointerTap(cg, flag));
    t->port_ = cg.CGEventTapCreate(kSessionEventTap, kHeadInsertEventTap, kEventTapListenOnly,
                                   kPointerEventMask, &PointerTap::onEvent, t.get());
    if (!t->port_) return base::Error("vom System abgelehnt");
    t->source_ = cg.CFMachPortCreateRunLoopSource(nullptr, t->port_, 0);
    if (!t->source_) return base::Error("keine Ereignisquelle");
    t->thread_ = std::jthread([self = t.get()] { self->run(); });
    // Close needs the thread's run loop, which only the thread itself can name.
    std::unique_lock l(t->mu_);
    t->cv_.wait(l, [&] { return t->loop_ != nullptr; });
    return t;
  }
  PointerTap(const PointerTap&) = delete;
  PointerTap& operator=(const PointerTap&) = delete;
  ~PointerTap() {
    if (thread_.joinable()) {
      // A stop sent before the thread has entered CFRunLoopRun would be lost; a run loop without
      // sources returns at once, so the source goes first.
      cg_.CFRunLoopRemoveSource(loop_, source_, commonModes());
      cg_.CFRunLoopStop(loop_);
      thread_.join();
    }
    if (port_) cg_.CFMachPortInvalidate(port_);
    if (source_) cg_.CFRelease(source_);
    if (port_) cg_.CFRelease(port_);
  }

 private:
  PointerTap(const CGSlots& cg, ChangeFlag& flag) : cg_(cg), flag_(flag) {}

  Ref commonModes() const { return *static_cast<const Ref*>(cg_.kCFRunLoopCommonModes); }

  void run() {
    Ref loop = cg_.CFRunLoopGetCurrent();
    cg_.CFRunLoopAddSource(loop, source_, commonModes());
    {
      std::lock_guard l(mu_);
      loop_ = loop;
    }
    cv_.notify_all();
    cg_.CFRunLoopRun();
  }

  static Ref onEvent(Ref, uint32_t type, Ref event, void* self) {
    auto* t = static_cast<PointerTap*>(self);
    // The system switches off a tap whose callbacks it found too slow, or on some user input;
    // it stays off unless switched on again, and the moves it missed meanwhile count as one.
    if (type == kTapDisabledByTimeout || type == kTapDisabledByUserInput) {
      t->cg_.CGEventTapEnable(t->port_, true);
    }
    t->flag_.raise();
    return event;
  }

  const CGSlots& cg_;
  ChangeFlag& flag_;
  Ref port_ = nullptr;
  Ref source_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  Ref loop_ = nullptr;  // written once by the thread before cv_ is notified
  std::jthread thread_;
};

void SaveUnder::save(const uint8_t* frame, int w, std::span<const FrameOverlay::Area> areas) {
  areas_.clear();
  pixels_.clear();
  const size_t pitch = 4 * static_cast<size_t>(w);
  for (const auto& a : areas) {
    if (a.x0 >= a.x1 || a.y0 >= a.y1) continue;
    areas_.push_back(a);
    const size_t len = 4 * static_cast<size_t>(a.x1 - a.x0);
    for (int y = a.y0; y < a.y1; ++y) {
      const uint8_t* row = frame + y * pitch + 4 * static_cast<size_t>(a.x0);
      pixels_.insert(pixels_.end(), row, row + len);
    }
  }
}

void SaveUnder::restore(uint8_t* frame, int w) {
  const size_t pitch = 4 * static_cast<size_t>(w);
  const uint8_t* from = pixels_.data();
  // Every area was saved from the frame before any overlay, so the order of putting back does
  // not matter where they overlap.
  for (const auto& a : areas_) {
    const size_t len = 4 * static_cast<size_t>(a.x1 - a.x0);
    for (int y = a.y0; y < a.y1; ++y) {
      std::memcpy(frame + y * pitch + 4 * static_cast<size_t>(a.x0), from, len);
      from += len;
    }
  }
  areas_.clear();
}

StreamSink::StreamSink(const CGSlots& cg, const ObjcSlots& objc, int w, int h)
    : cg_(cg),
      objc_(objc),
      w_(w),
      h_(h),
      back_(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0),
      pending_(back_.size(), 0) {}

void StreamSink::onSample(Ref sampleBuffer) {
  // Only a complete frame carries a new picture; idle, blank and the others repeat or carry none.
  Ref attachments = cg_.CMSampleBufferGetSampleAttachmentsArray(sampleBuffer, 0);
  if (!attachments || cg_.CFArrayGetCount(attachments) < 1) return;
  Ref info = cg_.CFArrayGetValueAtIndex(attachments, 0);
  const void* key = *static_cast<const void* const*>(cg_.SCStreamFrameInfoStatus);
  Ref number = info ? cg_.CFDictionaryGetValue(info, key) : nullptr;
  int64_t status = -1;
  if (!number || !cg_.CFNumberGetValue(number, kNumberSInt64Type, &status) ||
      status != kFrameStatusComplete) {
    return;
  }
  Ref pixels = cg_.CMSampleBufferGetImageBuffer(sampleBuffer);
  if (!pixels || cg_.CVPixelBufferGetPixelFormatType(pixels) != kPixelFormatBgra) return;
  if (cg_.CVPixelBufferLockBaseAddress(pixels, kPixelBufferLockReadOnly) != 0) return;
  const bool copied =
      copyFrame(static_cast<const uint8_t*>(cg_.CVPixelBufferGetBaseAddress(pixels)),
                cg_.CVPixelBufferGetBytesPerRow(pixels), cg_.CVPixelBufferGetWidth(pixels),
                cg_.CVPixelBufferGetHeight(pixels));
  cg_.CVPixelBufferUnlockBaseAddress(pixels, kPixelBufferLockReadOnly);
  if (!copied) return;
  std::function<void()> onFrame;
  {
    std::lock_guard l(mu_);
    std::swap(back_, pending_);
    fresh_ = true;
    onFrame = onFrame_;
  }
  changes_.raise();
  if (onFrame) onFrame();
}

bool StreamSink::copyFrame(const uint8_t* src, size_t bytesPerRow, size_t width, size_t height) {
  const size_t fw = static_cast<size_t>(w_), fh = static_cast<size_t>(h_);
  const size_t cw = std::min(width, fw), ch = std::min(height, fh);
  if (!src || cw == 0 || ch == 0 || bytesPerRow < 4 * width) return false;
  // A picture of another size than the frame (the display changed mode) sits top left on black.
  if (cw < fw || ch < fh) std::fill(back_.begin(), back_.end(), 0);
  // Rows may be padded for alignment, so each row is copied on its own.
  for (size_t y = 0; y < ch; ++y) {
    std::memcpy(back_.data() + 4 * y * fw, src + y * bytesPerRow, 4 * cw);
  }
  return true;
}

void StreamSink::onStopped(Id error) {
  const long code = error ? send<long>(objc_, error, "code") : 0;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    stopCode_ = code;
  }
  // The next capture fails, and the desk loop should see that at once rather than at its check
  // of a still screen.
  changes_.raise();
}

base::Result<bool> StreamSink::take(std::vector<uint8_t>& into) {
  std::lock_guard l(mu_);
  if (stopped_) {
    return base::Error(
        base::format("Bildschirmaufnahme vom System beendet (Fehler %d)", stopCode_));
  }
  if (!fresh_) return false;
  std::swap(pending_, into);
  fresh_ = false;
  return true;
}

void StreamSink::setOnFrame(std::function<void()> f) {
  std::lock_guard l(mu_);
  onFrame_ = std::move(f);
}

// The system objects of one stream, released on every way out. Objects are owned (+1) from their
// alloc/init or retain.
struct StreamCapturer::Parts {
  Parts(const CGSlots& cg, const ObjcSlots& objc) : cg(cg), objc(objc) {}
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    Pool pool(objc);
    if (stream && started)
      send<void, Id>(objc, stream, "stopCaptureWithCompletionHandler:", nullptr);
    if (output) sinkTable().remove(output);
    for (Id o : {stream, output, config, filter, display}) {
      if (o) send<void>(objc, o, "release");
    }
    if (queue) cg.dispatch_release(queue);
  }

  const CGSlots& cg;
  const ObjcSlots& objc;
  Id display = nullptr;
  Id filter = nullptr;
  Id config = nullptr;
  Id output = nullptr;
  Id stream = nullptr;
  Ref queue = nullptr;
  bool started = false;  // startCapture was sent
};

StreamCapturer::StreamCapturer(Binding& b, base::Clock& clock, int x, int y, int w, int h,
                               double scale, double ox, double oy)
    : x_(x),
      y_(y),
      w_(w),
      h_(h),
      scale_(scale),
      ox_(ox),
      oy_(oy),
      shown_(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0),
      overlay_(b, clock, w, h, scale, ox, oy) {}

StreamCapturer::~StreamCapturer() {
  close();
}

void StreamCapturer::close() {
  tap_.reset();
  parts_.reset();
}

base::Result<std::unique_ptr<StreamCapturer>> StreamCapturer::create(Binding& b, base::Clock& clock,
                                                                     int x, int y, int w, int h,
                                                                     base::Clock::duration limit) {
  if (const base::Status& st = b.load(); !st) return st.error();
  const CGSlots& cg = b.cg();
  const ObjcSlots& o = b.objc();
  if (!cg.streamComplete() || !o.complete() || !o.objc_getClass("SCShareableContent") ||
      !o.objc_getClass("SCStream")) {
    return base::Error("ScreenCaptureKit nicht verfügbar");
  }
  if (auto st = checkFrameSize(w, h); !st) return st.error();
  const DisplayHit d = displayAt(b, x, y);
  if (!d.found) return base::Error("Bildschirm nicht gefunden");
  auto cls = outputClass(o);
  if (!cls) return cls.error();

  Pool pool(o);
  const auto deadline = clock.now() + limit;
  std::unique_ptr<StreamCapturer> c(
      new StreamCapturer(b, clock, x, y, w, h, d.scale, d.bounds.origin.x, d.bounds.origin.y));
  c->parts_ = std::make_unique<Parts>(cg, o);
  Parts& p = *c->parts_;

  // The display among the shareable content, retained by the handler (which runs on a queue of
  // the system's, after the content's own objects may be gone).
  auto content = std::make_shared<Handoff>();
  {
    const uint32_t wanted = d.id;
    StackBlock<Id, Id> handler(cg._NSConcreteStackBlock, [content, &o, wanted](Id list, Id error) {
      std::lock_guard l(content->mu);
      if (content->abandoned) return;
      if (error) {
        content->errorCode = send<long>(o, error, "code");
      } else if (list) {
        Id displays = send<Id>(o, list, "displays");
        const unsigned long n = displays ? send<unsigned long>(o, displays, "count") : 0;
        for (unsigned long i = 0; i < n; ++i) {
          Id one = send<Id, unsigned long>(o, displays, "objectAtIndex:", i);
          if (one && send<uint32_t>(o, one, "displayID") == wanted) {
            content->display = send<Id>(o, one, "retain");
            break;
          }
        }
      }
      content->done = true;
      content->cv.notify_all();
    });
    send<void, Id>(o, o.objc_getClass("SCShareableContent"),
                   "getShareableContentWithCompletionHandler:", handler.get());
  }
  if (!await(*content, clock, deadline)) return base::Error("Stream startet nicht rechtzeitig");
  {
    std::lock_guard l(content->mu);
    p.display = std::exchange(content->display, nullptr);
    if (content->errorCode == kStreamErrorUserDeclined) {
      return base::Error("Bildschirmaufnahme nicht erlaubt");
    }
    if (content->errorCode != 0) {
      return base::Error(base::format("Stream startet nicht (Fehler %d)", content->errorCode));
    }
  }
  if (!p.display) return base::Error("Bildschirm für den Stream nicht gefunden");

  Id empty = send<Id>(o, send<Id>(o, o.objc_getClass("NSArray"), "alloc"), "init");
  p.filter = send<Id, Id, Id>(o, send<Id>(o, o.objc_getClass("SCContentFilter"), "alloc"),
                              "initWithDisplay:excludingWindows:", p.display, empty);
  if (empty) send<void>(o, empty, "release");
  p.config = send<Id>(o, send<Id>(o, o.objc_getClass("SCStreamConfiguration"), "alloc"), "init");
  if (!p.filter || !p.config) return base::Error("Stream startet nicht (Fehler 0)");
  send<void, size_t>(o, p.config, "setWidth:", static_cast<size_t>(w));
  send<void, size_t>(o, p.config, "setHeight:", static_cast<size_t>(h));
  send<void, uint32_t>(o, p.config, "setPixelFormat:", kPixelFormatBgra);
  send<void, CmTime>(o, p.config, "setMinimumFrameInterval:", CmTime{1, 30, 1, 0});
  // The pointer is drawn by the overlay, in the same place for both kinds of capture.
  send<void, ObjcBool>(o, p.config, "setShowsCursor:", ObjcBool{0});
  send<void, long>(o, p.config, "setQueueDepth:", kStreamQueueDepth);

  p.output = send<Id>(o, send<Id>(o, *cls, "alloc"), "init");
  if (!p.output) return base::Error("Stream startet nicht (Fehler 0)");
  c->sink_ = std::make_shared<StreamSink>(cg, o, w, h);
  sinkTable().add(p.output, c->sink_);
  p.stream =
      send<Id, Id, Id, Id>(o, send<Id>(o, o.objc_getClass("SCStream"), "alloc"),
                           "initWithFilter:configuration:delegate:", p.filter, p.config, p.output);
  // A serial queue (attribute null): frames come one after another.
  p.queue = cg.dispatch_queue_create("quorvane.capture", nullptr);
  if (!p.stream || !p.queue) return base::Error("Stream startet nicht (Fehler 0)");
  Id addError = nullptr;
  if (!send<ObjcBool, Id, long, Ref, Id*>(
          o, p.stream, "addStreamOutput:type:sampleHandlerQueue:error:", p.output,
          kStreamOutputTypeScreen, p.queue, &addError)) {
    const long code = addError ? send<long>(o, addError, "code") : 0;
    return base::Error(base::format("Stream startet nicht (Fehler %d)", code));
  }

  auto start = std::make_shared<Handoff>();
  {
    StackBlock<Id> handler(cg._NSConcreteStackBlock, [start, &o](Id error) {
      std::lock_guard l(start->mu);
      if (start->abandoned) return;
      if (error) start->errorCode = send<long>(o, error, "code");
      start->done = true;
      start->cv.notify_all();
    });
    p.started = true;
    send<void, Id>(o, p.stream, "startCaptureWithCompletionHandler:", handler.get());
  }
  if (!await(*start, clock, deadline)) return base::Error("Stream startet nicht rechtzeitig");
  std::lock_guard l(start->mu);
  if (start->errorCode == kStreamErrorUserDeclined) {
    return base::Error("Bildschirmaufnahme nicht erlaubt");
  }
  if (start->errorCode != 0) {
    return base::Error(base::format("Stream startet nicht (Fehler %d)", start->errorCode));
  }
  // Without pointer moves a signal would leave the drawn pointer standing still on a still
  // screen; no signal keeps the desk loop comparing pictures instead.
  auto tap = PointerTap::start(cg, c->sink_->changes());
  if (tap) {
    c->tap_ = std::move(*tap);
    c->signalled_ = true;
  } else {
    base::logf(
        "Bildschirmaufnahme: Zeigerbewegungen nicht verfolgbar (%w), Bild wird alle 40 ms "
        "verglichen",
        tap.error());
  }
  return c;
}

base::Result<const uint8_t*> StreamCapturer::capture() {
  if (!parts_) return base::Error("Bildschirmaufnahme geschlossen");
  // Before anything is read: a frame or a move from now on is not in this picture.
  sink_->changes().clear();
  // The buffer handed out last goes back to the sink, which writes it whole before it hands it
  // out again.
  auto fresh = sink_->take(shown_);
  if (!fresh) {
    sink_->changes().raise();  // stopped: every capture from here on fails
    return fresh.error();
  }
  const FrameOverlay::Look look = overlay_.look();
  if (*fresh) {
    under_.forget();
  } else if (look_ && *look_ == look) {
    return static_cast<const uint8_t*>(shown_.data());
  } else {
    under_.restore(shown_.data(), w_);
  }
  const auto areas = overlay_.areas(look);
  under_.save(shown_.data(), w_, areas);
  overlay_.draw(shown_.data(), look);
  look_ = look;
  return static_cast<const uint8_t*>(shown_.data());
}

}  // namespace remote::darwin
