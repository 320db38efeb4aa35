/*
 * Tests the logger through its real file. The fixture points HOME at a temporary directory and
 * sends the standard-error copy to /dev/null; each test then calls setupLog, which reads HOME at
 * that moment, logs, and reads the file back. The logger's state belongs to the whole process, so
 * a test must set it up again before relying on the file. The last test forks to have two
 * processes append to one file.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace base {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time out of each other's directory.
    home_ = fs::temp_directory_path() / ("logtest-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    devnull_ = ::open("/dev/null", O_WRONLY);
    oldErr_ = setLogStderrFd(devnull_);
  }
  void TearDown() override {
    // Restored before the close, so that the logger is not left with a closed descriptor.
    setLogStderrFd(oldErr_);
    ::close(devnull_);
    fs::remove_all(home_);
  }
  std::string path() const { return logFilePath(home_.string()); }
  std::string read() const {
    std::ifstream f(path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path home_;
  int devnull_ = -1;
  int oldErr_ = -1;
};

TEST_F(LogTest, CreatesDirectoryAndFileOwnerOnly) {
  setupLog("");
  logLine("hallo");
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(path()).parent_path().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(path(), (home_ / "Library/Logs/Quorvane/handreach.log").string());
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hallo\n$)");
  EXPECT_TRUE(std::regex_match(read(), line)) << read();
}

TEST_F(LogTest, HostPrefixOnEveryLineAndNoDoubleLineFeed) {
  setupLog("[sitzung] ");
  logLine("eins\n");
  logf("Fernsteuerung: verbunden (Sitzung %s)", "abc");
  std::regex two(
      R"(^\[sitzung\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} eins\n\[sitzung\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Fernsteuerung: verbunden \(Sitzung abc\)\n$)");
  EXPECT_TRUE(std::regex_match(read(), two)) << read();
}

// A peer's text (a file name from the viewer, a service error message) formatted into a line can
// neither start a line of its own nor send a terminal control sequence.
TEST(LogLine, ControlCharactersFromPeersAreEscaped) {
  struct Case {
    // A string_view rather than a char pointer, since one row contains a NUL byte and needs its
    // explicit length of 6.
    std::string_view message;
    std::string_view written;
  };
  const Case cases[] = {
      {"Datei a.txt\n[sitzung] 2026/01/01 00:00:00 Fernsteuerung: beendet",
       "Datei a.txt\\n[sitzung] 2026/01/01 00:00:00 Fernsteuerung: beendet"},
      {"x\ry", "x\\ry"},
      {"a\tb", "a\\tb"},
      {"\x1b[2Jweg", "\\x1b[2Jweg"},
      {std::string_view("nul\0da", 6), "nul\\x00da"},
      {"del\x7f", "del\\x7f"},
      {"Grüße\n", "Grüße"},      // the line's own end is no control character
      {"zwei\n\n", "zwei\\n"},   // only one line feed ends the line
      {"C:\\Pfad", "C:\\Pfad"},  // backslashes stay as they are
  };
  for (const auto& c : cases) {
    std::string line = formatLogLine("", c.message);
    // The prefix is empty, so the message starts after the stamp: ten characters of date, a blank,
    // eight of time and a blank make 20.
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line.substr(20), std::string(c.written) + "\n") << c.message;
  }
}

// Only a file larger than the limit is emptied; one of exactly the limit is kept and appended to.
TEST_F(LogTest, SizeLimitBoundary) {
  struct Case {
    long long size;
    bool emptied;
  } cases[] = {{kLogSizeLimit, false}, {kLogSizeLimit + 1, true}};
  for (const auto& c : cases) {
    fs::create_directories(fs::path(path()).parent_path());
    fs::remove(path());
    { std::ofstream(path()) << std::string(static_cast<size_t>(c.size), 'x'); }
    setupLog("");
    logLine("neu");
    auto size = static_cast<long long>(fs::file_size(path()));
    if (c.emptied) {
      // After truncation only the new line is left: 20 for the stamp, 3 for "neu" and the line
      // feed, 24 bytes.
      EXPECT_LT(size, 100) << c.size;
    } else {
      EXPECT_GT(size, c.size) << c.size;
    }
  }
}

TEST_F(LogTest, UnopenableFileFallsBackToStandardError) {
  // Opening a directory for writing fails, so the logger has no file and writes to its error
  // descriptor alone.
  fs::create_directories(path());  // a directory where the file should be
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pipe stands in for standard error; the short line fits its buffer, so writing before
  // anyone reads does not block.
  setLogStderrFd(fds[1]);
  setupLog("");
  logLine("nur stderr");
  char buf[256] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf).find("nur stderr\n"), std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(LogTest, MissingHomeUsesRelativePath) {
  unsetenv("HOME");
  EXPECT_EQ(logFilePath(""), "Library/Logs/Quorvane/handreach.log");
  auto cwd = fs::current_path();
  fs::current_path(home_);
  setupLog("");
  logLine("relativ");
  EXPECT_TRUE(fs::exists(home_ / "Library/Logs/Quorvane/handreach.log"));
  // Leaves home_ before TearDown removes it, so later tests do not run in a deleted working
  // directory.
  fs::current_path(cwd);
}

TEST_F(LogTest, LinesStayWholeAcrossProcesses) {
  setupLog("");
  constexpr int kLines = 400;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      // Each child opens the file anew, so the two share no file offset and append mode alone
      // places each line at the end.
      setupLog(k ? "[sitzung] " : "");
      std::string body(300, static_cast<char>('a' + k));
      for (int i = 0; i < kLines; ++i) logLine(body);
      ::_exit(0);
    }
  }
  // Both children must have finished before the file is read, or the count would come up short.
  for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  std::istringstream in(read());
  std::string l;
  int count = 0;
  // A line torn or mixed between the processes would not have exactly 300 equal letters after its
  // stamp.
  std::regex whole(R"(^(\[sitzung\] )?\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (a{300}|b{300})$)");
  while (std::getline(in, l)) {
    ++count;
    ASSERT_TRUE(std::regex_match(l, whole)) << l.substr(0, 80);
  }
  // The pattern cannot notice a lost line; the total of 800 does.
  EXPECT_EQ(count, 2 * kLines);
}

}  // namespace
}  // namespace base
