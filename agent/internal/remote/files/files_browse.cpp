// Paths, places, folder listings and folder creation.
#include "remote/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/utf8.h"
#include "remote/files/places.h"

namespace remote {
namespace {

// A fixed ASCII set, so trimming does not depend on the locale and bytes of multi-byte UTF-8
// characters never match.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the caller's text, which must therefore outlive the result.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// readFolder fills everything but `key`; list computes that only for the entries it shows.
struct FileEntry {
  std::string name;
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string key;  // sort key, not sent
};

base::json::Record toJson(const FileEntry& e) {
  base::json::Record r = base::json::Record::object();
  r["name"] = e.name;
  r["dir"] = e.dir;
  r["size"] = e.size;
  r["mtime"] = e.mtime;
  return r;
}

base::json::Record placesJson() {
  auto places = userPlaces();
  // Without a home folder the member becomes null, not an empty array.
  if (places.empty()) return nullptr;
  base::json::Record arr = base::json::Record::array();
  for (const auto& p : places) {
    base::json::Record r = base::json::Record::object();
    r["name"] = p.name;
    r["path"] = p.path;
    arr.push_back(std::move(r));
  }
  return arr;
}

// The entries of `dir` in name order, each with its status. Fails only when the folder itself
// cannot be read.
base::Result<std::vector<FileEntry>> readFolder(const std::string& dir) {
  if (hasNul(dir)) return base::Error::sys(EINVAL, "open " + dir);
  // O_DIRECTORY makes the open fail for anything but a folder, and O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error::sys(errno, "open " + dir);
  // On success the stream owns `fd`, and closedir closes both; only the failure branch may close
  // `fd` itself.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first because close may overwrite errno; the readdir failure below does the same
    // before closedir.
    int err = errno;
    ::close(fd);
    return base::Error::sys(err, "open " + dir);
  }
  std::vector<FileEntry> entries;
  std::vector<unsigned char> types;
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it has
  // to be zero before the loop starts.
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    // The type is provisional: a link counts as a non-folder here, and DT_UNKNOWN is settled by
    // the status query below.
    entries.push_back({std::string(name), de->d_type == DT_DIR, 0, 0, {}});
    types.push_back(de->d_type);
  }
  if (errno != 0) {
    int err = errno;
    ::closedir(d);
    return base::Error::sys(err, "readdirent " + dir);
  }
  int dfd = ::dirfd(d);
  for (size_t i = 0; i < entries.size(); ++i) {
    FileEntry& e = entries[i];
    struct stat st {};
    // An entry that vanished since readdir, or whose status is refused, stays in the result with
    // size and time 0 instead of failing the whole listing.
    if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Some file systems do not report a type in the directory entry, so the mode decides for them.
    if (types[i] == DT_UNKNOWN) e.dir = S_ISDIR(st.st_mode);
    e.mtime = static_cast<int64_t>(st.st_mtime);
    // Folders keep size 0. For a link this is the size of the link itself, since the target is
    // only looked at afterwards.
    if (!e.dir) e.size = static_cast<int64_t>(st.st_size);
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      // Following the link here lets a link to a folder be listed as a folder; a dangling link
      // fails the query and stays a non-folder.
      if (::fstatat(dfd, e.name.c_str(), &target, 0) == 0) e.dir = S_ISDIR(target.st_mode);
    }
  }
  ::closedir(d);
  // Byte order of the names settles ties in list's stable sort: "A" and "a" share the key "a", and
  // "A" then comes first on every listing.
  std::sort(entries.begin(), entries.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

// Keeps a stack of elements. For "a/b/../../../c" the first two ".." pop "b" and "a", the third
// finds nothing to pop and is kept, and "c" follows, giving "../c".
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
      // Elements below keepDots are kept ".." entries; popping one would turn "../.." into "."
      // instead of climbing twice.
      if (elems.size() > keepDots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++keepDots;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  // Only a relative path can end up empty here, as "a/.." does; a rooted one has at least its
  // slash.
  return out.empty() ? "." : out;
}

// A ".." in `name` climbs out of `dir`: "/a" with "../b" gives "/b". An empty `dir` makes the
// result rooted. Callers that need a direct child must reduce the name to one element first, as
// makeDir does.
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
  // The slash stays in the part that is cleaned, so "/tmp" yields "/"; without it the text would
  // be empty and become ".".
  std::string dir = slash == std::string_view::npos ? "." : cleanPath(p.substr(0, slash + 1));
  return dir == p ? std::string() : dir;
}

std::vector<UserPlace> userPlaces() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  std::string h(home);
  // The empty key of the first place is what makes a plain "~" match in resolvePath.
  return {
      {"", "Benutzerordner", h},
      {"desktop", "Schreibtisch", joinPath(h, "Desktop")},
      {"downloads", "Downloads", joinPath(h, "Downloads")},
      {"documents", "Dokumente", joinPath(h, "Documents")},
  };
}

std::string resolvePath(std::string_view text) {
  std::string_view t = trimSpace(text);
  std::string lower = asciiLower(t);
  // Only these exact words are shortcuts. "~/x" or "~root" is treated as an ordinary relative path
  // and not expanded.
  if (lower == "~" || lower == "~desktop" || lower == "~documents" || lower == "~downloads") {
    for (const auto& p : userPlaces()) {
      if ("~" + p.key == lower) return p.path;
    }
    return {};
  }
  if (t.empty()) return {};
  return cleanPath(t);
}

bool hiddenEntry(std::string_view /*dir*/, std::string_view name) {
  return !name.empty() && name.front() == '.';
}

// Sends exactly one reply in one of three shapes: the roots for an empty path, an "error" without
// entries or parent when the folder cannot be read, or the sorted listing.
void FileMgr::list(const std::string& path) {
  const std::string p = resolvePath(path);
  base::json::Record r = base::json::Record::object();
  r["op"] = "list";
  r["path"] = p;
  r["places"] = placesJson();
  base::json::Record entries = base::json::Record::array();
  if (p.empty()) {
    for (const auto& root : roots()) entries.push_back(toJson(FileEntry{root, true, 0, 0, {}}));
    r["entries"] = std::move(entries);
    r["parent"] = "";
    (void)reply(r);
    return;
  }
  auto read = readFolder(p);
  if (!read) {
    r["error"] = errText(read.error());
    (void)reply(r);
    return;
  }
  std::vector<FileEntry> shown;
  for (auto& e : *read) {
    // Unfinished uploads are left out by suffix, whoever created the file.
    if (e.name.size() >= kPartSuffix.size() && e.name.ends_with(kPartSuffix)) continue;
    if (hiddenEntry(p, e.name)) continue;
    e.key = base::utf8::lower(e.name);  // the same order in every locale
    shown.push_back(std::move(e));
  }
  // Folders come first, then the lower-cased names; equal keys keep readFolder's order.
  std::stable_sort(shown.begin(), shown.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  for (const auto& e : shown) entries.push_back(toJson(e));
  r["entries"] = std::move(entries);
  r["parent"] = parentPath(p);
  (void)reply(r);
}

void FileMgr::makeDir(const FileReq& req) {
  const std::string p = resolvePath(req.path);
  // Reduces the name to one element, so "a/b" creates only "b" directly in the folder. An empty
  // name becomes "." and is refused below.
  const std::string elem = lastElement(trimSpace(req.name));
  base::Status st;
  // An empty `p` is the top level, which is no real folder; joinPath would turn it into the root
  // directory.
  if (elem == "." || elem == ".." || p.empty()) {
    st = base::Error("ungültiger Name");
  } else {
    std::string target = joinPath(p, elem);
    if (hasNul(target)) {
      st = base::Error::sys(EINVAL, "mkdir " + target);
    } else if (::mkdir(target.c_str(), 0755) != 0) {
      st = base::Error::sys(errno, "mkdir " + target);
    }
  }
  base::json::Record r = base::json::Record::object();
  r["op"] = "mkdir";
  r["path"] = p;
  r["error"] = errText(st);
  (void)reply(r);
}

}  // namespace remote
