// The host role as the supervisor runs it: the real executable, on a private X server, against
// the in-process service playing the relay, ended with the signal the supervisor sends.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/protocol/protocol.h"
#include "remote/session/host.h"
#include "testing/test_service.h"
#include "testing/xvfb.h"
#include "velkor/host/handoff.h"
#include "velkor/window/xdriver_test_util.h"

// Last: its macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>

namespace velkor {
namespace {

namespace fs = std::filesystem;
namespace kind = remote::kind;
using V = std::vector<uint8_t>;

V bytes(uint8_t k, std::string_view text) {
  V m{k};
  m.insert(m.end(), text.begin(), text.end());
  return m;
}

// The next message of kind `want`; frames on the way are acknowledged so that the picture keeps
// flowing as it does towards a viewer, anything else is passed over.
base::Result<base::ws::Message> nextOfKind(agenttest::Peer& peer, uint8_t want) {
  for (;;) {
    auto m = peer.read();
    if (!m || m->data.empty() || m->data[0] == want) return m;
    if (m->data[0] == kind::kFrame) {
      (void)peer.sendBinary(V{kind::kFrameAck, m->data[1], m->data[2], m->data[3], m->data[4]});
    }
  }
}

bool anyKeyDown(Display* d) {
  std::array<char, 32> keys{};
  XQueryKeymap(d, keys.data());
  for (char k : keys)
    if (k != 0) return true;
  return false;
}

class HostRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = agenttest::Xvfb::start(800, 600);
    ASSERT_TRUE(x) << x.error().message();
    xvfb_ = std::move(*x);
    xvfb_->exportDisplay();
    agenttest::trustTestCA();
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    dir_ = fs::temp_directory_path() /
           ("velkor-host-role-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string handoff() const {
    remote::HostConfig c;
    c.server = service_.baseUrl();
    c.sessionId = "S-7";
    c.token = "geheim";
    return std::string(kHandoffVariable) + "=" + encodeHandoff(c);
  }

  agenttest::TestService service_;
  std::unique_ptr<agenttest::Xvfb> xvfb_;
  Display* dpy_ = nullptr;
  fs::path dir_;
};

TEST_F(HostRoleTest, TerminationSignalRunsTheNormalShutdown) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Child host({VELKOR_PATH, "remote-host"}, {handoff(), childSanitizerOptions(dir_.string())});
    auto peer = service_.accept();
    ASSERT_TRUE(peer) << peer.error().message();

    // An upload that has begun and is far from complete.
    const std::string put =
        R"({"op":"put","id":7,"dir":")" + dir_.string() + R"(","name":"teil.bin","size":1000})";
    ASSERT_TRUE((*peer)->sendBinary(bytes(kind::kFileRequest, put)));
    auto reply = nextOfKind(**peer, kind::kFileReply);
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_NE(reply->text().find(R"("op":"put")"), std::string_view::npos) << reply->text();
    ASSERT_TRUE((*peer)->sendBinary(V{kind::kUploadChunk, 7, 0, 0, 0, 'a', 'b', 'c'}));
    const fs::path tmp = dir_ / "teil.bin.quorvane-teil";

    // A key held down (pressed, never released by the viewer); the ping's answer proves the
    // key event before it was taken.
    ASSERT_TRUE((*peer)->sendBinary(V{kind::kKey, 1, 0x1e, 0, 0, 0, 0}));
    ASSERT_TRUE((*peer)->sendBinary(V{kind::kPing, 1}));
    auto pong = nextOfKind(**peer, kind::kPong);
    ASSERT_TRUE(pong) << pong.error().message();
    bool down = false;
    for (int i = 0; i < 200 && !down; ++i) {
      down = anyKeyDown(dpy_);
      if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(down);
    ASSERT_TRUE(fs::exists(tmp));

    auto closed = std::async(std::launch::async, [&peer] {
      while ((*peer)->read()) {
      }
      return (*peer)->conn().peerCloseCode();
    });
    ASSERT_EQ(::kill(host.pid(), sig), 0);
    // Within the supervisor's grace, and by its own hand rather than by the signal.
    EXPECT_EQ(host.waitExit(std::chrono::seconds(5)), std::optional<int>(remote::kExitRestart));
    EXPECT_EQ(closed.get(), std::optional<uint16_t>(1000));
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(anyKeyDown(dpy_));
  }
}

}  // namespace
}  // namespace velkor
