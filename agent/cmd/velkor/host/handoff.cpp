/*
 * Turns a session's settings into a single base64 text and back, with compact JSON in between.
 * Decoding goes through base64, JSON and the member types in that order and returns the error of
 * the first step that fails.
 */
#include "velkor/host/handoff.h"

#include "base/base64.h"
#include "base/json.h"

namespace velkor {

std::string encodeHandoff(const remote::HostConfig& config) {
  base::json::Record r;
  r["server"] = config.server;
  r["sessionId"] = config.sessionId;
  r["token"] = config.token;
  if (config.virtualDisplay) r["virtualDisplay"] = true;
  if (config.notice) r["notice"] = true;
  return base::base64Encode(base::json::compact(r));
}

base::Result<remote::HostConfig> decodeHandoff(std::string_view value) {
  auto raw = base::base64Decode(value);
  if (!raw) return raw.error();
  auto obj = base::json::parseObject(*raw);
  if (!obj) return obj.error();
  remote::HostConfig c;
  // An absent member has to pass, since the encoder leaves out flags that are false. A missing
  // session ID is therefore caught by the empty check below.
  bool ok = base::json::readString(*obj, "server", c.server) &&
            base::json::readString(*obj, "sessionId", c.sessionId) &&
            base::json::readString(*obj, "token", c.token) &&
            base::json::readBool(*obj, "virtualDisplay", c.virtualDisplay) &&
            base::json::readBool(*obj, "notice", c.notice);
  if (!ok) return base::Error("does not decode: wrong member type");
  if (c.sessionId.empty()) return base::Error("no session ID");
  return c;
}

}  // namespace velkor
