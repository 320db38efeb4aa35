/*
 * Picks the process's role from its first argument and sets up the log before that role starts, so
 * that its first lines already carry the right prefix.
 */
#include "velkor/entry.h"

#include <cstring>

#include "base/log.h"
#include "base/settings.h"
#include "velkor/host/host_role.h"
#include "velkor/support/support_role.h"

namespace velkor {

bool isHostRole(int argc, const char* const* argv) {
  // The count and null checks must come before strcmp, which needs a real string.
  return argc >= 2 && argv[1] != nullptr && std::strcmp(argv[1], kHostRoleArg) == 0;
}

int runMain(int argc, const char* const* argv) {
  if (isHostRole(argc, argv)) {
    base::setupLog(kHostLogPrefix);
    return runRemoteHost();
  }
  base::setupLog("");
  base::logf("Quorvane Handreach %s startet", base::kVersion);
  return runUI();
}

}  // namespace velkor
