// How many logical processors the process may run on, for sizing worker pools.
#pragma once

namespace remote {

// The processors usable by this process: the ones its affinity mask allows where the system has
// such masks (Linux), else the ones online. At least 1. Any thread.
int usableProcessors();

// The choice behind usableProcessors(): `affinity` when positive (0: no mask, or the system did
// not tell), else `online` (the system's count of online processors, <= 0 when unknown), else 1.
int processorCount(int affinity, long online);

}  // namespace remote
