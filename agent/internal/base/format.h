// Message formatting with the placeholders used throughout the agent's log and error texts:
// %s a text, %d an integer, %v any value in its default form, %w a wrapped error's message,
// %% a percent sign. Arguments are taken in order; a placeholder without an argument stays as is.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.h"

namespace base {

inline std::string toText(std::string_view s) { return std::string(s); }
inline std::string toText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string toText(const std::string& s) { return s; }
inline std::string toText(const Error& e) { return e.message(); }
inline std::string toText(bool b) { return b ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string toText(T v) {
  return std::to_string(v);
}
std::string toText(double v);
// A list in square brackets with its elements separated by single blanks.
template <class T>
std::string toText(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += toText(list[i]);
  }
  out += ']';
  return out;
}

std::string formatList(std::string_view fmt, const std::vector<std::string>& args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatList(fmt, std::vector<std::string>{toText(args)...});
}

}  // namespace base
