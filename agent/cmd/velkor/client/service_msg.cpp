/*
 * Decodes a message field by field straight into the struct and stops at the first failure, so
 * after false some fields may already be set.
 */
#include "velkor/client/service_msg.h"

#include "base/json.h"

namespace velkor {

bool ServiceMsg::decode(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  using base::json::readString;
  if (!readString(*v, "type", type) || !readString(*v, "deviceId", deviceId) ||
      !readString(*v, "activeSessionId", activeSessionId) ||
      !readString(*v, "sessionId", sessionId) || !readString(*v, "technician", technician) ||
      !readString(*v, "code", code) || !readString(*v, "message", message)) {
    return false;
  }
  const auto* remote = base::json::member(*v, "remote");
  if (remote == nullptr || remote->is_null()) return true;
  if (!remote->is_object()) return false;
  // The local pointer hides the member of the same name, hence this->. A missing or null remote
  // has already returned true above.
  return readString(*remote, "server", this->remote.server) &&
         readString(*remote, "token", this->remote.token);
}

}  // namespace velkor
