// The settings of one host session, handed from the support process to the host process.
#pragma once

#include <string>

namespace remote {

// Plain value; any thread. Token is the session secret: never log or show it.
struct HostConfig {
  std::string server;  // service base URL ("https://host[:port]"); the relay address comes from it
  std::string sessionId;  // the session's ID; never empty in a valid hand-off
  std::string token;      // the session's access token for the relay
  std::string userAgent;  // User-Agent header towards the relay; set by the host process itself
  bool virtualDisplay = false;  // carried along; no effect in this host
  bool notice = false;          // true: connect and end notices on screen for this session
};

}  // namespace remote
