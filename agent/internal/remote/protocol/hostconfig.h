// The settings of one host session, handed from the support process to the host process.
#pragma once

#include <string>

namespace remote {

// Plain value; any thread. Token is the session secret: never log or show it.
struct HostConfig {
  std::string Server;  // service base URL ("https://host[:port]"); the relay address comes from it
  std::string SessionID;  // the session's ID; never empty in a valid hand-off
  std::string Token;      // the session's access token for the relay
  std::string UserAgent;  // User-Agent header towards the relay; set by the host process itself
  bool VirtualDisplay = false;  // carried along; no effect in this host
  bool Notice = false;          // true: connect and end notices on screen for this session
};

}  // namespace remote
