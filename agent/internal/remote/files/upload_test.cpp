/*
 * Drives uploads as the viewer would: a "put" request, then chunks, with the replies read back in
 * order and the scratch folder inspected afterwards. put() takes exactly one reply, so a test has
 * to take a "progress", "done" or "error" that follows before it calls put() again, or the replies
 * shift. Where silence is expected, the result of sync() must be empty. Tests that depend on time
 * move clock_ by hand instead of sleeping.
 */
#include "remote/files/upload.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "testing/remote/files/files_fixture.h"
#include "testing/remote/log_capture.h"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace filetest;
using namespace std::chrono_literals;

class UploadTest : public FilesTest {
 protected:
  // An empty `dir` stands for the scratch folder, so a request with a really empty folder cannot
  // be sent through here. `name` goes into the JSON unescaped: a caller writes one backslash as
  // two.
  std::string put(uint32_t id, const std::string& name, int64_t size, std::string dir = {}) {
    if (dir.empty()) dir = dir_.string();
    send(R"({"op":"put","id":)" + std::to_string(id) + R"(,"dir":")" + dir + R"(","name":")" +
         name + R"(","size":)" + std::to_string(size) + "}");
    return nextReply();
  }
  std::string d() const { return dir_.string(); }
  // Names in the scratch folder besides the home folder.
  std::vector<std::string> files() {
    auto n = names(dir_);
    std::erase(n, "home");
    return n;
  }
};

TEST_F(UploadTest, ChunksArriveInTemporaryFileAndAreRenamedWhenComplete) {
  EXPECT_EQ(put(7, "f.bin", 10), R"({"id":7,"op":"put","path":")" + d() + R"(/f.bin"})");
  sendChunk(7, "abcd");
  // 4 of 10 bytes cross no step, but the first chunk is reported because no progress was sent
  // before it.
  EXPECT_EQ(nextReply(), R"({"bytes":4,"id":7,"op":"progress"})");
  EXPECT_EQ(files(), (std::vector<std::string>{"f.bin.quorvane-teil"}));
  // While it runs, a listing shows neither the destination nor the temporary file.
  send(R"({"op":"list","path":")" + d() + R"("})");
  // The one entry is the home folder that files() leaves out.
  EXPECT_EQ(json(*next())["entries"].size(), 1u);
  // The chunk that completes the size gets "done" and no "progress".
  sendChunk(7, "efghij");
  EXPECT_EQ(nextReply(), R"({"bytes":10,"id":7,"op":"done","path":")" + d() + R"(/f.bin"})");
  EXPECT_EQ(files(), (std::vector<std::string>{"f.bin"}));
  EXPECT_EQ(readFile(dir_ / "f.bin"), "abcdefghij");
  // Holds under every file-creation mask, since the mode starts from 0644 and the mask can only
  // remove bits.
  EXPECT_EQ(fs::status(dir_ / "f.bin").permissions() & fs::perms::others_write, fs::perms::none);
  // Chunks after the end, for unknown ids and shorter than an id are ignored.
  sendChunk(7, "more");
  sendChunk(8, "x");
  sendRaw(kind::kUploadChunk, {7, 0, 0});
  EXPECT_TRUE(sync().empty());
  EXPECT_EQ(readFile(dir_ / "f.bin"), "abcdefghij");
}

// Private while it arrives, then the mode a file created directly in the folder would have.
TEST_F(UploadTest, AFinishedUploadGetsTheOrdinaryMode) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // A mask of 022 gives 0644 and 027 gives 0640.
  const auto expected = static_cast<fs::perms>(0644 & ~mask);
  // A mask of 077 gives 0600, the mode of the temporary file, so the test could not tell whether
  // the mode was changed at the end.
  if (expected == (fs::perms::owner_read | fs::perms::owner_write)) {
    GTEST_SKIP() << "this file-creation mask leaves an ordinary file as private as a temporary one";
  }
  put(1, "shared.txt", 4);
  sendChunk(1, "data");
  EXPECT_EQ(nextReply(), R"({"bytes":4,"id":1,"op":"done","path":")" + d() + R"(/shared.txt"})");
  EXPECT_EQ(fs::status(dir_ / "shared.txt").permissions() & fs::perms::mask, expected);
  // An empty file is finished at once, on the same path.
  put(2, "empty.txt", 0);
  EXPECT_EQ(nextReply(), R"({"bytes":0,"id":2,"op":"done","path":")" + d() + R"(/empty.txt"})");
  EXPECT_EQ(fs::status(dir_ / "empty.txt").permissions() & fs::perms::mask, expected);
}

// take() occupies the destination after "put" has already announced it. The final rename then
// fails with EEXIST and a new search finds the next free name, so the path in "done" can differ
// from the one in "put".
TEST_F(UploadTest, ANameTakenDuringTheUploadIsNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> take;
    const char* finalName;
  } cases[] = {
      {"f.txt", [&](const fs::path& p) { writeFile(p, "mine"); }, "f (2).txt"},
      {"g.txt", [](const fs::path& p) { fs::create_symlink("/nonexistent/target", p); },
       "g (2).txt"},
  };
  uint32_t id = 1;
  for (const auto& tc : cases) {
    const fs::path asked = dir_ / tc.name;
    EXPECT_EQ(put(id, tc.name, 4), R"({"id":)" + std::to_string(id) + R"(,"op":"put","path":")" +
                                       asked.string() + R"("})");
    // Private while incomplete.
    EXPECT_EQ(fs::status(asked.string() + ".quorvane-teil").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    tc.take(asked);
    // symlink_status() looks at the link itself; following it would report the dangling one as not
    // found.
    const auto taken = fs::symlink_status(asked);
    sendChunk(id, "data");
    EXPECT_EQ(nextReply(), R"({"bytes":4,"id":)" + std::to_string(id) + R"(,"op":"done","path":")" +
                               (dir_ / tc.finalName).string() + R"("})");
    // A replaced link would show up here as a regular file.
    EXPECT_EQ(fs::symlink_status(asked).type(), taken.type()) << tc.name;
    EXPECT_EQ(readFile(dir_ / tc.finalName), "data");
    ++id;
  }
  EXPECT_EQ(readFile(dir_ / "f.txt"), "mine");
}

TEST_F(UploadTest, EmptyFileIsDoneAtOnce) {
  LogCapture log;
  EXPECT_EQ(put(1, "empty.txt", 0), R"({"id":1,"op":"put","path":")" + d() + R"(/empty.txt"})");
  // start() finishes an upload of size 0 itself, so "done" follows "put" without a chunk.
  EXPECT_EQ(nextReply(), R"({"bytes":0,"id":1,"op":"done","path":")" + d() + R"(/empty.txt"})");
  EXPECT_EQ(files(), (std::vector<std::string>{"empty.txt"}));
  EXPECT_EQ(fs::file_size(dir_ / "empty.txt"), 0u);
  EXPECT_NE(log.lines().find("Dateiübertragung: " + d() + "/empty.txt empfangen (0 Bytes)\n"),
            std::string::npos);
}

TEST_F(UploadTest, FreeNames) {
  writeFile(dir_ / "a.txt", "old");
  writeFile(dir_ / "archive.tar.gz", "old");
  writeFile(dir_ / ".bashrc", "old");
  writeFile(dir_ / "noext", "old");
  // "b.txt" itself is free, but its temporary name is taken, which is enough to move on to "b
  // (2).txt".
  writeFile(dir_ / "b.txt.quorvane-teil", "other upload");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct Case {
    std::string name, want;
  };
  // The cases build on each other, as every upload leaves its file behind: the second "a.txt" also
  // finds "a (2).txt" taken, and the backslash case gets (3) because "/" used (2). Only the last
  // dot splits off the extension, so ".bashrc" has an empty stem and its number comes first.
  const Case cases[] = {
      {"a.txt", "a (2).txt"},
      {"a.txt", "a (3).txt"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {".bashrc", " (2).bashrc"},
      {"noext", "noext (2)"},
      {"b.txt", "b (2).txt"},
      {"dangling", "dangling (2)"},
      {"/", " (2)"},
      {"\\\\", " (3)"},
      {R"(C:\\Users\\tech\\report.pdf)", "report.pdf"},
      {"sub/dir/../x.txt", "x.txt"},
  };
  uint32_t id = 100;
  for (const auto& c : cases) {
    auto r = base::json::parse(put(id, c.name, 0));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ((*r)["path"], d() + "/" + c.want) << c.name;
    // Size 0 queues a "done" behind each "put"; it must be taken before the next case.
    EXPECT_EQ(json(*next())["op"], "done") << c.name;
    ++id;
  }
  EXPECT_EQ(readFile(dir_ / "a.txt"), "old");
  EXPECT_EQ(readFile(dir_ / "b.txt.quorvane-teil"), "other upload");
}

TEST_F(UploadTest, RefusedTargets) {
  writeFile(dir_ / "plain", "x");
  struct Case {
    std::string dir, name;
    int64_t size;
    std::string error;
  };
  const Case cases[] = {
      {"", "a", 1, "ungültiges Ziel"},
      {"   ", "a", 1, "ungültiges Ziel"},
      {d(), "", 1, "ungültiges Ziel"},
      {d(), "..", 1, "ungültiges Ziel"},
      {d(), "x\\\\..", 1, "ungültiges Ziel"},
      {d(), ".", 1, "ungültiges Ziel"},
      {d(), "a", -1, "ungültiges Ziel"},
      {d(), "a\\u0000.txt", 1, "ungültiges Ziel"},
      {d() + "/missing", "a", 1, "Nicht gefunden"},
      {d() + "/plain", "a", 1, "lstat " + d() + "/plain/a: Not a directory"},
  };
  for (const auto& c : cases) {
    // The id can stay the same for every case because a refused request registers no upload.
    send(R"({"op":"put","id":3,"dir":")" + c.dir + R"(","name":")" + c.name + R"(","size":)" +
         std::to_string(c.size) + "}");
    auto r = json(*next());
    EXPECT_EQ(r["op"], "put");
    EXPECT_EQ(r["id"], 3);
    EXPECT_EQ(r["error"], c.error) << c.dir << " " << c.name;
    EXPECT_FALSE(r.contains("path"));
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"plain"}));
}

TEST_F(UploadTest, IdInUseKeepsTheRunningUpload) {
  put(4, "first", 3);
  // The id is checked before a name is searched or a file created, so "second" leaves no trace.
  EXPECT_EQ(put(4, "second", 3), R"({"error":"Übertragung läuft bereits","id":4,"op":"put"})");
  sendChunk(4, "xyz");
  EXPECT_EQ(json(*next())["op"], "done");
  EXPECT_EQ(files(), (std::vector<std::string>{"first"}));
}

TEST_F(UploadTest, OneByteTooManyDropsTheUpload) {
  put(2, "f", 5);
  sendChunk(2, "abc");
  nextReply();
  // 3 bytes are stored and 3 more would make 6 of 5. The whole chunk is refused before anything is
  // written, not cut to fit.
  sendChunk(2, "def");
  EXPECT_EQ(nextReply(), R"({"error":"Mehr Daten als angekündigt","id":2,"op":"error"})");
  EXPECT_TRUE(files().empty());
  // These two bytes would have fitted exactly, but the upload is gone and its id unknown, so no
  // second error follows.
  sendChunk(2, "de");
  EXPECT_TRUE(sync().empty());
}

TEST_F(UploadTest, ProgressEveryQuarterMebibyteOrAfterAPause) {
  // The announced 1,048,576 bytes are never reached, so no "done" mixes with the progress replies.
  put(9, "big", 1 << 20);
  const std::string block(100000, 'z');
  sendChunk(9, block);  // first chunk: always reported
  EXPECT_EQ(json(*next())["bytes"], 100000);
  sendChunk(9, block);  // 200,000: no boundary, no pause
  sendChunk(9, "");     // empty data: nothing written, nothing crossed
  EXPECT_TRUE(sync().empty());
  // A step was crossed when the remainder is smaller than the chunk: 200,000 % 262,144 is 200,000,
  // not below 100,000, while 300,000 leaves 37,856, which is.
  sendChunk(9, block);  // 300,000 passes 262,144
  EXPECT_EQ(json(*next())["bytes"], 300000);
  clock_.advance(300ms);
  sendChunk(9, "");  // exactly 300 ms is not more than 300 ms
  EXPECT_TRUE(sync().empty());
  clock_.advance(1ms);
  // 301 ms have passed since the last report, so even an empty chunk brings one, with an unchanged
  // count.
  sendChunk(9, "");
  EXPECT_EQ(json(*next())["bytes"], 300000);
  // Landing exactly on a multiple leaves remainder 0 and counts as crossing it. The clock has not
  // moved since the last report, so the pause plays no part.
  sendChunk(9, std::string(224288, 'z'));  // exactly to 524,288
  EXPECT_EQ(json(*next())["bytes"], 524288);
}

TEST_F(UploadTest, WriteFailureEndsTheUploadAndRemovesTheTemporaryFile) {
  // A file size limit makes the write fail like a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; once it is ignored, write() fails with EFBIG instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  put(6, "huge", 10000);
  // The first write can store just the 4096 bytes below the limit; the loop then tries the rest
  // and gets the error.
  sendChunk(6, std::string(10000, 'q'));
  const std::string reply = nextReply();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(reply, R"({"error":"write )" + d() +
                       R"(/huge.quorvane-teil: File too large","id":6,"op":"error"})");
  EXPECT_TRUE(files().empty());
}

TEST_F(UploadTest, RemovedFolderEndsTheUploadWithAnError) {
  const int fdsBefore = openFds();
  fs::create_directory(dir_ / "target");
  put(1, "f", 4, (dir_ / "target").string());
  sendChunk(1, "ab");
  nextReply();
  // This also unlinks the open temporary file. Writing the last bytes still works through the
  // descriptor, so the failure comes only from the rename, as ENOENT.
  fs::remove_all(dir_ / "target");
  sendChunk(1, "cd");
  EXPECT_EQ(nextReply(), R"({"error":"Nicht gefunden","id":1,"op":"error"})");
  EXPECT_TRUE(files().empty());
  // The descriptor has to be closed on the failure path too.
  EXPECT_EQ(openFds(), fdsBefore);
}

TEST_F(UploadTest, CancelDropsTheUpload) {
  LogCapture log;
  put(3, "c.txt", 10);
  sendChunk(3, "abc");
  nextReply();
  send(R"({"op":"cancel","id":3})");
  EXPECT_TRUE(sync().empty());
  EXPECT_TRUE(files().empty());
  EXPECT_NE(log.lines().find("Dateiübertragung: Hochladen von " + d() + "/c.txt abgebrochen\n"),
            std::string::npos);
  // The id is free again.
  EXPECT_EQ(put(3, "c.txt", 0), R"({"id":3,"op":"put","path":")" + d() + R"(/c.txt"})");
}

TEST_F(UploadTest, AtMostSixteenAtOnce) {
  // Each upload announces one byte and receives none, so all of them stay open.
  for (uint32_t id = 1; id <= kMaxTransfers; ++id) put(id, "u" + std::to_string(id), 1);
  EXPECT_EQ(put(99, "one-more", 1),
            R"({"error":"Zu viele gleichzeitige Übertragungen","id":99,"op":"put"})");
  // The refused upload created no temporary file.
  EXPECT_EQ(files().size(), kMaxTransfers);
  // A finished upload makes room.
  sendChunk(1, "x");
  nextReply();
  EXPECT_EQ(put(99, "one-more", 1), R"({"id":99,"op":"put","path":")" + d() + R"(/one-more"})");
}

TEST_F(UploadTest, AnUploadSilentForTenMinutesIsDropped) {
  LogCapture log;
  put(1, "idle.txt", 10);
  put(2, "busy.txt", 10);
  sendChunk(1, "abc");
  nextReply();
  clock_.blockUntilWaiters(1);
  // At 9:59 both uploads are still within their limit. The chunk below moves the second one's
  // deadline from 10:00 to 19:59.
  clock_.advance(kUploadIdle - 1s);
  // The other upload's data comes at the last moment; the first upload's does not count for it.
  sendChunk(2, "abc");
  nextReply();
  clock_.blockUntilWaiters(1);
  // At exactly 10:00 the first upload is due: one is kept only while its deadline lies in the
  // future.
  clock_.advance(1s);
  EXPECT_EQ(nextReply(), R"({"error":"Zeitüberschreitung","id":1,"op":"error"})");
  EXPECT_EQ(files(), (std::vector<std::string>{"busy.txt.quorvane-teil"}));
  EXPECT_NE(log.lines().find("Dateiübertragung: Hochladen von " + d() + "/idle.txt abgebrochen\n"),
            std::string::npos);
  // Its late data is ignored; the id is free again.
  sendChunk(1, "defghij");
  EXPECT_TRUE(sync().empty());
  // This reaches 20:00, past the second upload's deadline of 19:59.
  clock_.advance(kUploadIdle);
  EXPECT_EQ(nextReply(), R"({"error":"Zeitüberschreitung","id":2,"op":"error"})");
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace remote
