/*
 * Trims text, formats the account's name and picks a processor count, with no state shared between
 * calls.
 */
#include "base/os/system.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace base::os {

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  // Both positions are inclusive, hence the + 1: " ab " gives b = 1, e = 2, length 2.
  return std::string(s.substr(b, e - b + 1));
}

std::string localUser() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // A missing entry returns 0 with `found` null; the strings in `pw` point into `buf`.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  std::string login = pw.pw_name ? pw.pw_name : "";
  // The GECOS field holds the full name first, followed by comma-separated extras.
  std::string full = pw.pw_gecos ? pw.pw_gecos : "";
  full = full.substr(0, full.find(','));
  if (full.empty()) return login;
  return full + " (" + login + ")";
}

int processorCount(int affinity, long online) {
  if (affinity > 0) return affinity;
  // Clamped before the cast, since a long can exceed INT_MAX.
  if (online > 0) return online > INT_MAX ? INT_MAX : static_cast<int>(online);
  return 1;
}

}  // namespace base::os
