// One signalling message from the service as the support client reads it. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// A fresh one for each message, so nothing carries over; members the text lacks stay empty.
struct ServiceMsg {
  std::string type, deviceId, activeSessionId, sessionId, technician, code, message;
  struct {
    std::string server, token;
  } remote;

  // False when the text is not JSON, not an object or null, or a known key has the wrong type.
  bool decode(std::string_view text);
};

}  // namespace velkor
