/*
 * Derives the shortcut list from $HOME alone, joining fixed English folder names to it, so a
 * renamed or relocated desktop folder is not found.
 */
#include "remote/files/places.h"

#include <cstdlib>

#include "remote/files/paths.h"

namespace remote {

std::vector<UserPlace> userPlaces() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  std::string h(home);
  return {
      {"", "Benutzerordner", h},
      {"desktop", "Schreibtisch", joinPath(h, "Desktop")},
      {"downloads", "Downloads", joinPath(h, "Downloads")},
      {"documents", "Dokumente", joinPath(h, "Documents")},
  };
}

}  // namespace remote
