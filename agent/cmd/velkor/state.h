// The support client's visible state, always copied whole.
#pragma once

#include <string>

namespace velkor {

struct State {
  std::string DeviceID;    // assigned by the service; empty before the first welcome
  std::string Password;    // the current access password
  std::string Status;      // the German status line
  std::string Technician;  // technician of the running session; empty when none
  bool Error = false;      // an error message of the service until the next welcome
  bool operator==(const State&) const = default;
};

}  // namespace velkor
