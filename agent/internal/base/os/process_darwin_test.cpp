// The macOS way of finding the own executable, with the system's report served by a stand-in for
// _NSGetExecutablePath.
#include "base/os/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// What the stand-in reports; `fail` makes it fail even with a large enough buffer.
std::string reportedPath;
bool reportFails = false;
int reportCalls = 0;

}  // namespace

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
  ++reportCalls;
  const auto need = static_cast<uint32_t>(reportedPath.size() + 1);
  if (reportFails || *bufsize < need) {
    *bufsize = need;
    return -1;
  }
  std::memcpy(buf, reportedPath.c_str(), need);
  return 0;
}

namespace base::os {
namespace {

namespace fs = std::filesystem;

TEST(ExecutableFromReport, Cases) {
  struct Case {
    const char* report;
    const char* startDir;
    const char* want;
  } cases[] = {
      {"/Applications/Handreach.app/Contents/MacOS/velkor", "/Users/anna",
       "/Applications/Handreach.app/Contents/MacOS/velkor"},
      {"/opt/velkor", "", "/opt/velkor"},
      // The app as shipped: started by Finder with an absolute path, or from Terminal inside the
      // bundle's folder.
      {"/Applications/Quorvane Handreach.app/Contents/MacOS/velkor", "/",
       "/Applications/Quorvane Handreach.app/Contents/MacOS/velkor"},
      {"./Quorvane Handreach.app/Contents/MacOS/velkor", "/Users/anna/Downloads",
       "/Users/anna/Downloads/Quorvane Handreach.app/Contents/MacOS/velkor"},
      {"./velkor", "/Users/anna", "/Users/anna/velkor"},
      {"bin/velkor", "/Users/anna", "/Users/anna/bin/velkor"},
      {"../b/velkor", "/Users/anna/", "/Users/anna/../b/velkor"},
      {"velkor", "/", "/velkor"},
      {"./velkor", "", ""},
      {"velkor", "relative/dir", ""},
      {"", "/Users/anna", ""},
      {"./", "/Users/anna", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(executableFromReport(c.report, c.startDir), c.want)
        << "report " << c.report << ", start " << c.startDir;
  }
}

// A program file under a temporary folder, reached through a symbolic link to that folder.
class OwnExecutableDarwin : public ::testing::Test {
 protected:
  void SetUp() override {
    startDir_ = fs::current_path();
    dir_ = fs::canonical(fs::temp_directory_path()) / ("own-exe-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "real");
    std::ofstream(dir_ / "real" / "velkor") << "program";
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    reportFails = false;
    reportCalls = 0;
  }
  void TearDown() override {
    fs::current_path(startDir_);
    fs::remove_all(dir_);
  }
  fs::path startDir_, dir_;
};

TEST_F(OwnExecutableDarwin, ResolvesSymbolicLinks) {
  reportedPath = (dir_ / "link" / "velkor").string();
  EXPECT_EQ(ownExecutable(), (dir_ / "real" / "velkor").string());
}

TEST_F(OwnExecutableDarwin, FindsTheExecutableInsideTheAppBundle) {
  // The bundle's name has a space, and the folder holding it is reached through a link (as
  // /Applications entries or a translocated download are): the supervisor must start the very
  // file inside Contents/MacOS, not something next to the bundle.
  const fs::path bundle = dir_ / "real" / "Quorvane Handreach.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  std::ofstream(bundle / "Contents" / "MacOS" / "velkor") << "program";
  reportedPath =
      (dir_ / "link" / "Quorvane Handreach.app" / "Contents" / "MacOS" / "velkor").string();
  EXPECT_EQ(ownExecutable(), (bundle / "Contents" / "MacOS" / "velkor").string());
}

TEST_F(OwnExecutableDarwin, RelativeReportIsTakenFromTheStartDirectory) {
  // The test process started in startDir_; a later change of directory must not matter.
  const fs::path local = startDir_ / ("own-exe-probe-" + std::to_string(::getpid()));
  std::ofstream(local) << "program";
  fs::current_path(dir_ / "real");
  reportedPath = "./" + local.filename().string();
  std::string got = ownExecutable();
  fs::remove(local);
  EXPECT_EQ(got, fs::canonical(startDir_).string() + "/" + local.filename().string());
}

TEST_F(OwnExecutableDarwin, LongReportNeedsASecondCall) {
  // Longer than the first buffer: the system says how much it needs.
  std::string path = dir_.string();
  while (path.size() < 3000) path += "/.";
  reportedPath = path + "/link/velkor";
  EXPECT_EQ(ownExecutable(), (dir_ / "real" / "velkor").string());
  EXPECT_EQ(reportCalls, 2);
}

TEST_F(OwnExecutableDarwin, NothingFoundIsEmpty) {
  reportedPath = (dir_ / "real" / "gone").string();
  EXPECT_EQ(ownExecutable(), "");
  reportedPath = "";
  EXPECT_EQ(ownExecutable(), "");
  reportedPath = (dir_ / "real" / "velkor").string();
  reportFails = true;
  EXPECT_EQ(ownExecutable(), "");
}

}  // namespace
}  // namespace base::os
