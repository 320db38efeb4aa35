/*
 * Checks and requests the two macOS privacy permissions through the binding's slots. The two
 * checks answer from the binding as it stands and show no prompt, while requestPermissions loads
 * it first and can report why that failed.
 */
#include "remote/platform/darwin/permissions_darwin.h"

namespace remote::darwin {
namespace {

// The object stored at a data symbol's address; null when the symbol was not found.
const void* deref(const void* symbol) {
  return symbol ? *static_cast<const void* const*>(symbol) : nullptr;
}

}  // namespace

bool screenCaptureAllowed(Binding& b) {
  if (!b.ok()) return true;
  const CGSlots& cg = b.cg();
  if (!cg.CGPreflightScreenCaptureAccess) return true;
  return cg.CGPreflightScreenCaptureAccess();
}

bool inputAllowed(Binding& b) {
  if (!b.ok()) return false;
  return b.cg().AXIsProcessTrusted() != 0;
}

base::Status requestPermissions(Binding& b) {
  if (const base::Status& st = b.load(); !st) return st;
  const CGSlots& cg = b.cg();
  // Where the system has no preflight check, screenCaptureAllowed is true and no request is made.
  if (cg.CGRequestScreenCaptureAccess && !screenCaptureAllowed(b)) {
    (void)cg.CGRequestScreenCaptureAccess();
  }
  if (cg.AXIsProcessTrusted() == 0) {
    // The slots hold the addresses of the constants, while the dictionary needs the objects stored
    // there.
    const void* key = deref(cg.kAXTrustedCheckOptionPrompt);
    const void* value = deref(cg.kCFBooleanTrue);
    if (!key || !value) return base::Error("Konstanten für Bedienungshilfen fehlen");
    const void* keys[1] = {key};
    const void* values[1] = {value};
    // The prompt option set to true is what makes the trust check below show its dialog.
    Ref options = cg.CFDictionaryCreate(nullptr, keys, values, 1, cg.kCFTypeDictionaryKeyCallBacks,
                                        cg.kCFTypeDictionaryValueCallBacks);
    if (options) {
      (void)cg.AXIsProcessTrustedWithOptions(options);
      cg.CFRelease(options);
    }
  }
  return {};
}

}  // namespace remote::darwin
