// Monitors from XRandR 1.5: each RandR monitor is one display of the agent. X11 has no scaling
// between points and pixels, so position and size are both in root-window pixels.
#include "remote/platform/x11/displays_linux.h"

#include <algorithm>
#include <memory>
#include <tuple>

#include "remote/platform/display_rules.h"

namespace remote::x11 {
namespace {

struct MonitorList {
  void operator()(XRRMonitorInfo* p) const {
    if (p) XRRFreeMonitors(p);
  }
};

Monitor rootMonitor(x11::Connection& conn) {
  Monitor m;
  std::tie(m.w, m.h) = conn.rootSize();
  m.primary = true;
  m.name = displayName(static_cast<uint64_t>(conn.screen()));
  return m;
}

}  // namespace

std::vector<Monitor> x11Monitors(x11::Connection& conn) {
  if (!conn.extensions().randr) return {rootMonitor(conn)};
  int n = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorList> list(
      XRRGetMonitors(conn.get(), conn.root(), True, &n));
  if (!list || n <= 0) return {rootMonitor(conn)};

  std::vector<Monitor> mons;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& info = list.get()[i];
    if (info.width <= 0 || info.height <= 0) continue;
    Monitor m;
    m.x = info.x;
    m.y = info.y;
    m.w = info.width;
    m.h = info.height;
    m.primary = info.primary;
    // The output id stays the same while the output exists, whatever the monitor is called;
    // monitors made by hand without an output keep their name's atom for as long as the server
    // runs.
    unsigned long id = info.noutput > 0 ? info.outputs[0] : info.name;
    m.name = displayName(id);
    mons.push_back(std::move(m));
  }
  if (mons.empty()) return {rootMonitor(conn)};

  if (std::none_of(mons.begin(), mons.end(), [](const Monitor& m) { return m.primary; })) {
    // No primary output set (common without a desktop environment): the monitor at the origin
    // is the natural choice for the first picture.
    auto origin = std::find_if(mons.begin(), mons.end(),
                               [](const Monitor& m) { return m.x == 0 && m.y == 0; });
    (origin != mons.end() ? *origin : mons.front()).primary = true;
  }
  std::stable_partition(mons.begin(), mons.end(), [](const Monitor& m) { return m.primary; });
  // RandR allows one primary only, but keep the list's promise if a server reports two.
  for (size_t i = 1; i < mons.size(); ++i) mons[i].primary = false;
  return mons;
}

}  // namespace remote::x11
