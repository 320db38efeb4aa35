// Product settings: compiled-in defaults (CMake cache variables) that the environment overrides
// at run time: QUORVANE_SERVICE_URL, QUORVANE_DOWNLOAD_URL, QUORVANE_SUPPORT_PHONE.
#pragma once

#include <string>

#include "error.h"

namespace base {

inline constexpr const char* kVersion = "2.1.0";

struct Settings {
  std::string serviceUrl;   // https://host[:port], no path
  std::string downloadUrl;  // shown to outdated clients
  std::string supportPhone; // shown in the window
};

Settings loadSettings();

// Accepts exactly "https://host[:port]": no user, path (not even "/"), query or fragment.
// The error text is German and meant for the log.
Status checkServiceUrl(const std::string& url);

}  // namespace base
