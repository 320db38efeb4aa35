#include "remote/encode/processors.h"

#include <gtest/gtest.h>

#include <climits>

#include "remote/encode/frame_encoder.h"

namespace remote {
namespace {

TEST(Processors, CountFallsBackToOnlineThenOne) {
  struct Case {
    int affinity;
    long online;
    int want;
  } cases[] = {
      {4, 8, 4},   // the mask allows fewer than are online
      {0, 8, 8},   // no mask (macOS) or no answer: the online processors
      {-1, 6, 6},  //
      {0, 0, 1},   // nothing known: still one
      {0, -1, 1},  //
      {0, long(INT_MAX) + 5, INT_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processorCount(c.affinity, c.online), c.want) << c.affinity << " / " << c.online;
  }
}

TEST(Processors, EncoderLeavesOneProcessorToTheDeskLoop) {
  const int n = usableProcessors();
  ASSERT_GE(n, 1);
  EXPECT_EQ(FrameEncoder::defaultWorkers(), n > 1 ? n - 1 : 1);
}

}  // namespace
}  // namespace remote
