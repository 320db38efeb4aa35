/*
 * Lists the top level on Linux. roots() works out which folders to watch from the user's name, and
 * mountRoots() keeps the mount table entries strictly below them that are existing directories. A
 * failure to find the name or open the table only shortens the list, which still starts with "/".
 */
#include "remote/files/places.h"

#include <mntent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "remote/files/paths.h"

namespace remote {
namespace {

std::string userName() {
  if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0') return u;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return {};
}

// Strictly below, compared as text: for "/mnt" the path "/mnt/a" passes, while "/mnt" itself is
// too short and "/mntx/a" has no slash at index 4.
bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

std::vector<std::string> mountRoots(const std::string& mountsFile,
                                    const std::vector<std::string>& folders) {
  std::vector<std::string> found;
  FILE* f = ::setmntent(mountsFile.c_str(), "re");
  if (f == nullptr) return found;
  struct mntent ent {};
  char buf[8192];
  while (::getmntent_r(f, &ent, buf, sizeof buf) != nullptr) {
    std::string dir = cleanPath(ent.mnt_dir);
    if (!std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& top) { return below(dir, top); })) {
      continue;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    found.push_back(dir);
  }
  ::endmntent(f);
  std::sort(found.begin(), found.end());
  // unique() drops only neighbouring duplicates, so it relies on the sort; a directory mounted
  // over twice appears twice in the table.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::vector<std::string> roots() {
  std::vector<std::string> folders{"/mnt"};
  const std::string user = userName();
  // The name has to be a single path element to be appended below.
  if (!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..") {
    folders.push_back("/media/" + user);
    folders.push_back("/run/media/" + user);
  }
  std::vector<std::string> out{"/"};
  for (auto& m : mountRoots("/proc/self/mounts", folders)) out.push_back(std::move(m));
  return out;
}

}  // namespace remote
