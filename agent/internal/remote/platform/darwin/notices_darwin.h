// System notifications on the Mac through the AppleScript runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace remote::darwin {

inline constexpr const char* kOsascript = "/usr/bin/osascript";

// An AppleScript string literal of `s`: backslashes doubled, double quotes escaped, in quotes.
std::string appleScriptQuote(std::string_view s);

// The argument vector that posts one notification: osascript, "-e" and the one-line script
// display notification "<text>" with title "<title>". Started without a shell.
std::vector<std::string> notifyArgv(std::string_view text, std::string_view title);

}  // namespace remote::darwin
