// The path rules of the file manager: pure text operations, any thread. Nothing here touches the
// file system.
#pragma once

#include <string>
#include <string_view>

namespace remote {

// Suffix of an upload's file while it is still arriving; listings never show such files.
inline constexpr std::string_view kPartSuffix = ".quorvane-teil";

// Lexical canonical form: one slash between elements, no "." elements, ".." removes the element
// before it (dropped at the root, kept at the start of a relative path), no trailing slash; ""
// becomes ".". Links are not resolved.
std::string cleanPath(std::string_view p);
// cleanPath(dir + "/" + name); a name of "/" therefore yields dir itself.
std::string joinPath(std::string_view dir, std::string_view name);
// The last element: trailing slashes removed, then everything up to the last slash; "" gives "."
// and a text of slashes only gives "/".
std::string lastElement(std::string_view p);
// The folder part of a canonical path, or "" when that equals the path itself ("/", ".").
std::string parentPath(std::string_view p);
// Trims white space, maps "~", "~desktop", "~documents", "~downloads" (any letter case) to the
// user's places and everything else to its canonical form. "" stands for the top level (also
// for a shortcut when there is no home folder).
std::string resolvePath(std::string_view text);
// The text without leading and trailing white space (ASCII white space only).
std::string_view trimSpace(std::string_view s);
// System calls take C strings, so a path holding a zero byte would name another file than the
// text says; such paths are refused.
inline bool hasNul(std::string_view p) {
  return p.find('\0') != std::string_view::npos;
}
// Whether a listing leaves the entry `name` of folder `dir` out (names starting with ".").
bool hiddenEntry(std::string_view dir, std::string_view name);

}  // namespace remote
