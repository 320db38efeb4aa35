// The executable's entry. main stays on the process's initial thread: the support role's window
// system accepts its event loop only there, and the host role's desk loop runs there too.
#include "velkor/entry.h"

int main(int argc, char** argv) { return velkor::runMain(argc, argv); }
