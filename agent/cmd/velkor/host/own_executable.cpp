/*
 * Makes an executable's path absolute by text work alone, without touching the file system:
 * ./bin/x started in /opt becomes /opt/bin/x.
 */
#include "velkor/host/own_executable.h"

namespace velkor {

std::string executableFromReport(std::string_view report, std::string_view startDir) {
  if (report.starts_with('/')) return std::string(report);
  if (report.starts_with("./")) report.remove_prefix(2);
  if (report.empty() || !startDir.starts_with('/')) return {};
  std::string path(startDir);
  if (!path.ends_with('/')) path += '/';
  return path.append(report);
}

}  // namespace velkor
