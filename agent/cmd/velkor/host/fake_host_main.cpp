// A stand-in for the host process in the supervisor's tests. Behaviour from the environment:
// FAKE_HOST_OUT: file that receives the arguments and the environment, one per line;
// FAKE_HOST_MODE: "exit:N" ends with status N, "hang" ignores SIGTERM and sleeps until killed,
// "sleep" sleeps until a signal ends it.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (const char* out = std::getenv("FAKE_HOST_OUT")) {
    std::ofstream f(out, std::ios::app);
    for (int i = 0; i < argc; ++i) f << "arg:" << argv[i] << "\n";
    for (char** e = environ; *e; ++e) f << "env:" << *e << "\n";
    for (int fd = 0; fd <= 2; ++fd) {
      char link[256] = {};
      ssize_t n =
          ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
      f << "fd" << fd << ":" << (n > 0 ? link : "?") << "\n";
    }
  }
  std::string mode = std::getenv("FAKE_HOST_MODE") ? std::getenv("FAKE_HOST_MODE") : "exit:0";
  if (mode == "hang") {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  if (mode == "sleep") {
    for (;;) ::pause();
  }
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  return 0;
}
