#include "remote/platform/platform.h"

namespace remote {

base::json::Record toJson(const Monitor& m) {
  base::json::Record r;
  r["x"] = m.X;
  r["y"] = m.Y;
  r["w"] = m.W;
  r["h"] = m.H;
  r["primary"] = m.Primary;
  r["name"] = m.Name;
  return r;
}

base::json::Record toJson(const Mode& m) {
  base::json::Record r;
  r["w"] = m.W;
  r["h"] = m.H;
  return r;
}

}  // namespace remote
