// What the hello tells the service about this computer, and where the user's settings live.
// Any thread; every call asks the system anew.
#pragma once

#include <string>
#include <vector>

namespace velkor {

// The computer's name as the user set it, else the network host name; empty if neither is known.
std::string hostname();
// Product name and version of the operating system, e.g. "macOS 14.5" or "Debian GNU/Linux 12".
std::string osVersion();
// "Full Name (login)", or the login alone without a full name; empty when the account lookup
// fails.
std::string localUser();
// The user's configuration directory; empty when there is no home directory.
std::string userConfigDir();

// Runs the program at the absolute path argv[0] (no shell, standard input and error on
// /dev/null) and returns its standard output, or nothing when it could not run or ended with a
// status other than 0.
bool runTool(const std::vector<std::string>& argv, std::string& out);
// `s` without leading and trailing white space.
std::string trimSpace(std::string_view s);

}  // namespace velkor
