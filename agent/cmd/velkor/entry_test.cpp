/*
 * Checks the role switch against a table of argument lists, passed in the form main receives them.
 */
#include "velkor/entry.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(Entry, RoleWord) {
  struct Case {
    std::vector<const char*> args;
    bool host;
  } cases[] = {
      {{"velkor"}, false},
      {{"velkor", "remote-host"}, true},
      {{"velkor", "remote-host", "x"}, true},
      {{"velkor", "Remote-Host"}, false},
      {{"velkor", "remote-host "}, false},
      {{"velkor", "--remote-host"}, false},
      {{"velkor", "x", "remote-host"}, false},
      {{"velkor", ""}, false},
  };
  for (const auto& c : cases) {
    // These arrays have no closing null pointer, so argc alone bounds the access: with one
    // argument, argv[1] must not be read.
    EXPECT_EQ(isHostRole(static_cast<int>(c.args.size()), c.args.data()), c.host)
        << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

}  // namespace
}  // namespace velkor
