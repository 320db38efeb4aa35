// The user's usual folders and the file system's top level as the technician's file browser
// offers them. Any thread.
#pragma once

#include <string>
#include <vector>

namespace remote {

// A shortcut folder as the viewer shows it; `key` selects it as "~key" in a path ("" is "~").
struct UserPlace {
  std::string key;
  std::string name;  // German display name
  std::string path;
};

// Home folder, desktop, downloads and documents under $HOME, built afresh on every call;
// empty when HOME is empty or unset. Whether the folders exist is not checked.
std::vector<UserPlace> userPlaces();

// The top level: "/" first, then the mounted volumes of this system. Never empty.
std::vector<std::string> roots();

// The volumes of a macOS-style volumes folder: each entry (in name order) whose path does not
// resolve to "/" (the start-up volume is a link to "/"). Darwin backend; also used by tests.
std::vector<std::string> volumeRoots(const std::string& volumesDir);

// Mount points listed in the mount table `mountsFile` (fstab format) that lie below one of
// `folders` and exist, in path order. Linux backend, which asks about /media/$USER,
// /run/media/$USER and /mnt.
std::vector<std::string> mountRoots(const std::string& mountsFile,
                                    const std::vector<std::string>& folders);

}  // namespace remote
