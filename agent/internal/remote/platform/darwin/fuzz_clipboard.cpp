// libFuzzer target: the conversions clipboard text goes through on its way between the desktop's
// programs and the viewer: Latin-1 owners' text to UTF-8, invalid UTF-8 replaced before it goes
// out as JSON, and the Mac pasteboard's length rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "remote/platform/darwin/clipboard_darwin.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Latin-1 maps every byte to the code point of its value: valid UTF-8, one or two bytes each.
  const std::string utf8 = base::utf8::fromLatin1(in);
  check(base::utf8::valid(utf8) == utf8);
  size_t high = 0;
  for (unsigned char c : in) high += c >= 0x80;
  check(utf8.size() == size + high);

  // Replacing invalid sequences yields text that needs no further replacement.
  const std::string valid = base::utf8::valid(in);
  check(base::utf8::valid(valid) == valid);

  const std::string terminated(in);
  check(remote::darwin::clipboardTextLength(terminated.c_str()) ==
        std::min(terminated.find('\0') == std::string::npos ? size : terminated.find('\0'),
                 remote::darwin::kClipboardLimit));
  return 0;
}
