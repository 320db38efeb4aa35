/*
 * Checks the volume filter on a scratch folder that holds three links and one real directory.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "remote/files/places.h"

namespace remote {
namespace {

namespace fs = std::filesystem;

TEST(Volumes, StartupVolumeLinkIsLeftOut) {
  char tmpl[] = "/tmp/volumes-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path v = tmpl;
  fs::create_directory_symlink("/", v / "Macintosh HD");
  fs::create_directory(v / "USB");
  // Its target does not exist, so realpath fails and the entry must still be listed.
  fs::create_directory_symlink(v / "nowhere", v / "Gone");
  fs::create_directory_symlink("/tmp", v / "Elsewhere");
  // Sorted by name, although "USB" was created before the other two.
  EXPECT_EQ(volumeRoots(v.string()),
            (std::vector<std::string>{(v / "Elsewhere").string(), (v / "Gone").string(),
                                      (v / "USB").string()}));
  fs::remove_all(v);
  EXPECT_TRUE(volumeRoots(v.string()).empty());
}

}  // namespace
}  // namespace remote
