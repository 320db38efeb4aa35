// Facts about this computer and its system: what the hello tells the service, where the user's
// settings live, how many processors a worker pool may use, and the allocator's tuning. Any
// thread; every call asks the system anew.
#pragma once

#include <string>
#include <string_view>

namespace base::os {

// The computer's name as the user set it, else the network host name; empty if neither is known.
std::string hostname();
// Product name and version of the operating system, e.g. "macOS 14.5" or "Debian GNU/Linux 12".
std::string osVersion();
// "Full Name (login)", or the login alone without a full name; empty when the account lookup
// fails.
std::string localUser();
// The user's configuration directory; empty when there is no home directory.
std::string userConfigDir();

// The processors usable by this process: the ones its affinity mask allows where the system has
// such masks (Linux), else the ones online. At least 1.
int usableProcessors();
// The choice behind usableProcessors(): `affinity` when positive (0: no mask, or the system did
// not tell), else `online` (the system's count of online processors, <= 0 when unknown), else 1.
int processorCount(int affinity, long online);

// Sets the C library's allocator up for the host process's traffic: file chunks and frames are
// allocated on one thread and freed on another. Call once, before the session's threads start.
void tuneHostAllocator();

// `s` without leading and trailing white space.
std::string trimSpace(std::string_view s);

}  // namespace base::os
