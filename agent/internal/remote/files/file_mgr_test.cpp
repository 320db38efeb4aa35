/*
 * Drives a live manager through the fixture and checks three things: the replies, the files left
 * on disk and the number of open descriptors. Requests go in as JSON text and upload data as
 * chunks, while replies and download chunks come back in one outgoing stream. Because ignored
 * messages produce nothing, those tests expect an empty result from sync() instead of waiting for
 * an answer.
 */
#include "remote/files/file_mgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/remote/files/files_fixture.h"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace filetest;

TEST_F(FilesTest, MalformedAndUnknownRequestsGetNoReply) {
  send("not json");
  // The operation is compared exactly, so upper case matches no branch of request(); only member
  // names may vary in case, as the next test shows.
  send(R"({"op":"LIST"})");
  send(R"({"op":"ack","id":-1,"bytes":1})");
  send(R"({"op":"cancel","id":99})");
  send(R"({"op":"ack","id":99,"bytes":1})");
  send(R"({"op":"frobnicate"})");
  sendRaw(kind::kUploadChunk, {1, 2, 3});
  // A reply kind is outgoing only, so the worker loop skips it without decoding the payload.
  sendRaw(kind::kFileReply, {'{', '}'});
  EXPECT_TRUE(sync().empty());
}

TEST_F(FilesTest, CapitalisedMemberNamesAreUnderstood) {
  send(R"({"OP":"mkdir","PATH":"~documents","NAME":"x"})");
  // On success "error" is present but empty, and "path" names the folder that was asked for, not
  // the new one inside it.
  EXPECT_EQ(nextReply(),
            R"({"error":"","op":"mkdir","path":")" + (home_ / "Documents").string() + R"("})");
  EXPECT_TRUE(fs::is_directory(home_ / "Documents" / "x"));
}

TEST_F(FilesTest, CancelWithOneIdStopsUploadAndDownloadWithoutReply) {
  const int fdsBefore = openFds();
  // Two windows of data, so the download cannot finish without an "ack" and is still running when
  // the cancel arrives.
  writeFile(dir_ / "big", std::string(2 * kDownloadWindow, 'x'));
  send(R"({"op":"get","id":5,"path":")" + (dir_ / "big").string() + R"("})");
  send(R"({"op":"put","id":5,"dir":")" + dir_.string() + R"(","name":"up.txt","size":10})");
  // The download sends one window of chunks, then waits for an "ack".
  int chunks = 0;
  int replies = 0;
  // One window is 1048576 / 65536 = 16 chunks. The download has its own thread, so chunks and the
  // two replies may interleave in any order.
  while (chunks < 16 || replies < 2) {
    auto m = next();
    ASSERT_TRUE(m);
    ((*m)[0] == kind::kDownloadChunk ? chunks : replies)++;
  }
  clock_.blockUntilWaiters(1);
  EXPECT_TRUE(fs::exists(dir_ / "up.txt.quorvane-teil"));

  send(R"({"op":"cancel","id":5})");
  // Acknowledges all 2 * 1048576 bytes, which would let a download that was still alive send its
  // second half.
  send(R"({"op":"ack","id":5,"bytes":2097152})");
  sendChunk(5, "abc");
  EXPECT_TRUE(sync().empty());
  EXPECT_FALSE(fs::exists(dir_ / "up.txt.quorvane-teil"));
  EXPECT_FALSE(fs::exists(dir_ / "up.txt"));
  endSession();
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(openFds(), fdsBefore);
}

TEST_F(FilesTest, SessionEndDropsUploadsAndStopsDownloads) {
  const int fdsBefore = openFds();
  writeFile(dir_ / "big", std::string(2 * kDownloadWindow, 'x'));
  send(R"({"op":"put","id":1,"dir":")" + dir_.string() + R"(","name":"a.bin","size":100})");
  sendChunk(1, "hello");
  send(R"({"op":"get","id":2,"path":")" + (dir_ / "big").string() + R"("})");
  sync();
  EXPECT_TRUE(fs::exists(dir_ / "a.bin.quorvane-teil"));
  session_.request_stop();
  // A request after the end is not handled.
  const std::string late = R"({"op":"mkdir","path":")" + dir_.string() + R"(","name":"late"})";
  // The queue still takes the event, but the loop tests the stop token after each wait and leaves
  // before handling it, so no folder "late" appears.
  EXPECT_TRUE(mgr_->in().try_push(InEvent{kind::kFileRequest, {late.begin(), late.end()}}));
  mgr_.reset();  // waits for the worker and the download task
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"big", "home"}));
  EXPECT_EQ(openFds(), fdsBefore);
}

}  // namespace
}  // namespace remote
