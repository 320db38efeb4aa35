/*
 * Copies monitors and modes into JSON records, assigning members in the order the header
 * documents; keep that order.
 */
#include "remote/platform/platform.h"

namespace remote {

base::json::Record toJson(const Monitor& m) {
  base::json::Record r;
  r["x"] = m.x;
  r["y"] = m.y;
  r["w"] = m.w;
  r["h"] = m.h;
  r["primary"] = m.primary;
  r["name"] = m.name;
  return r;
}

base::json::Record toJson(const Mode& m) {
  base::json::Record r;
  r["w"] = m.w;
  r["h"] = m.h;
  return r;
}

}  // namespace remote
