/*
 * Starts an Xvfb server as a child process, waits until a client can connect, and runs other
 * programs against it. start() gives the server a pipe on which it reports the display number it
 * chose; the returned object owns the process until its destructor terminates and reaps it. run()
 * launches a tool with DISPLAY set to that server and passes its input and output through memory
 * files.
 */
#include "testing/xvfb.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace agenttest {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Owns a posix_spawn_file_actions_t.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// The environment of this process with DISPLAY replaced by `display`.
std::vector<std::string> environmentWith(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // The eight characters include the '=', so a variable such as DISPLAY_MODE is kept.
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  return env;
}

// Builds the null-terminated array that posix_spawn expects. The entries point into `strings`,
// which must outlive the result and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Blocks until the child ends and folds the outcome into one number as shells do: exit code 3
// gives 3, death by SIGKILL (9) gives 128 + 9 = 137. -1 means that waiting failed.
int waitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads the display number that Xvfb writes to its -displayfd once it listens.
base::Result<int> readDisplayNumber(int fd, SteadyClock::time_point deadline) {
  std::string text;
  // The number may arrive in pieces: "9" followed by "9\n" is display 99, so nothing is parsed
  // before the newline.
  while (text.find('\n') == std::string::npos) {
    // Recomputed on each pass, so signals and partial reads do not extend the deadline. The cast
    // truncates, so less than a millisecond left counts as expired.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return base::Error("Xvfb meldet keine Bildschirmnummer");
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::sys(errno, "poll");
    if (n == 0) continue;
    char buf[32];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Error::sys(errno, "read");
    // End of file shows up because start() has closed its own write end, leaving the child as the
    // holder.
    if (got == 0) return base::Error("Xvfb endete vor dem Start");
    text.append(buf, static_cast<size_t>(got));
  }
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  // strtol leaves `end` at the start when it found no digits, for example on an empty line.
  if (end == text.c_str() || n < 0)
    return base::Error("Xvfb meldet eine ungültige Bildschirmnummer");
  return static_cast<int>(n);
}

}  // namespace

Xvfb::Xvfb(pid_t pid, int number)
    : pid_(pid), number_(number), display_(":" + std::to_string(number)) {}

Xvfb::~Xvfb() {
  kill(pid_, SIGTERM);
  // Reaps the child so that no zombie remains; the destructor returns once the server is really
  // gone.
  waitStatus(pid_);
}

base::Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height,
                                                const std::vector<std::string>& extraArgs,
                                                std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Error::sys(errno, "pipe");
  Fd readEnd(fds[0]), writeEnd(fds[1]);

  FileActions fa;
  // dup2 onto itself clears close-on-exec for the child only.
  posix_spawn_file_actions_adddup2(fa.get(), writeEnd.get(), writeEnd.get());
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);

  // The child finds the pipe under the same descriptor number, so it can be passed as text. A size
  // of 1280 by 800 becomes "1280x800x24". -noreset matters because the connection test below is a
  // first client that leaves again, which would otherwise reset the server.
  std::vector<std::string> args = {
      "Xvfb",      "-displayfd", std::to_string(writeEnd.get()),
      "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-nolisten", "tcp",        "-noreset"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto argv = pointers(args);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "Xvfb", fa.get(), nullptr, argv.data(), environ);
  if (err != 0) return base::Error::sys(err, "Xvfb starten");
  // Without this the parent would hold the pipe open itself, and a server that dies early would be
  // noticed at the deadline instead of at once.
  writeEnd.reset();
  std::unique_ptr<Xvfb> server;

  auto number = readDisplayNumber(readEnd.get(), deadline);
  if (!number) {
    // No Xvfb object owns the process yet, so it is killed and reaped by hand. Once `server` is
    // set, its destructor does this on the error return below.
    kill(pid, SIGKILL);
    waitStatus(pid);
    return number.error();
  }
  server.reset(new Xvfb(pid, *number));

  // Xvfb reports its number once it listens; make sure a client really gets through.
  while (true) {
    // The attempt comes before the deadline check, so at least one is made even when the number
    // arrived at the last moment.
    if (Display* d = XOpenDisplay(server->display().c_str())) {
      XCloseDisplay(d);
      return server;
    }
    if (SteadyClock::now() >= deadline) {
      return base::Error("Xvfb " + server->display() + " nimmt keine Verbindungen an");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Xvfb::exportDisplay() const {
  // Changes the environment of the whole process, so no other thread may be reading or changing it
  // meanwhile.
  setenv("DISPLAY", display_.c_str(), 1);
}

base::Result<ToolResult> Xvfb::run(const std::vector<std::string>& argvIn,
                                   std::string_view input) const {
  if (argvIn.empty()) return base::Error("kein Programm angegeben");
  // Files instead of pipes: nothing can block on a full pipe, and a background child that keeps
  // the descriptors does not hold up the caller.
  Fd in(memfd_create("tool-stdin", MFD_CLOEXEC));
  Fd out(memfd_create("tool-stdout", MFD_CLOEXEC));
  if (in.get() < 0 || out.get() < 0) return base::Error::sys(errno, "memfd_create");
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; empty input
  // skips it and the tool sees end of file.
  for (size_t done = 0; done < input.size();) {
    ssize_t n = write(in.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::sys(errno, "write");
    done += static_cast<size_t>(n);
  }
  // The child's descriptor shares this file offset; without the rewind it would start reading at
  // the end and find no input.
  if (lseek(in.get(), 0, SEEK_SET) < 0) return base::Error::sys(errno, "lseek");

  FileActions fa;
  // The copies at 0 and 1 survive exec, while the originals close there. Standard error is not
  // redirected and goes where this process's own goes.
  posix_spawn_file_actions_adddup2(fa.get(), in.get(), 0);
  posix_spawn_file_actions_adddup2(fa.get(), out.get(), 1);

  std::vector<std::string> args = argvIn;
  auto argv = pointers(args);
  auto envStrings = environmentWith(display_);
  auto envp = pointers(envStrings);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, args[0].c_str(), fa.get(), nullptr, argv.data(), envp.data());
  if (err != 0) return base::Error::sys(err, args[0] + " starten");

  ToolResult result;
  // Waits without a time limit. A tool that exits with a failure code still gives a result, with
  // the code in `status`; errors are kept for failures of the launch or the file handling.
  result.status = waitStatus(pid);
  // The tool's writes moved the shared offset to the end of its output, so it is set back before
  // reading.
  if (lseek(out.get(), 0, SEEK_SET) < 0) return base::Error::sys(errno, "lseek");
  char buf[65536];
  while (true) {
    ssize_t n = read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::sys(errno, "read");
    if (n == 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  return result;
}

}  // namespace agenttest
