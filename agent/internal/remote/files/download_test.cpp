#include "remote/files/download.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "remote/files/file_mgr.h"
#include "testing/remote/files/files_fixture.h"
#include "testing/remote/log_capture.h"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace filetest;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1048576;

class DownloadTest : public FilesTest {
 protected:
  void get(uint32_t id, const fs::path& p) {
    send(R"({"op":"get","id":)" + std::to_string(id) + R"(,"path":")" + p.string() + R"("})");
  }
  void ack(uint32_t id, int64_t bytes) {
    send(R"({"op":"ack","id":)" + std::to_string(id) + R"(,"bytes":)" + std::to_string(bytes) +
         "}");
  }
  // Takes `n` chunks of transfer `id` and returns their data.
  std::string chunks(int n, uint32_t id) {
    std::string data;
    for (int i = 0; i < n; ++i) {
      auto m = next();
      if (!m) return data;
      EXPECT_EQ((*m)[0], kind::kDownloadChunk) << text(*m);
      uint32_t got;
      std::memcpy(&got, m->data() + 1, 4);
      EXPECT_EQ(got, id);
      EXPECT_GE(m->size(), 6u);
      EXPECT_LE(m->size(), 5 + kDownloadBlock);
      data.append(m->begin() + 5, m->end());
    }
    return data;
  }
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 65536);
    return s;
  }
};

TEST_F(DownloadTest, SmallFilesAndRefusals) {
  const std::pair<const char*, size_t> small[] = {{"empty", 0}, {"block", kDownloadBlock}};
  uint32_t id = 1;
  for (const auto& [name, size] : small) {
    writeFile(dir_ / name, pattern(size));
    get(id, dir_ / name);
    const std::string n = std::to_string(size), i = std::to_string(id);
    EXPECT_EQ(nextReply(),
              R"({"id":)" + i + R"(,"name":")" + name + R"(","op":"get","size":)" + n + "}");
    EXPECT_EQ(chunks(size == 0 ? 0 : 1, id), pattern(size));
    EXPECT_EQ(nextReply(), R"({"bytes":)" + n + R"(,"id":)" + i + R"(,"op":"done"})");
    ++id;
  }

  // Named pipes, sockets and devices are refused without being read (or opened).
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (dir_ / "sock").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string notAFile = "Nur gewöhnliche Dateien können heruntergeladen werden";
  const std::string empty = (dir_ / "empty").string();
  struct Refusal {
    std::string path;  // as the request's JSON text has it
    std::string error;
  };
  const Refusal refusals[] = {
      {dir_.string(), "Ordner können nicht direkt heruntergeladen werden"},
      {(dir_ / "missing").string(), "Nicht gefunden"},
      {"", "Nicht gefunden"},
      {(dir_ / "pipe").string(), notAFile},
      {sockPath, notAFile},
      {"/dev/zero", notAFile},
      {empty + "\\u0000x", "open " + empty + std::string(1, '\0') + "x: Invalid argument"},
  };
  for (const auto& c : refusals) {
    get(id, c.path);
    auto r = json(*next());
    EXPECT_EQ(r["error"], c.error) << c.path;
    EXPECT_EQ(r["op"], "get");
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r.size(), 3u) << r.dump();
    ++id;
  }
  ::close(sock);
}

TEST_F(DownloadTest, CompletedDownloadIsLogged) {
  LogCapture log;
  writeFile(dir_ / "small.txt", "hello");
  get(1, dir_ / "small.txt");
  nextReply();
  EXPECT_EQ(chunks(1, 1), "hello");
  nextReply();
  EXPECT_NE(log.lines().find("Dateiübertragung: " + (dir_ / "small.txt").string() +
                             " gesendet (5 Bytes)\n"),
            std::string::npos);
}

TEST_F(DownloadTest, WindowOfOneMebibyteThenTimeOut) {
  writeFile(dir_ / "big", pattern(3 * kMiB));
  get(1, dir_ / "big");
  nextReply();
  EXPECT_EQ(chunks(16, 1), pattern(kMiB));
  clock_.blockUntilWaiters(1);
  EXPECT_TRUE(sync().empty());  // nothing beyond the window
  clock_.advance(59s);
  EXPECT_TRUE(sync().empty());
  clock_.advance(1s);
  EXPECT_EQ(nextReply(), R"({"error":"Zeitüberschreitung","id":1,"op":"error"})");
  // The transfer is over: an "ack" moves nothing any more.
  ack(1, 3 * kMiB);
  EXPECT_TRUE(sync().empty());
}

TEST_F(DownloadTest, AcksMoveTheWindow) {
  const std::string content = pattern(3 * kMiB + 100);
  writeFile(dir_ / "big", content);
  get(7, dir_ / "big");
  nextReply();
  std::string got = chunks(16, 7);
  clock_.blockUntilWaiters(1);
  ack(7, kMiB / 2);  // half a window more
  got += chunks(8, 7);
  clock_.blockUntilWaiters(1);
  EXPECT_TRUE(sync().empty());
  ack(7, 10 * kMiB);  // ahead of what was sent: the rest goes at once
  got += chunks(25, 7);
  EXPECT_EQ(nextReply(), R"({"bytes":3145828,"id":7,"op":"done"})");
  EXPECT_EQ(got, content);
}

// The file is changed while the sender waits for an "ack" after its first window.
TEST_F(DownloadTest, AFileChangedDuringTheTransfer) {
  struct Case {
    const char* name;
    int64_t size;  // when asked for
    std::function<void(const fs::path&)> change;
    int64_t wantSent;  // what arrives, a prefix of pattern()
    bool wantDone;     // else the error that the file changed
  };
  const Case cases[] = {
      // Truncated: the remaining bytes, then the error.
      {"shrinks", 2 * kMiB, [](const fs::path& p) { fs::resize_file(p, kMiB + kMiB / 2); },
       kMiB + kMiB / 2, false},
      // Grown past an announced size inside a block: the block that passes it, then the error.
      {"grows", kMiB + 100, [](const fs::path& p) { writeFile(p, pattern(2 * kMiB)); },
       kMiB + kDownloadBlock, false},
      // Grown past an announced size on a block boundary: exactly that much.
      {"grows2", 2 * kMiB, [](const fs::path& p) { writeFile(p, pattern(3 * kMiB)); }, 2 * kMiB,
       true},
      // Moved: the open file is still sent completely.
      {"before", kMiB + 5, [&](const fs::path& p) { fs::rename(p, dir_ / "after"); }, kMiB + 5,
       true},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir_ / c.name, pattern(c.size));
    get(id, dir_ / c.name);
    nextReply();
    std::string got = chunks(16, id);
    clock_.blockUntilWaiters(1);
    c.change(dir_ / c.name);
    ack(id, kMiB);
    got += chunks(static_cast<int>((c.wantSent - kMiB + kDownloadBlock - 1) / kDownloadBlock), id);
    EXPECT_EQ(got, pattern(c.wantSent));
    const std::string i = std::to_string(id);
    EXPECT_EQ(nextReply(),
              c.wantDone
                  ? R"({"bytes":)" + std::to_string(c.size) + R"(,"id":)" + i + R"(,"op":"done"})"
                  : R"({"error":"Datei hat sich während der Übertragung geändert","id":)" + i +
                        R"(,"op":"error"})");
    ++id;
  }
}

TEST_F(DownloadTest, SecondGetWithTheSameIdReplacesTheFirst) {
  const int fdsBefore = openFds();
  writeFile(dir_ / "first", std::string(2 * kMiB, 'a'));
  writeFile(dir_ / "second", std::string(2 * kMiB, 'b'));
  get(1, dir_ / "first");
  nextReply();
  EXPECT_EQ(chunks(16, 1), std::string(kMiB, 'a'));
  clock_.blockUntilWaiters(1);
  get(1, dir_ / "second");
  EXPECT_EQ(nextReply(), R"({"id":1,"name":"second","op":"get","size":2097152})");
  EXPECT_EQ(chunks(16, 1), std::string(kMiB, 'b'));
  // The first one ended silently; its clean-up left the second registered.
  ack(1, kMiB);
  EXPECT_EQ(chunks(16, 1), std::string(kMiB, 'b'));
  EXPECT_EQ(nextReply(), R"({"bytes":2097152,"id":1,"op":"done"})");
  clock_.advance(61s);
  EXPECT_TRUE(sync().empty());
  endSession();
  EXPECT_EQ(openFds(), fdsBefore);
}

TEST_F(DownloadTest, CancelEndsTheTransferWhereverTheSenderIs) {
  // In the window wait, and with an open window while it reads and queues.
  struct Case {
    bool openWindowFirst;
  } cases[] = {{false}, {true}};
  uint32_t id = 1;
  for (const auto& tc : cases) {
    writeFile(dir_ / "big", pattern(4 * kMiB));
    get(id, dir_ / "big");
    nextReply();
    chunks(16, id);
    clock_.blockUntilWaiters(1);
    if (tc.openWindowFirst) ack(id, 4 * kMiB);
    send(R"({"op":"cancel","id":)" + std::to_string(id) + "}");
    // Blocks queued before the cancel was handled may still come; nothing after it, no "done".
    for (const auto& m : sync()) {
      EXPECT_EQ(m[0], kind::kDownloadChunk) << text(m);
    }
    EXPECT_TRUE(sync().empty());
    clock_.advance(61s);
    EXPECT_TRUE(sync().empty()) << "no time-out either";
    ++id;
  }
}

TEST_F(DownloadTest, SlowConsumerLosesNothing) {
  // Several downloads and the worker's replies share the outgoing queue of four; nothing is
  // dropped while the consumer lags.
  const std::string a = pattern(kMiB / 2), b = pattern(kMiB / 2 + 1);
  writeFile(dir_ / "a", a);
  writeFile(dir_ / "b", b);
  get(1, dir_ / "a");
  get(2, dir_ / "b");
  send(R"({"op":"list","path":")" + dir_.string() + R"("})");
  std::string gotA, gotB;
  int done = 0, lists = 0;
  while (done < 2 || lists < 1) {
    auto m = next();
    ASSERT_TRUE(m);
    if ((*m)[0] == kind::kDownloadChunk) {
      ((*m)[1] == 1 ? gotA : gotB).append(m->begin() + 5, m->end());
      continue;
    }
    auto r = json(*m);
    if (r["op"] == "done") ++done;
    if (r["op"] == "list") ++lists;
  }
  EXPECT_EQ(gotA, a);
  EXPECT_EQ(gotB, b);
}

TEST_F(DownloadTest, AtMostSixteenAtOnce) {
  writeFile(dir_ / "big", pattern(kMiB + 1));
  for (uint32_t id = 1; id <= kMaxTransfers; ++id) get(id, dir_ / "big");
  // Every one sends its window and then waits for an "ack".
  int replies = 0, chunkCount = 0;
  while (replies < static_cast<int>(kMaxTransfers) || chunkCount < 16 * 16) {
    auto m = next();
    ASSERT_TRUE(m);
    ++((*m)[0] == kind::kFileReply ? replies : chunkCount);
  }
  clock_.blockUntilWaiters(kMaxTransfers);
  get(99, dir_ / "big");
  EXPECT_EQ(nextReply(), R"({"error":"Zu viele gleichzeitige Übertragungen","id":99,"op":"get"})");
  // Another "get" for a running id replaces that download instead of adding one.
  get(3, dir_ / "big");
  EXPECT_EQ(json(*next())["op"], "get");
}

TEST_F(DownloadTest, AThreadThatCannotStartIsAnErrorReply) {
  endSession();
  session_ = std::stop_source();
  mgr_ = std::make_unique<FileMgr>(session_.get_token(), out_, clock_,
                                   [](std::function<void()>) -> std::jthread {
                                     throw std::system_error(EAGAIN, std::generic_category());
                                   });
  writeFile(dir_ / "small.txt", "abc");
  get(1, dir_ / "small.txt");
  EXPECT_EQ(nextReply(), R"({"id":1,"name":"small.txt","op":"get","size":3})");
  EXPECT_EQ(nextReply(),
            R"({"error":"Übertragung konnte nicht gestartet werden","id":1,"op":"error"})");
  // The manager goes on serving.
  send(R"({"op":"mkdir","dir":")" + dir_.string() + R"(","name":"after"})");
  EXPECT_EQ(json(*next())["op"], "mkdir");
}

}  // namespace
}  // namespace remote
