#include "velkor/client/service_msg.h"

#include "base/json.h"

namespace velkor {

bool serviceMsg::decode(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  using base::json::readString;
  if (!readString(*v, "type", Type) || !readString(*v, "deviceId", DeviceID) ||
      !readString(*v, "activeSessionId", ActiveSessionID) ||
      !readString(*v, "sessionId", SessionID) || !readString(*v, "technician", Technician) ||
      !readString(*v, "code", Code) || !readString(*v, "message", Message)) {
    return false;
  }
  const auto* remote = base::json::member(*v, "remote");
  if (remote == nullptr || remote->is_null()) return true;
  if (!remote->is_object()) return false;
  return readString(*remote, "server", Remote.Server) && readString(*remote, "token", Remote.Token);
}

}  // namespace velkor
