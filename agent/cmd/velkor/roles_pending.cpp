// Role bodies that the process can run before the host session is wired in: the host role
// refuses as for a missing hand-off.
#include "entry.h"

namespace velkor {

int runRemoteHost() {
  return 4;
}

}  // namespace velkor
