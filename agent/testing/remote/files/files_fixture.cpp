/*
 * Gives each test a scratch home folder and a file manager, sends it events and reads its messages
 * from a small outgoing queue. SetUp points HOME at the scratch folder before it creates the
 * manager, and TearDown ends the session before it restores HOME and deletes the folder, so no
 * manager task is left using either. Reading with next() or sync() also frees room in the queue,
 * which holds four messages.
 */
#include "testing/remote/files/files_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace remote::filetest {

namespace fs = std::filesystem;

// Skips the "." and ".." entries and takes off the descriptor opendir itself holds: with 0, 1 and
// 2 open the listing shows four and the result is 3. Returns -1 when the listing cannot be opened.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* de = ::readdir(d)) {
    if (de->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the descriptor of the listing itself
}

void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void FilesTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  home_ = dir_ / "home";
  fs::create_directories(home_ / "Desktop");
  fs::create_directories(home_ / "Downloads");
  fs::create_directories(home_ / "Documents");
  if (const char* h = ::getenv("HOME")) oldHome_ = h;
  ::setenv("HOME", home_.c_str(), 1);
  out_.attach(outWait_);
  mgr_ = newFileMgr(session_.get_token(), out_, clock_);
}

void FilesTest::TearDown() {
  endSession();
  if (oldHome_) {
    ::setenv("HOME", oldHome_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FilesTest::sendRaw(uint8_t kind, std::vector<uint8_t> payload) {
  ASSERT_TRUE(mgr_->in().push(InEvent{kind, std::move(payload)}, session_.get_token()));
}

void FilesTest::send(const std::string& json) {
  sendRaw(kind::kFileRequest, std::vector<uint8_t>(json.begin(), json.end()));
}

void FilesTest::sendChunk(uint32_t id, const std::string& data) {
  // The id goes first, lowest byte first: 258 becomes 2, 1, 0, 0.
  std::vector<uint8_t> p{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                         static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
  p.insert(p.end(), data.begin(), data.end());
  sendRaw(kind::kUploadChunk, std::move(p));
}

std::optional<Message> FilesTest::next() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  if (!outWait_->waitUntil({}, deadline, [&] { return !out_.empty(); })) {
    ADD_FAILURE() << "no outgoing message";
    return std::nullopt;
  }
  return out_.try_pop();
}

std::string FilesTest::nextReply() {
  auto m = next();
  if (!m) return {};
  EXPECT_EQ((*m)[0], kind::kFileReply) << "expected a reply, got kind " << int((*m)[0]);
  return text(*m);
}

std::vector<Message> FilesTest::sync() {
  // The empty path makes the manager refuse this request, so the marker creates no folder and its
  // error text is recognisable. A test that sends the same request itself would end the wait
  // early. If the reply never comes, next() records the failure and the messages so far are
  // returned.
  const std::string marker = R"({"op":"mkdir","path":"","name":"sync-marker"})";
  send(marker);
  std::vector<Message> before;
  while (auto m = next()) {
    if ((*m)[0] == kind::kFileReply &&
        text(*m) == R"({"error":"ungültiger Name","op":"mkdir","path":""})") {
      return before;
    }
    before.push_back(std::move(*m));
  }
  return before;
}

void FilesTest::endSession() {
  // Stop is requested before the manager is destroyed. TearDown may repeat both steps after a test
  // has called this, but nothing can be sent once mgr_ is null.
  session_.request_stop();
  mgr_.reset();
}

// The first byte is the message kind, so `m` must not be empty.
std::string FilesTest::text(const Message& m) {
  return std::string(m.begin() + 1, m.end());
}

base::json::Value FilesTest::json(const Message& m) {
  // The host's own replies: a listing may hold far more than a peer's message may.
  auto v = base::json::parse(text(m), {.maxBytes = kMaxIncomingMessage,
                                       .maxDepth = 4,
                                       .maxMembers = 64,
                                       .maxValues = kMaxIncomingMessage});
  EXPECT_TRUE(v.has_value()) << text(m);
  return v ? *v : base::json::Value();
}

}  // namespace remote::filetest
