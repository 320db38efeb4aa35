// The Mac's general pasteboard as plain UTF-8 text, through AppKit's NSPasteboard reached by the
// Objective-C run time. Each operation runs inside its own autorelease pool and looks everything
// up afresh. Desk loop thread only (that thread stays on one system thread for the session).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mac/binding.h"

namespace remote::darwin {

inline constexpr size_t kClipboardLimit = 4194304;  // longest text read, in bytes
inline constexpr const char* kPlainTextType = "public.utf8-plain-text";

// The number of bytes of a zero-terminated text up to its first zero byte, at most
// kClipboardLimit (which may split a UTF-8 sequence).
size_t clipboardTextLength(const char* p);

// The pasteboard's change count; 0 when the system services are unavailable.
long clipboardSeq(Binding& b);

// The pasteboard's plain text, cut to kClipboardLimit bytes; nothing when it holds no plain text
// or the system services are unavailable. A text whose bytes cannot be had reads as empty.
std::optional<std::string> getClipboardText(Binding& b);

// Replaces the pasteboard's contents with `text`, cut at its first zero byte, with every byte that
// starts no well-formed UTF-8 sequence replaced by U+FFFD. False when the system services are
// unavailable or the pasteboard refused the text (it is then left empty).
bool setClipboardText(Binding& b, std::string_view text);

}  // namespace remote::darwin
