/*
 * Turns path text from a viewer into canonical paths and takes them apart again. cleanPath is the
 * core: joinPath, parentPath and the ordinary case of resolvePath all go through it, while
 * lastElement works on the text as given. Only resolvePath depends on more than its arguments,
 * since it looks the shortcuts up in userPlaces().
 */
#include "remote/files/paths.h"

#include <cctype>
#include <vector>

#include "remote/files/places.h"

namespace remote {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The result points into `s` and is valid only as long as that text.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> elems;
  size_t keepDots = 0;  // leading ".." of a relative path, which nothing can remove
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // The count guards kept ".." elements: in "../a/.." the last one removes "a" but not the
      // leading "..", giving "..".
      if (elems.size() > keepDots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++keepDots;
      }
      // At the root a ".." that finds nothing to remove is dropped, so "/../a" becomes "/a".
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string s(dir);
  s += '/';
  s += name;
  return cleanPath(s);
}

std::string lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string parentPath(std::string_view p) {
  size_t slash = p.rfind('/');
  // Cutting after the slash keeps a rooted path rooted: "/a/b" is cut to "/a/" and cleaned to
  // "/a".
  std::string dir = slash == std::string_view::npos ? "." : cleanPath(p.substr(0, slash + 1));
  return dir == p ? std::string() : dir;
}

std::string resolvePath(std::string_view text) {
  std::string_view t = trimSpace(text);
  std::string lower = asciiLower(t);
  if (lower == "~" || lower == "~desktop" || lower == "~documents" || lower == "~downloads") {
    for (const auto& p : userPlaces()) {
      if ("~" + p.key == lower) return p.path;
    }
    // Reached when there are no places; the shortcut then means the top level and not a folder
    // literally named "~desktop".
    return {};
  }
  if (t.empty()) return {};
  return cleanPath(t);
}

bool hiddenEntry(std::string_view /*dir*/, std::string_view name) {
  return !name.empty() && name.front() == '.';
}

}  // namespace remote
