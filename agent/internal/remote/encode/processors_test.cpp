/*
 * Checks that the default pool is one below the usable processors: 8 give 7, 1 gives 1.
 */
#include "remote/encode/processors.h"

#include <gtest/gtest.h>

#include "remote/encode/frame_encoder.h"

namespace remote {
namespace {

TEST(Processors, EncoderLeavesOneProcessorToTheDeskLoop) {
  const int n = usableProcessors();
  ASSERT_GE(n, 1);
  EXPECT_EQ(FrameEncoder::defaultWorkers(), n > 1 ? n - 1 : 1);
}

}  // namespace
}  // namespace remote
