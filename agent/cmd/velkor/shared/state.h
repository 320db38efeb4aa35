// The support client's visible state, always copied whole.
#pragma once

#include <string>

namespace velkor {

struct State {
  std::string deviceId;    // assigned by the service; empty before the first welcome
  std::string password;    // the current access password
  std::string status;      // the German status line
  std::string technician;  // technician of the running session; empty when none
  bool error = false;      // an error message of the service until the next welcome
  bool operator==(const State&) const = default;
};

}  // namespace velkor
