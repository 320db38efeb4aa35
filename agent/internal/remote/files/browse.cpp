/*
 * Answers folder listing and folder creation requests with JSON records, in which a failure
 * becomes an "error" text. A listing resolves the path, reads the raw entries with readFolder(),
 * drops hidden and partly uploaded ones, sorts the rest and converts them with toJson(). An empty
 * resolved path stands for the top level, which lists the roots without reading a folder and in
 * which nothing can be created. No state is kept here between calls.
 */
#include "remote/files/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "remote/files/paths.h"
#include "remote/files/places.h"
#include "remote/files/reply.h"

namespace remote {
namespace {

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
  // c_str() ends at the first NUL, so such a path would open a different, shorter one.
  if (hasNul(dir)) return base::Error::sys(EINVAL, "open " + dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error::sys(errno, "open " + dir);
  DIR* d = ::fdopendir(fd);
  // On success the stream owns `fd` and closedir() closes it. On failure it must be closed here,
  // with errno saved first because close() may change it.
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return base::Error::sys(err, "open " + dir);
  }
  std::vector<FileEntry> entries;
  std::vector<unsigned char> types;
  // readdir() returns null both at the end and on failure; errno, cleared beforehand, tells them
  // apart.
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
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
    // An entry removed since it was read stays in the list with size and time 0.
    if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Some file systems do not report a type with the name, so the status decides.
    if (types[i] == DT_UNKNOWN) e.dir = S_ISDIR(st.st_mode);
    e.mtime = static_cast<int64_t>(st.st_mtime);
    if (!e.dir) e.size = static_cast<int64_t>(st.st_size);
    // Following the link changes `dir` alone: size and time stay the link's own, and a dangling
    // link stays a file.
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::fstatat(dfd, e.name.c_str(), &target, 0) == 0) e.dir = S_ISDIR(target.st_mode);
    }
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

base::json::Record listFolder(const std::string& path) {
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
    return r;
  }
  auto read = readFolder(p);
  if (!read) {
    r["error"] = errText(read.error());
    return r;
  }
  std::vector<FileEntry> shown;
  for (auto& e : *read) {
    if (e.name.size() >= kPartSuffix.size() && e.name.ends_with(kPartSuffix)) continue;
    if (hiddenEntry(p, e.name)) continue;
    e.key = base::utf8::lower(e.name);  // the same order in every locale
    shown.push_back(std::move(e));
  }
  // Stable, so names with the same key, such as "A" and "a", keep the byte order from
  // readFolder().
  std::stable_sort(shown.begin(), shown.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  for (const auto& e : shown) entries.push_back(toJson(e));
  r["entries"] = std::move(entries);
  r["parent"] = parentPath(p);
  return r;
}

base::json::Record makeFolder(const std::string& path, const std::string& name) {
  const std::string p = resolvePath(path);
  // Taking the last element puts the new folder directly under `path`: "outer/inner" makes
  // "inner", and "../escape/" makes "escape".
  const std::string elem = lastElement(trimSpace(name));
  base::Status st;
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
  return r;
}

}  // namespace remote
