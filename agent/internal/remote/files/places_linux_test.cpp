/*
 * Runs mountRoots() on a hand-written mount table over real scratch directories, so no actual
 * mounts are needed, then checks roots() on the running system.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "remote/files/places.h"
#include "testing/remote/files/files_fixture.h"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace filetest;

TEST(Places, MountRootsBelowTheWatchedFolders) {
  char tmpl[] = "/tmp/mounts-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path d = tmpl;
  fs::create_directories(d / "media" / "usb stick");
  fs::create_directories(d / "media" / "disk");
  fs::create_directories(d / "other" / "x");
  const fs::path table = d / "mounts";
  // Each row meets a different rule: "/" and "other/x" lie outside the watched folders, "gone"
  // does not exist, and "media" is not below itself. The mount table writes a space as \040, which
  // is decoded before the path is checked.
  writeFile(table,
            "/dev/sda1 / ext4 rw 0 0\n"
            "/dev/sdb1 " +
                (d / "media" / "usb\\040stick").string() +
                " vfat rw 0 0\n"
                "/dev/sdc1 " +
                (d / "media" / "disk").string() +
                " ext4 rw 0 0\n"
                "/dev/sdd1 " +
                (d / "media" / "gone").string() +
                " ext4 rw 0 0\n"
                "/dev/sde1 " +
                (d / "media").string() +
                " ext4 rw 0 0\n"
                "/dev/sdf1 " +
                (d / "other" / "x").string() + " ext4 rw 0 0\n");
  EXPECT_EQ(mountRoots(table.string(), {(d / "media").string(), "/nonexistent"}),
            (std::vector<std::string>{(d / "media" / "disk").string(),
                                      (d / "media" / "usb stick").string()}));
  // A table that cannot be opened gives an empty list, not an error.
  EXPECT_TRUE(mountRoots((d / "absent").string(), {(d / "media").string()}).empty());
  fs::remove_all(d);
  EXPECT_EQ(roots().front(), "/");
}

}  // namespace
}  // namespace remote
