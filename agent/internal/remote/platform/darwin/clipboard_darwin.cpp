#include "remote/platform/darwin/clipboard_darwin.h"

#include <cstring>

#include "base/utf8.h"

namespace remote::darwin {
namespace {

// Messaging helpers over one bound run time. Objects obtained through them live until the
// enclosing pool drains.
class Runtime {
 public:
  explicit Runtime(const ObjcSlots& o) : o_(o) {}
  Id cls(const char* name) const { return o_.objc_getClass(name); }
  Sel sel(const char* name) const { return o_.sel_registerName(name); }
  template <class R, class... Args>
  R send(Id self, const char* selector, Args... args) const {
    return msgSend<R, Args...>(o_, self, sel(selector), args...);
  }
  Id nsString(const std::string& text) const {
    return send<Id, const char*>(cls("NSString"), "stringWithUTF8String:", text.c_str());
  }
  Id pasteboard() const { return send<Id>(cls("NSPasteboard"), "generalPasteboard"); }

 private:
  const ObjcSlots& o_;
};

// Runs f inside a fresh autorelease pool, drained on every way out.
template <class F>
auto withPool(const Runtime& rt, F&& f) {
  struct Pool {
    const Runtime& rt;
    Id pool;
    ~Pool() {
      if (pool) rt.send<void>(pool, "drain");
    }
  } pool{rt, rt.send<Id>(rt.cls("NSAutoreleasePool"), "new")};
  return f();
}

bool usable(Binding& b) {
  return b.ok() && b.objc().complete();
}

}  // namespace

size_t clipboardTextLength(const char* p) {
  return ::strnlen(p, kClipboardLimit);
}

long clipboardSeq(Binding& b) {
  if (!usable(b)) return 0;
  Runtime rt(b.objc());
  return withPool(rt, [&] { return rt.send<long>(rt.pasteboard(), "changeCount"); });
}

std::optional<std::string> getClipboardText(Binding& b) {
  if (!usable(b)) return std::nullopt;
  Runtime rt(b.objc());
  return withPool(rt, [&]() -> std::optional<std::string> {
    Id str = rt.send<Id, Id>(rt.pasteboard(), "stringForType:", rt.nsString(kPlainTextType));
    if (!str) return std::nullopt;
    const char* utf8 = rt.send<const char*>(str, "UTF8String");
    if (!utf8) return std::string();
    // Copied before the pool drains and frees the string's bytes.
    return std::string(utf8, clipboardTextLength(utf8));
  });
}

bool setClipboardText(Binding& b, std::string_view text) {
  if (!usable(b)) return false;
  Runtime rt(b.objc());
  // stringWithUTF8String: answers nil for malformed UTF-8, and setString:forType: raises on nil.
  const std::string owned = base::utf8::valid(text.substr(0, text.find('\0')));
  return withPool(rt, [&] {
    Id pb = rt.pasteboard();
    rt.send<long>(pb, "clearContents");
    Id str = rt.nsString(owned);
    if (!str) return false;
    return rt.send<signed char, Id, Id>(pb, "setString:forType:", str,
                                        rt.nsString(kPlainTextType)) != 0;
  });
}

}  // namespace remote::darwin
