/*
 * Builds the osascript command for a notification; both texts pass through appleScriptQuote, so
 * neither can end its literal early.
 */
#include "remote/platform/darwin/notices_darwin.h"

namespace remote::darwin {

std::string appleScriptQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // One pass, so added backslashes are not escaped again: a"b becomes "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> notifyArgv(std::string_view text, std::string_view title) {
  return {
      kOsascript, "-e",
      "display notification " + appleScriptQuote(text) + " with title " + appleScriptQuote(title)};
}

}  // namespace remote::darwin
