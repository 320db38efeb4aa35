/*
 * Runs the WebSocket client against a live test service and checks both ends of each connection. A
 * test takes a URL from the service, dials it, accepts the matching peer, then sends from one side
 * and reads on the other. Dialling returns before accept() is called on the same thread, so the
 * service must answer the upgrade by itself. Tests that need one plain link share a fixture; the
 * others start a service with their own TLS, certificate or handshake settings. Where both ends
 * must act at once, a second thread drives one of them.
 */
#include "base/websocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/tcp_options.h"
#include "testing/test_service.h"

namespace {

using namespace std::chrono_literals;
using agenttest::CertKind;
using agenttest::TestService;
using base::ws::MessageType;

// EXPECT records a failed dial but does not end the test, so the caller gets null and has to
// assert on it before use.
std::unique_ptr<base::ws::Connection> mustDial(const std::string& url,
                                               base::ws::DialOptions opts = {}) {
  auto c = base::ws::dial(url, opts);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// A client connection to a fresh service, and the service's side of it.
class WebSocketLink : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests may use client_ and peer_
  // unchecked.
  void SetUp() override {
    client_ = mustDial(svc_.wsUrl("/"));
    ASSERT_TRUE(client_);
    auto peer = svc_.accept();
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
  }

  // Members are destroyed in reverse order of declaration; keep the service first so that it
  // outlives both ends.
  TestService svc_;
  std::unique_ptr<base::ws::Connection> client_;
  std::unique_ptr<agenttest::Peer> peer_;  // destroyed before the service, as it must be
};

TEST(WebSocket, ExchangesTextAndBinaryWithHeadersOverTls) {
  TestService svc;
  base::ws::DialOptions opts;
  opts.headers = {{"Authorization", "Bearer t0k"}, {"User-Agent", "Handreach/2.1.0"}};
  auto c = mustDial(svc.wsUrl("/api/remote/host?x=1"), opts);
  ASSERT_TRUE(c);
  auto peer = svc.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ((*peer)->request().target, "/api/remote/host?x=1");
  // Sent as "Authorization" and asked for in lower case, so the lookup has to ignore case.
  EXPECT_EQ((*peer)->request().header("authorization"), "Bearer t0k");
  EXPECT_EQ((*peer)->request().header("User-Agent"), "Handreach/2.1.0");

  ASSERT_TRUE(c->writeText("{\"type\":\"hello\"}\n", 5s));
  auto got = (*peer)->read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, MessageType::kText);
  EXPECT_EQ(got->text(), "{\"type\":\"hello\"}\n");

  // Zeros at both ends catch code that treats the data as a C string, and 255 can never occur in
  // UTF-8 text.
  std::vector<uint8_t> bin{0, 1, 2, 255, 0};
  ASSERT_TRUE((*peer)->sendBinary(bin));
  auto back = c->read({});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, MessageType::kBinary);
  EXPECT_EQ(back->data, bin);
}

TEST(WebSocket, PlainWsWorksToo) {
  TestService svc({.tls = false});
  auto c = mustDial(svc.wsUrl("/"));
  ASSERT_TRUE(c);
  auto peer = svc.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->sendText("hi"));
  auto m = c->read({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(), "hi");
}

// Small messages (input, acknowledgements) and the tail of a frame go out at once instead of
// waiting for the peer's delayed acknowledgement of the previous segment.
TEST(WebSocket, ConnectionsSendWithoutNagleDelay) {
  for (bool tls : {true, false}) {
    TestService svc({.tls = tls});
    auto c = mustDial(svc.wsUrl("/"));
    ASSERT_TRUE(c);
    // The one-element vector also makes the check fail when the port shows no connection or more
    // than one.
    EXPECT_EQ(agenttest::noDelayByPort(svc.port(), agenttest::PortSide::kPeer),
              std::vector<bool>{true})
        << (tls ? "wss" : "ws");
  }
}

TEST(WebSocket, RefusedUpgradeReportsHttpStatus) {
  TestService svc;
  // The handler returns 0 to let the upgrade through, or the HTTP status to refuse it with.
  svc.setHandshake([](const agenttest::Request& r) {
    return r.header("Authorization") == "Bearer good" ? 0 : 401;
  });
  // Starting at -1 shows that dial() itself writes the status; the second dial must likewise
  // replace 401 with 0.
  int status = -1;
  base::ws::DialOptions opts;
  opts.headers = {{"Authorization", "Bearer bad"}};
  auto c = base::ws::dial(svc.wsUrl("/api/remote/host"), opts, &status);
  EXPECT_FALSE(c);
  EXPECT_EQ(status, 401);

  opts.headers = {{"Authorization", "Bearer good"}};
  c = base::ws::dial(svc.wsUrl("/api/remote/host"), opts, &status);
  EXPECT_TRUE(c);
  EXPECT_EQ(status, 0);
}

TEST(WebSocket, UnverifiedServersAreRefused) {
  struct Case {
    CertKind cert;
    std::string host;
  } cases[] = {
      {CertKind::kUntrusted, "127.0.0.1"},
      {CertKind::kWrongHost, "127.0.0.1"},
      {CertKind::kWrongHost, "localhost"},
  };
  for (const auto& tc : cases) {
    TestService svc({.cert = tc.cert});
    int status = -1;
    auto url = "wss://" + tc.host + ":" + std::to_string(svc.port()) + "/";
    auto c = base::ws::dial(url, {}, &status);
    EXPECT_FALSE(c) << url;
    if (!c) {
      EXPECT_NE(c.error().message().find("dial: tls"), std::string::npos);
    }
    // The TLS handshake fails before any HTTP request is sent, so there is no status to report.
    EXPECT_EQ(status, 0);
  }
  // The trusted certificate names both 127.0.0.1 and localhost.
  TestService svc;
  // This success shows that the refusals above come from the certificates and not from dialling
  // localhost.
  EXPECT_TRUE(base::ws::dial("wss://localhost:" + std::to_string(svc.port()) + "/", {}));
}

TEST(WebSocket, BadUrlsFailWithoutDialling) {
  for (std::string url : {"", "https://127.0.0.1/", "wss://", "not a url"}) {
    EXPECT_FALSE(base::ws::dial(url, {})) << url;
  }
}

TEST(WebSocket, StalledHandshakeEndsAtItsLimit) {
  TestService svc;
  svc.setStall(true);
  base::ws::DialOptions opts;
  opts.handshakeLimit = 200ms;
  auto c = base::ws::dial(svc.wsUrl("/"), opts);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial: handshake timed out");
}

TEST_F(WebSocketLink, ReadLimitAcceptsExactSizeAndClosesWith1009Beyond) {
  client_->setReadLimit(65536);
  ASSERT_TRUE(peer_->sendText(std::string(65536, 'a')));
  auto m = client_->read({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 65536u);

  ASSERT_TRUE(peer_->sendText(std::string(65537, 'a')));
  // The peer reads on, as a service does, and so completes the closing handshake.
  std::jthread reader([&] {
    // A close frame is not a message, so read() fails, and the code it carried is available
    // afterwards.
    EXPECT_FALSE(peer_->read());
    EXPECT_EQ(peer_->conn().peerCloseCode(), std::optional<uint16_t>(1009));
  });
  // The reader thread is local to the test body, so it is joined before the fixture destroys
  // peer_.
  EXPECT_FALSE(client_->read({}));
}

TEST_F(WebSocketLink, CloseCodesTravelBothWays) {
  // The peer reads (and so answers the closing handshake) while the client closes.
  std::jthread reader([&] {
    auto r = peer_->read();
    EXPECT_FALSE(r);
    EXPECT_EQ(peer_->conn().peerCloseCode(), std::optional<uint16_t>(1007));
  });
  EXPECT_TRUE(client_->close(1007, "failed to unmarshal JSON"));
  // Joining here completes the checks on the first link before the second one is set up.
  reader.join();

  auto c2 = mustDial(svc_.wsUrl("/"));
  ASSERT_TRUE(c2);
  // peer2 is declared before the thread that uses it, so that thread is joined before peer2 is
  // destroyed.
  auto peer2 = svc_.accept();
  ASSERT_TRUE(peer2);
  // A close during the client's read: the read reports the peer's code.
  std::jthread closer([&] { EXPECT_TRUE((*peer2)->close(4001, "bye")); });
  auto r = c2->read({});
  EXPECT_FALSE(r);
  EXPECT_EQ(c2->peerCloseCode(), std::optional<uint16_t>(4001));
}

TEST_F(WebSocketLink, StoppedReadLeavesTheMessageForTheNextRead) {
  std::stop_source stop;
  // The stop is requested before the read starts, so the result does not depend on timing.
  stop.request_stop();
  auto r = client_->read(stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read: cancelled");
  ASSERT_TRUE(peer_->sendText("later"));
  auto m = client_->read({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(), "later");
}

TEST_F(WebSocketLink, AbortEndsAPendingReadAndLaterWrites) {
  std::jthread aborter([&] { client_->abort(); });
  // The empty stop token can never fire, so only the abort can end this read, whether it comes
  // before or during it.
  EXPECT_FALSE(client_->read({}));
  aborter.join();
  EXPECT_FALSE(client_->writeText("x", 1s));
  EXPECT_FALSE(peer_->read());  // the peer sees the connection go
}

TEST_F(WebSocketLink, WriteThatMissesItsLimitClosesTheConnection) {
  // Nobody reads on the far side, so a message far larger than the socket buffers cannot go out.
  std::vector<uint8_t> big(64 << 20, 7);
  // 64 << 20 is 67,108,864 bytes, so the write is still under way when its 100 ms run out.
  auto st = client_->write(MessageType::kBinary, big, 100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: i/o timeout");
  // A write cut off midway can leave part of a frame on the wire, after which no new frame could
  // be told apart, so later writes must fail.
  EXPECT_FALSE(client_->writeText("x", 1s));
}

}  // namespace
