/*
 * Table tests for the path rules, each row pairing an input with its expected text and printing
 * the input on failure. The purely lexical rules run without a fixture. The shortcut test needs
 * one because its results depend on the home folder.
 */
#include "remote/files/paths.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "remote/files/places.h"
#include "testing/remote/files/files_fixture.h"

namespace remote {
namespace {

using namespace filetest;

TEST(Paths, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},      {"//a//b/", "/a/b"}, {"/a/./b/../c/", "/a/c"},
      {"/..", "/"},      {"/../a", "/a"}, {"a/..", "."},       {"a/../..", ".."},
      {"../a/..", ".."}, {"./a", "a"},    {"~/x", "~/x"},      {"a/b/../../../c", "../c"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Paths, LastElementAndParent) {
  // The " a " row pins that lastElement does not trim; callers do that themselves.
  const std::pair<const char*, const char*> last[] = {
      {"", "."}, {"///", "/"}, {"a/b/", "b"}, {"name", "name"}, {"/x", "x"}, {" a ", " a "},
  };
  for (auto [in, want] : last) EXPECT_EQ(lastElement(in), want) << in;
  // "/" and "." are their own folder part, so they report no parent.
  const std::pair<const char*, const char*> parent[] = {
      {"/", ""}, {"/tmp", "/"}, {"/a/b", "/a"}, {"a", "."}, {"a/b", "a"}, {".", ""},
  };
  for (auto [in, want] : parent) EXPECT_EQ(parentPath(in), want) << in;
}

TEST_F(FilesTest, ResolvePathShortcuts) {
  const std::string h = home_.string();
  const std::pair<const char*, std::string> cases[] = {
      {"  ~DownLoads \t", h + "/Downloads"},
      {"~", h},
      {"~DESKTOP", h + "/Desktop"},
      {"~documents", h + "/Documents"},
      {"~/Desktop", "~/Desktop"},
      {"~root", "~root"},
      {"", ""},
      {"   ", ""},
      {" /a/../b/ ", "/b"},
  };
  // These rows need HOME, so they run before it is removed below.
  for (const auto& [in, want] : cases) EXPECT_EQ(resolvePath(in), want) << in;
  ::unsetenv("HOME");
  // Without a home folder a shortcut falls back to the top level, the same result as for empty
  // text.
  EXPECT_EQ(resolvePath("~desktop"), "");
  EXPECT_TRUE(userPlaces().empty());
}

}  // namespace
}  // namespace remote
