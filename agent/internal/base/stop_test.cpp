/*
 * Checks that a stop travels from parent to child, over several levels, and not upwards or to
 * siblings.
 */
#include "base/stop.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ChildStop, ParentEndsChildNeverReverse) {
  std::stop_source parent;
  ChildStop a(parent.get_token());
  ChildStop b(parent.get_token());
  a.stop();
  EXPECT_TRUE(a.stopped());
  EXPECT_FALSE(parent.stop_requested());
  EXPECT_FALSE(b.stopped());
  parent.request_stop();
  EXPECT_TRUE(b.stopped());
  EXPECT_TRUE(b.token().stop_requested());
}

TEST(ChildStop, ChildOfStoppedParentStartsStopped) {
  std::stop_source parent;
  // A std::stop_callback built on an already stopped token runs inside its constructor, so the
  // child is stopped before its own constructor returns.
  parent.request_stop();
  ChildStop c(parent.get_token());
  EXPECT_TRUE(c.stopped());
}

TEST(ChildStop, GrandchildFollowsGrandparent) {
  std::stop_source root;
  ChildStop child(root.get_token());
  ChildStop grandchild(child.token());
  root.request_stop();
  EXPECT_TRUE(grandchild.stopped());
}

}  // namespace
}  // namespace base
