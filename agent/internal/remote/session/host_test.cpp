/*
 * Runs host sessions against a local test relay and a fake platform, and checks what crosses the
 * wire, what reaches the platform and which exit code comes back. runHost blocks, so the fixture
 * runs it on its own thread while the test thread plays the far end through a Peer. A session ends
 * by the peer's close or drop, by a failure, or by the fixture's stop source, and its exit code is
 * then taken once from the future. The byte budget is tested without a connection, by calling
 * sortMessage directly on small queues.
 */
#include "remote/session/host.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/budget.h"
#include "remote/protocol/protocol.h"
#include "remote/session/host_io.h"
#include "testing/remote/fake_platform.h"
#include "testing/remote/log_capture.h"
#include "testing/remote/test_viewer.h"
#include "testing/test_service.h"

namespace remote {
namespace {

using namespace std::chrono_literals;
using agenttest::Peer;
using agenttest::TestService;
using V = std::vector<uint8_t>;

// Size of the fake display; the picture comparison reads the same dimensions, so both must change
// together.
constexpr int kW = 192, kH = 128;

// Builds a wire message: the vector is filled with the kind, then the payload overwrites it from
// the second byte on. An empty payload leaves the kind byte alone.
V bytes(uint8_t k, std::string_view payload) {
  V m(1 + payload.size(), k);
  std::copy(payload.begin(), payload.end(), m.begin() + 1);
  return m;
}

// The size counts the bytes after the kind, so a payload of 1000 makes a message of 1001 bytes,
// while the budget is charged for 1000 plus the event itself.
base::ws::Message binary(uint8_t k, size_t payload) {
  base::ws::Message m;
  m.type = base::ws::MessageType::kBinary;
  m.data.assign(1 + payload, 0x55);
  m.data[0] = k;
  return m;
}

// The reader's side of the byte bound: what the desk loop and the file manager have not yet
// finished holds the budget, and the reader waits for it (a stopped token shows the wait
// without a race: the message is then dropped, not queued).
TEST(SortMessage, QueuedBytesAreBoundedAndTheReaderWaitsForTheConsumers) {
  constexpr size_t kPayload = 1000;
  // Room for exactly four events of this payload: two in the events queue and two in fileIn use it
  // up.
  base::ByteBudget budget(4 * eventCost(kPayload));
  base::BoundedQueue<Message> out(8);
  // Two places in events let the third message fail on the item count while half of the budget is
  // still free.
  base::BoundedQueue<InEvent> fileIn(32), events(2);
  base::BoundedQueue<WakeSignal> wake(1);
  std::atomic<uint32_t> acked{0};
  const ReaderTargets t{out, fileIn, events, wake, acked, nullptr, &budget};
  std::stop_source live, stopped;
  stopped.request_stop();

  sortMessage(t, binary(kind::kClipboardSet, kPayload), live.get_token());
  sortMessage(t, binary(kind::kTextInput, kPayload), live.get_token());
  // The events queue is full by count: dropped, and its share given back.
  sortMessage(t, binary(kind::kControl, kPayload), live.get_token());
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(budget.inUse(), 2 * eventCost(kPayload));
  // Upload chunks go to fileIn, which has places to spare, so these two bring the budget to its
  // limit without filling the queue.
  sortMessage(t, binary(kind::kUploadChunk, kPayload), live.get_token());
  sortMessage(t, binary(kind::kUploadChunk, kPayload), live.get_token());
  EXPECT_EQ(budget.inUse(), budget.capacity());

  // The desk loop takes an event and is still handling it: room in the queue, none in the budget.
  std::optional<InEvent> handling = events.try_pop();
  ASSERT_TRUE(handling);
  // Even these small payloads find no free bytes. Both queues have places left, so a drop here can
  // come only from the wait for the budget.
  sortMessage(t, binary(kind::kKey, 6), stopped.get_token());
  sortMessage(t, binary(kind::kFileRequest, 10), stopped.get_token());
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(fileIn.size(), 2u);
  // Acknowledgements take nothing from the budget.
  auto ack = binary(kind::kFrameAck, 0);
  // The frame number is four bytes, lowest first: 9, 0, 0, 0 is frame 9. It is stored although the
  // token is stopped, because this kind never asks for a share.
  ack.data.insert(ack.data.end(), {9, 0, 0, 0});
  sortMessage(t, ack, stopped.get_token());
  EXPECT_EQ(acked.load(), 9u);

  auto reader = std::async(std::launch::async, [&] {
    sortMessage(t, binary(kind::kFileRequest, kPayload), live.get_token());
  });
  // Released only once the reader waits, so that only giving the bytes back can wake it.
  while (budget.waiters() == 0) std::this_thread::yield();
  // Destroying the event returns the share of one 1000-byte message, which is just what the
  // waiting request needs.
  handling.reset();  // done: the reader may go on
  reader.get();
  ASSERT_EQ(fileIn.size(), 3u);
  // Full again: one event is left in events and three are in fileIn, four shares together.
  EXPECT_EQ(budget.inUse(), budget.capacity());
  for (uint8_t k : {kind::kUploadChunk, kind::kUploadChunk, kind::kFileRequest}) {
    // The popped event is a temporary that dies with the statement, so its share is returned on
    // each turn. The order also shows that the delayed request was queued behind the two chunks.
    EXPECT_EQ(fileIn.try_pop()->kind, k);
  }
  EXPECT_EQ(budget.inUse(), eventCost(kPayload));  // the one event still queued
}

// Keeps one service, platform and viewer for a test, which may run several sessions in turn. The
// host thread uses these members, so it has to end before they are destroyed.
class HostTest : public testing::Test {
 protected:
  // The host refuses addresses without TLS, so the test service's certificate authority must be
  // trusted before the first session dials.
  static void SetUpTestSuite() { agenttest::trustTestCA(); }
  void SetUp() override {
    fake_.setDisplays({FakePlatform::makeDisplay({0, 0, kW, kH, true, "Bildschirm 1"}, 3)});
  }
  void TearDown() override {
    stop_.request_stop();
    // The future is no longer valid once exitCode() has taken the result. After an early test
    // failure it still is, and the wait keeps the running host from outliving the platform and
    // service.
    if (result_.valid()) result_.wait();
  }

  HostConfig config() {
    HostConfig c;
    c.server = service_.baseUrl();
    c.sessionId = "S-42";
    // The token holds characters that some encodings would escape; the header check expects them
    // unchanged.
    c.token = "geheim&<>";
    c.userAgent = "Quorvane-Handreach-Mac/2.1.0";
    return c;
  }
  void startHost(const HostConfig& c) {
    // The config is copied into the task, so the caller's may go out of scope. Take the previous
    // result with exitCode() before starting another session: assigning over a future from
    // std::async blocks until its task ends.
    result_ = std::async(std::launch::async, [this, c] {
      HostOptions o;
      o.platform = &fake_;
      return runHost(stop_.get_token(), c, o);
    });
  }
  // Call this once per started session, since get() empties the future. After 20 s it records a
  // failure and stops the host, so that a hung session fails the test and is not waited for
  // without being told to end.
  int exitCode() {
    if (result_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "runHost did not end";
      stop_.request_stop();
    }
    return result_.get();
  }
  // Accepts the host's connection and reads its greeting: the info object and a complete frame.
  std::unique_ptr<Peer> connect(const HostConfig& c) {
    startHost(c);
    auto peer = service_.accept();
    EXPECT_TRUE(peer) << peer.error().message();
    if (!peer) return nullptr;
    auto info = (*peer)->read();
    EXPECT_TRUE(info && info->data.size() > 1 && info->data[0] == kind::kInfo);
    // This first frame is left unacknowledged; a test that wants a steady flow of frames has to
    // acknowledge number 1 itself.
    auto frame = (*peer)->read();
    EXPECT_TRUE(frame);
    if (frame) {
      auto f = viewer_.apply(frame->data);
      EXPECT_TRUE(f) << f.error().message();
      if (f) {
        // Without an earlier picture to build on, the first frame must cover the whole display.
        EXPECT_TRUE(f->complete());
      }
    }
    return std::move(*peer);
  }
  // Reads (as a relay does, whatever it sends meanwhile) until the connection ends; the close
  // code the host sent, if any.
  std::future<std::optional<uint16_t>> readToEnd(Peer& peer) {
    // The task holds a reference to the peer, so the peer must outlive the future, and the test
    // must not read from it in the meantime.
    return std::async(std::launch::async, [&peer] {
      while (peer.read()) {
      }
      return peer.conn().peerCloseCode();
    });
  }
  // The next message that is not a frame (frames are acknowledged on the way).
  base::Result<base::ws::Message> nextNonFrame(Peer& peer) {
    for (;;) {
      auto m = peer.read();
      // Errors and empty messages are handed back too, so callers check the result before they
      // look at the kind.
      if (!m || m->data.empty() || m->data[0] != kind::kFrame) return m;
      // The frame number follows the kind byte in frames and acknowledgements alike, so its four
      // bytes are copied without decoding.
      V ack{kind::kFrameAck, m->data[1], m->data[2], m->data[3], m->data[4]};
      (void)peer.sendBinary(ack);
    }
  }

  TestService service_;
  FakePlatform fake_;
  TestViewer viewer_;
  std::stop_source stop_;
  std::future<int> result_;
};

TEST_F(HostTest, DialsWithCredentialsAndGreetsWithInfoAndPicture) {
  LogCapture log;
  auto peer = connect(config());
  ASSERT_TRUE(peer);
  const auto& req = peer->request();
  EXPECT_EQ(req.target, "/api/remote/host");
  EXPECT_EQ(req.header("Authorization"), "Remote S-42:geheim&<>");
  EXPECT_EQ(req.header("User-Agent"), "Quorvane-Handreach-Mac/2.1.0");
  EXPECT_EQ(req.header("Sec-WebSocket-Protocol"), "");
  EXPECT_EQ(req.header("Sec-WebSocket-Extensions"), "");
  auto pic = fake_.picture(0);
  // The picture is compared by its mean error and not byte for byte, which leaves room for small
  // differences from encoding.
  EXPECT_LT(viewer_.meanError(pic->data(), kW, kH), 4.0);

  ASSERT_TRUE(peer->close(1000));
  EXPECT_EQ(exitCode(), kExitNormal);
  const std::string lines = log.lines();
  EXPECT_NE(lines.find("Fernsteuerung: verbunden (Sitzung S-42)\n"), std::string::npos);
  // The session id may appear in the log, the token may not.
  EXPECT_EQ(lines.find("geheim"), std::string::npos);
}

TEST_F(HostTest, ExitCodeFollowsHowTheFarEndLeft) {
  struct Case {
    int close;  // 0: the connection drops without a close
    int want;
  };
  // Only a 1000 from the far end makes the reader record 0. With other codes, or a connection that
  // drops, the exit code keeps its initial value, 3.
  for (Case c : {Case{1000, 0}, Case{1001, 3}, Case{1011, 3}, Case{0, 3}}) {
    SCOPED_TRACE(c.close);
    auto peer = connect(config());
    ASSERT_TRUE(peer);
    if (c.close) {
      ASSERT_TRUE(peer->close(uint16_t(c.close)));
    } else {
      peer->abort();
    }
    EXPECT_EQ(exitCode(), c.want);
  }
}

TEST_F(HostTest, NormalCloseCountsThoughTheRelayDropsTcpWithoutTlsClose) {
  // The host's answer to the close, or its TLS close, fails then; so may a pong the writer is
  // sending at the same moment. None of that makes the relay's 1000 a failure.
  TestService relay({.tlsCloseNotify = false});
  HostConfig c = config();
  c.server = relay.baseUrl();
  startHost(c);
  auto peer = relay.accept();
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE((*peer)->read());  // the info object
  // The pings give the writer pongs to send just as the connection goes away. If a write fails,
  // the writer leaves the reader a second to find the 1000 before it ends the session.
  for (uint8_t i = 0; i < 64; ++i) ASSERT_TRUE((*peer)->sendBinary(V{kind::kPing, i, i, i, i}));
  ASSERT_TRUE((*peer)->close(1000));
  (*peer)->abort();
  EXPECT_EQ(exitCode(), kExitNormal);
}

TEST_F(HostTest, RefusedHandshakeDecidesBetweenRestartAndGiveUp) {
  struct Case {
    int status;
    int want;
  };
  // 401 and 409 mean that the credentials are refused, so a restart would not help (4); the other
  // statuses ask for a restart (3).
  for (Case c : {Case{401, 4}, Case{409, 4}, Case{403, 3}, Case{404, 3}, Case{500, 3}}) {
    SCOPED_TRACE(c.status);
    LogCapture log;
    // The handler refers to the loop's case, which stays alive long enough because exitCode()
    // waits for the host before the turn ends.
    service_.setHandshake([&](const agenttest::Request&) { return c.status; });
    startHost(config());
    EXPECT_EQ(exitCode(), c.want);
    EXPECT_NE(log.lines().find("Fernsteuerung: Verbindung fehlgeschlagen: "), std::string::npos);
  }
}

TEST_F(HostTest, NoServiceMeansRestart) {
  HostConfig c = config();
  // Nothing is expected to listen on this port. Without an HTTP answer there is no 401 or 409, so
  // the failure counts as one to retry.
  c.server = "https://127.0.0.1:1";
  startHost(c);
  EXPECT_EQ(exitCode(), kExitRestart);
}

TEST(HostPlainText, CredentialsNeverGoOutWithoutTls) {
  TestService plain({.tls = false});
  FakePlatform fake;
  // Tries the plain service's own address and one with no scheme at all. runHost is called on the
  // test thread because it returns before it dials.
  for (std::string server : {plain.baseUrl(), "127.0.0.1:" + std::to_string(plain.port())}) {
    SCOPED_TRACE(server);
    LogCapture log;
    HostConfig c;
    c.server = server;
    c.sessionId = "S-1";
    c.token = "geheim";
    HostOptions o;
    o.platform = &fake;
    EXPECT_EQ(runHost({}, c, o), kExitCredentials);
    EXPECT_NE(log.lines().find("Fernsteuerung: Verbindung fehlgeschlagen: unverschlüsselte "
                               "Relay-Adresse abgelehnt: "),
              std::string::npos);
    EXPECT_EQ(log.lines().find("geheim"), std::string::npos);
  }
  // Not even a TCP connection may be opened, as the address is checked before dialling.
  EXPECT_EQ(plain.tcpAccepts(), 0u);
}

TEST_F(HostTest, StalledHandshakeEndsAtItsLimit) {
  service_.setStall(true);
  result_ = std::async(std::launch::async, [this] {
    HostOptions o;
    o.platform = &fake_;
    // Replaces the default of 30 s, which would outlast the 20 s that exitCode() allows.
    // startHost() does not set this limit, so the task is written out here.
    o.handshakeLimit = 200ms;
    return runHost(stop_.get_token(), config(), o);
  });
  EXPECT_EQ(exitCode(), kExitRestart);
}

TEST_F(HostTest, PingIsAnsweredWithItsPayload) {
  auto peer = connect(config());
  ASSERT_TRUE(peer);
  // The explicit length of 7 keeps the bytes behind the embedded zero; without it the string would
  // end after "abc".
  for (std::string payload : {std::string(), std::string("abc\0def", 7)}) {
    ASSERT_TRUE(peer->sendBinary(bytes(kind::kPing, payload)));
    auto pong = nextNonFrame(*peer);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, base::ws::MessageType::kBinary);
    EXPECT_EQ(pong->data, bytes(kind::kPong, payload));
  }
}

TEST_F(HostTest, LargestMessagePassesAndOneByteMoreEndsTheSession) {
  auto peer = connect(config());
  ASSERT_TRUE(peer);
  // The limit includes the kind byte. A ping is used because its pong returns the whole payload
  // and so has the same length.
  V largest(kMaxIncomingMessage, 7);
  largest[0] = kind::kPing;
  ASSERT_TRUE(peer->sendBinary(largest));
  auto pong = nextNonFrame(*peer);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data.size(), kMaxIncomingMessage);

  // Reading starts before the oversized send, so that the host's frames and its close are taken
  // while that send is still under way.
  auto closed = readToEnd(*peer);
  V over(kMaxIncomingMessage + 1, 7);
  over[0] = kind::kPing;
  (void)peer->sendBinary(over);
  EXPECT_EQ(exitCode(), kExitRestart);
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(closed.get(), std::optional<uint16_t>(1009));
}

TEST_F(HostTest, MalformedMessagesAreIgnoredSilently) {
  LogCapture log;
  auto peer = connect(config());
  ASSERT_TRUE(peer);
  const size_t linesBefore = log.lines().size();
  // Empty, cut short, not JSON, wrongly typed or of an unexpected kind. The lengths miss by one
  // byte: the acknowledgement has 3 bytes after the kind where 4 are needed, the mouse event 11
  // where the valid one has 12, the key event 5 where it has 6.
  const std::vector<V> bad = {
      {},
      {kind::kFrameAck, 1, 2, 3},
      {kind::kMouse, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},
      {kind::kKey, 1, 0x1e, 0, 0, 0},
      bytes(kind::kControl, "{nicht json"),
      bytes(kind::kControl, R"({"cmd":1})"),
      {0, 1},
      {4},
      {255, 9, 9},
  };
  for (const V& m : bad) ASSERT_TRUE(peer->sendBinary(m));
  ASSERT_TRUE(peer->sendText("kein json"));
  ASSERT_TRUE(peer->sendText(R"({"type":"session","technician":5})"));
  // The reader takes messages in order, so this pong shows that it has got past the junk and is
  // still running.
  ASSERT_TRUE(peer->sendBinary(V{kind::kPing, 1}));
  auto pong = nextNonFrame(*peer);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, (V{kind::kPong, 1}));
  // A valid key after the junk is still carried out, and nothing else was.
  ASSERT_TRUE(peer->sendBinary(V{kind::kKey, 1, 0x1e, 0, 0, 0, 0}));
  // The desk loop takes its queue in order too. Once the key is recorded, the junk queued before
  // it has been handled, and the checks below can't run too early.
  ASSERT_TRUE(fake_.waitRecords(1));
  EXPECT_TRUE(fake_.mouse().empty());
  EXPECT_EQ(fake_.keys().size(), 1u);
  EXPECT_EQ(log.lines().size(), linesBefore);
  ASSERT_TRUE(peer->close(1000));
  EXPECT_EQ(exitCode(), kExitNormal);
}

TEST_F(HostTest, InputReachesThePlatform) {
  auto peer = connect(config());
  ASSERT_TRUE(peer);
  // After the kind and two more bytes comes x as four bytes, lowest first: 5, 0, 0, 0 is 5.
  ASSERT_TRUE(peer->sendBinary(V{kind::kMouse, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(peer->sendBinary(bytes(kind::kTextInput, "Grüße")));
  ASSERT_TRUE(peer->sendBinary(bytes(kind::kClipboardSet, "vom Techniker")));
  // The desk loop carries out input on another thread, so the test waits for all three records
  // before it looks at them.
  ASSERT_TRUE(fake_.waitRecords(3));
  ASSERT_EQ(fake_.mouse().size(), 1u);
  EXPECT_EQ(fake_.mouse()[0].x, 5);
  EXPECT_EQ(fake_.typed(), std::vector<std::string>{"Grüße"});
  EXPECT_EQ(fake_.clipboardWrites(), std::vector<std::string>{"vom Techniker"});
}

TEST_F(HostTest, AcknowledgedFramesKeepFlowing) {
  auto peer = connect(config());
  ASSERT_TRUE(peer);
  fake_.animate(0, true);
  // Without acknowledgements the host would stop after two frames for 3 s.
  V ack{kind::kFrameAck, 1, 0, 0, 0};
  ASSERT_TRUE(peer->sendBinary(ack));
  // connect() has already read frame 1, so the loop expects frames 2 to 11 without a gap.
  uint32_t last = 1;
  for (int i = 0; i < 10; ++i) {
    auto m = peer->read();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->data[0], kind::kFrame);
    auto f = viewer_.apply(m->data);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->number, last + 1);
    last = f->number;
    // Without this the host would soon hold back further frames and the next read would stall.
    ASSERT_TRUE(
        peer->sendBinary(V{kind::kFrameAck, m->data[1], m->data[2], m->data[3], m->data[4]}));
  }
}

TEST_F(HostTest, NoticesFollowTheSessionWhenEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    // The fake keeps the notices it was given, so each turn needs a platform of its own. The task
    // refers to it and to the config, and exitCode() ends the task before they go.
    FakePlatform local;
    local.setDisplays({FakePlatform::makeDisplay({0, 0, kW, kH, true, "Bildschirm 1"}, 3)});
    HostConfig c = config();
    c.notice = enabled;
    result_ = std::async(std::launch::async, [&] {
      HostOptions o;
      o.platform = &local;
      return runHost(stop_.get_token(), c, o);
    });
    auto accepted = service_.accept();
    ASSERT_TRUE(accepted);
    Peer& peer = **accepted;
    // The value of "type" is matched with its case, so this text shows no notice.
    ASSERT_TRUE(peer.sendText(R"({"type":"Session","technician":"Falsch"})"));
    // Key names match in any case, and the escaped quotes and backslash arrive decoded in the
    // notice.
    ASSERT_TRUE(peer.sendText(R"({"Type":"session","TECHNICIAN":"Anna \"A\" \\"})"));
    // A notice is already showing, so a second session text adds none.
    ASSERT_TRUE(peer.sendText(R"({"type":"session","technician":"Bert"})"));
    // The ping follows the texts on the same connection. Its pong means that the reader has dealt
    // with them, and the notices can be checked.
    ASSERT_TRUE(peer.sendBinary(V{kind::kPing}));
    // The reader answers the ping while the desk loop sends the display info: either may be first.
    auto first = nextNonFrame(peer);
    ASSERT_TRUE(first);
    auto second = nextNonFrame(peer);
    ASSERT_TRUE(second);
    if (first->data[0] != kind::kInfo) std::swap(first, second);
    ASSERT_EQ(first->data[0], kind::kInfo);
    EXPECT_EQ(second->data, V{kind::kPong});
    using N = std::vector<std::pair<std::string, std::string>>;
    if (enabled) {
      EXPECT_EQ(local.notices(),
                (N{{"Anna \"A\" \\ ist mit diesem Mac verbunden.", "Quorvane-Fernwartung aktiv"}}));
    } else {
      EXPECT_TRUE(local.notices().empty());
    }
    ASSERT_TRUE(peer.close(1000));
    EXPECT_EQ(exitCode(), kExitNormal);
    // runHost hides the notice before it returns, so the closing text is there as soon as the exit
    // code is.
    if (enabled) {
      ASSERT_EQ(local.notices().size(), 2u);
      EXPECT_EQ(local.notices()[1],
                (std::pair<std::string, std::string>{"Die Verbindung wurde beendet.",
                                                     "Quorvane-Fernwartung beendet"}));
    } else {
      EXPECT_TRUE(local.notices().empty());
    }
  }
}

TEST_F(HostTest, CallerStopClosesNormallyAndAsksForRestart) {
  auto peer = connect(config());
  ASSERT_TRUE(peer);
  // The peer must be reading to take the host's close frame and complete the close.
  auto closed = readToEnd(*peer);
  stop_.request_stop();
  // The reader gives no verdict once the session is stopped from this side, so the code stays at
  // restart although the close itself is a normal 1000.
  EXPECT_EQ(exitCode(), kExitRestart);
  EXPECT_EQ(closed.get(), std::optional<uint16_t>(1000));
}

TEST_F(HostTest, FileRequestsAreAnsweredEvenWhenTheViewerFloodsThem) {
  auto peer = connect(config());
  ASSERT_TRUE(peer);
  constexpr int kRequests = 100;
  // The requests are sent before any reply is read. The reader waits for room in the file
  // manager's queue and does not drop them, so 100 replies are due.
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(peer->sendBinary(bytes(kind::kFileRequest, R"({"op":"list","path":"/"})")));
  }
  ASSERT_TRUE(peer->sendBinary(V{kind::kPing, 9}));
  int replies = 0;
  bool pong = false;
  // Pongs and file replies leave through different queues, so the pong may overtake replies to
  // earlier requests; the loop runs until both are complete.
  while (replies < kRequests || !pong) {
    auto m = nextNonFrame(*peer);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_FALSE(m->data.empty());
    if (m->data[0] == kind::kFileReply) {
      ++replies;
      EXPECT_EQ(std::string(m->data.begin() + 1, m->data.begin() + 11), R"({"entries")");
    } else if (m->data[0] == kind::kPong) {
      pong = true;
    }
  }
  // The loop may count past 100 while the pong is outstanding, so this also catches a request that
  // was answered twice.
  EXPECT_EQ(replies, kRequests);
}

}  // namespace
}  // namespace remote
