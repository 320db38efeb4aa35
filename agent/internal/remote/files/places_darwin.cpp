/*
 * Lists the top level on macOS: the entries of a volumes folder are read, sorted and filtered by
 * what they resolve to, then placed behind "/".
 */
#include "remote/files/places.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>

namespace remote {

std::vector<std::string> volumeRoots(const std::string& volumesDir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(volumesDir.c_str());
  // A folder that is missing or cannot be read counts as having no volumes, so roots() still
  // returns "/".
  if (d == nullptr) return {};
  while (dirent* de = ::readdir(d)) {
    std::string name(de->d_name);
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string path = volumesDir + "/" + name;
    // The start-up volume appears here as a link to "/", which the top level lists already.
    char resolved[PATH_MAX];
    // For a dangling link realpath fails, which does not prove it leads to "/", so the entry is
    // kept.
    if (::realpath(path.c_str(), resolved) != nullptr && std::string_view(resolved) == "/") {
      continue;
    }
    out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> roots() {
  std::vector<std::string> out{"/"};
  for (auto& v : volumeRoots("/Volumes")) out.push_back(std::move(v));
  return out;
}

}  // namespace remote
