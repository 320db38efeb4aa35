// Role bodies that the process can run before the support client and the host session are wired
// in: the support role only announces itself, the host role refuses as for a missing hand-off.
#include "entry.h"

namespace velkor {

int runUI() { return 0; }
int runRemoteHost() { return 4; }

}  // namespace velkor
