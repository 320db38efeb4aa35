/* A stand-in for a system framework in the binding's tests: exports the names the binding looks
 * up. Only the names matter; the bodies are never called. FAKE_CG, FAKE_CF, FAKE_AS and
 * FAKE_APPKIT choose the framework; FAKE_NO_OPTIONAL leaves out the optional functions, FAKE_LEAN
 * one required function (and, for CoreFoundation, the callback structures). */
#define EXPORT(name) \
  void name(void) {}

#ifdef FAKE_CG
EXPORT(CGMainDisplayID)
EXPORT(CGGetActiveDisplayList)
EXPORT(CGDisplayBounds)
EXPORT(CGDisplayCopyDisplayMode)
EXPORT(CGDisplayModeGetWidth)
EXPORT(CGDisplayModeGetPixelWidth)
EXPORT(CGDisplayModeRelease)
EXPORT(CGImageGetWidth)
EXPORT(CGImageGetHeight)
EXPORT(CGImageGetBytesPerRow)
EXPORT(CGImageGetBitsPerPixel)
EXPORT(CGImageGetBitmapInfo)
EXPORT(CGImageGetDataProvider)
EXPORT(CGDataProviderCopyData)
EXPORT(CGImageRelease)
EXPORT(CGEventCreate)
EXPORT(CGEventGetLocation)
EXPORT(CGEventCreateMouseEvent)
EXPORT(CGEventCreateKeyboardEvent)
EXPORT(CGEventSetFlags)
EXPORT(CGEventSetIntegerValueField)
EXPORT(CGEventKeyboardSetUnicodeString)
EXPORT(CGEventPost)
#ifndef FAKE_NO_OPTIONAL
EXPORT(CGDisplayCreateImage)
EXPORT(CGPreflightScreenCaptureAccess)
EXPORT(CGRequestScreenCaptureAccess)
EXPORT(CGEventTapCreate)
EXPORT(CGEventTapEnable)
#endif
#ifndef FAKE_LEAN
EXPORT(CGEventCreateScrollWheelEvent2)
#endif
#endif

#ifdef FAKE_CF
EXPORT(CFDataGetBytePtr)
EXPORT(CFDataGetLength)
EXPORT(CFRelease)
const void* kCFBooleanTrue = &kCFBooleanTrue;
EXPORT(CFMachPortCreateRunLoopSource)
EXPORT(CFMachPortInvalidate)
EXPORT(CFRunLoopGetCurrent)
EXPORT(CFRunLoopAddSource)
EXPORT(CFRunLoopRemoveSource)
EXPORT(CFRunLoopRun)
EXPORT(CFRunLoopStop)
const void* kCFRunLoopCommonModes = &kCFRunLoopCommonModes;
#ifndef FAKE_LEAN
EXPORT(CFDictionaryCreate)
const char kCFTypeDictionaryKeyCallBacks[40] = {0};
const char kCFTypeDictionaryValueCallBacks[40] = {0};
#endif
#endif

#ifdef FAKE_AS
EXPORT(AXIsProcessTrusted)
EXPORT(AXIsProcessTrustedWithOptions)
const void* kAXTrustedCheckOptionPrompt = &kAXTrustedCheckOptionPrompt;
#endif

#ifdef FAKE_APPKIT
EXPORT(objc_getClass)
EXPORT(sel_registerName)
EXPORT(objc_msgSend)
#endif
