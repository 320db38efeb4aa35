/*
 * Turns numbers into text and fills placeholders from a list of ready-made strings.
 */
#include "format.h"

#include <cstdio>

namespace base {

std::string toText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string formatList(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
    } else if ((verb == 's' || verb == 'd' || verb == 'v' || verb == 'w') && next < args.size()) {
      out += args[next++];
      ++i;
    } else {
      // Only the percent sign is copied; the loop then reads the next character as ordinary text,
      // so "%x" comes out unchanged.
      out += c;
    }
  }
  return out;
}

}  // namespace base
