/*
 * Tests the service from the inside out: first the helpers that stand alone (secret comparison,
 * random tokens, login throttle, emulated line, certificate authority), then the hub, then a real
 * server over TLS. Hub tests call the hub directly and read what fake peers recorded; time and
 * timers move only when a test moves them. Server tests run the server on a second thread and talk
 * to it with blocking HTTP and WebSocket calls on a loopback port. Both levels follow the same
 * path: an agent says hello, a login gives the viewer a ticket and sends the host's token to the
 * agent, and the hub then relays between host and viewer.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "ca.h"
#include "hub.h"
#include "link.h"
#include "secret.h"
#include "server.h"
#include "testing/base/fake_clock.h"
#include "testing/tcp_options.h"
#include "throttle.h"

namespace devservice {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// mkdtemp replaces the X's in place, so the template has to be a writable array and not a pointer
// to a literal.
fs::path tempDir() {
  char tmpl[] = "/tmp/devservice-test-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// A file that cannot be opened gives an empty string, not an error, so a check that something is
// absent from a file needs a second check that the file has content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- secrets and throttle -------------------------------------------------------------------

TEST(SameSecret, ComparesWholeValues) {
  // The pairs differ in the last character, in length in both directions, and in emptiness. A
  // comparison that stopped at the shorter length would take "abcdefgh" and "abcdefg" for equal.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{"abcdefgh", "abcdefgh", true},
               {"abcdefgh", "abcdefgx", false},
               {"abcdefgh", "abcdefg", false},
               {"abcdefgh", "abcdefghi", false},
               {"", "", true},
               {"", "a", false}};
  for (const auto& c : cases) EXPECT_EQ(sameSecret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// The digits are random, so one draw proves little. If a zero came first in one of ten draws, 200
// draws would all miss it with a chance of 0.9^200, less than one in a billion.
TEST(RandomDigits, NineDigitsWithoutLeadingZero) {
  for (int i = 0; i < 200; ++i) {
    std::string d = randomDigits(9);
    ASSERT_EQ(d.size(), 9u);
    EXPECT_NE(d[0], '0');
    EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos);
  }
  // 43 is the length of 32 bytes in base64 without padding: 256 bits at 6 bits a character make
  // 42.7, rounded up.
  EXPECT_EQ(randomToken(32).size(), 43u);
}

TEST(LoginThrottle, PausesAfterTooManyFailuresPerDevice) {
  base::FakeClock clock;
  // The fifth failure starts the pause; the window in which failures count and the pause itself
  // are both 60 s.
  LoginThrottle t(clock, {5, 60s, 60s});
  for (int i = 0; i < 4; ++i) t.failed("111");
  EXPECT_EQ(t.blockedFor("111"), 0ns);
  t.failed("111");
  EXPECT_EQ(t.blockedFor("111"), 60s);
  EXPECT_EQ(t.blockedFor("222"), 0ns) << "another device is not affected";
  // The fake clock moves only here, so the rest of the pause is exact: 60 s less 59 s leaves 1 s,
  // and at 60 s sharp the device is free again.
  clock.advance(59s);
  EXPECT_EQ(t.blockedFor("111"), 1s);
  clock.advance(1s);
  EXPECT_EQ(t.blockedFor("111"), 0ns);
  // If the five earlier failures still counted, this would be the sixth and would block at once.
  t.failed("111");
  EXPECT_EQ(t.blockedFor("111"), 0ns) << "the pause also reset the count";
}

TEST(LoginThrottle, FailuresOutsideTheWindowAndSuccessesReset) {
  base::FakeClock clock;
  LoginThrottle t(clock, {3, 60s, 60s});
  t.failed("1");
  t.failed("1");
  // This puts the first two failures outside the window of 60 s. Were they still counted, the next
  // one would be the third and would block.
  clock.advance(61s);
  t.failed("1");
  t.failed("1");
  EXPECT_EQ(t.blockedFor("1"), 0ns) << "only two failures in the current minute";
  // A success clears the two failures counted so far, so it takes three new ones to block: the two
  // that follow do not, the one after them does.
  t.succeeded("1");
  t.failed("1");
  t.failed("1");
  EXPECT_EQ(t.blockedFor("1"), 0ns);
  t.failed("1");
  EXPECT_GT(t.blockedFor("1"), 0ns);
}

// ---- local CA -------------------------------------------------------------------------------

TEST(LinkDirection, DelaysLimitsAndKeepsOrder) {
  using Tp = base::Clock::time_point;
  // arrival() is given the sending time and does not wait, so the test needs no real time and can
  // compare to the microsecond.
  const Tp t0{};
  struct Send {
    std::chrono::milliseconds at;
    size_t bytes;
    std::chrono::microseconds arrives;  // expected, after t0
  };
  // The link options are delay, bits per second and jitter; a rate of 0 means no limit, so 100000
  // bytes arrive after the bare 20 ms. In DelayAfterTheLine, 1250 bytes need 10 ms on the line and
  // 50 ms of delay, which makes 60 ms; 125 bytes sent at 100 ms need 1 ms and 50 ms, which makes
  // 151 ms.
  struct Case {
    const char* name;
    LinkOptions link;
    std::vector<Send> sends;
  } cases[] = {
      {"DelayOnly", {20ms, 0, 0ms}, {{0ms, 100000, 20ms}, {5ms, 10, 25ms}}},
      // 1 Mbit/s: 1250 bytes take 10 ms on the line; the second waits for the first.
      {"BandwidthQueues", {0ms, 1000000, 0ms}, {{0ms, 1250, 10ms}, {0ms, 1250, 20ms}}},
      {"DelayAfterTheLine", {50ms, 1000000, 0ms}, {{0ms, 1250, 60ms}, {100ms, 125, 151ms}}},
      // An idle line starts afresh: the second message finds it free.
      {"IdleLineStartsFresh", {0ms, 8000, 0ms}, {{0ms, 1, 1ms}, {10ms, 1, 11ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A direction remembers how long its line is busy, so each case needs a new one, and the sends
    // of a case are listed in order of time.
    LinkDirection d(c.link);
    for (const Send& m : c.sends) {
      EXPECT_EQ(d.arrival(m.bytes, t0 + m.at) - t0, m.arrives) << m.bytes;
    }
  }

  // Jitter: each arrival within [delay, delay + jitter] of sending, never before an earlier one.
  LinkDirection jittery({10ms, 0, 5ms}, 7);
  Tp last{};
  bool spread = false;
  // Messages leave 0.1 ms apart while the jitter spans 5 ms, so independent delays would often let
  // a later message overtake an earlier one. That is what makes the order check below mean
  // something.
  for (int i = 0; i < 200; ++i) {
    const Tp sent = t0 + std::chrono::microseconds(100 * i);
    const Tp at = jittery.arrival(10, sent);
    EXPECT_GE(at - sent, 10ms);
    EXPECT_LE(at - sent, 15ms);
    EXPECT_GE(at, last);
    // At least one arrival must fall well inside the range, which shows that the jitter varies and
    // does not stick to one of the bounds.
    spread = spread || (at - sent > 11ms && at - sent < 14ms);
    last = at;
  }
  EXPECT_TRUE(spread);
}

TEST(LocalCa, CreatesKeysPrivatelyAndReusesThem) {
  // The folder "state" does not exist yet, so ensureLocalCa has to create it; its mode is checked
  // below.
  fs::path dir = tempDir() / "state";
  auto files = ensureLocalCa(dir);
  ASSERT_TRUE(files) << files.error().message();
  for (const fs::path& key : {dir / "ca-key.pem", files->serverKey}) {
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // st_mode also holds the file type, which the mask removes.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The contents are kept and compared because the paths would be the same even if the second call
  // had made new certificates.
  std::string ca = slurp(files->caCert), cert = slurp(files->serverCert);
  auto again = ensureLocalCa(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(slurp(again->caCert), ca);
  EXPECT_EQ(slurp(again->serverCert), cert);

  // The server certificate verifies against the CA for the loopback address.
  BIO* cb = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
  X509* caX = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  // A memory BIO reads the string in place without copying it, so ca and cert must live until the
  // BIOs are freed.
  BIO* sb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  // This reads just the first certificate in the file. server.pem holds a chain, and the server's
  // own certificate has to come first in it.
  X509* srvX = PEM_read_bio_X509(sb, nullptr, nullptr, nullptr);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to the certificate, so caX still has to be freed separately
  // below.
  X509_STORE_add_cert(store, caX);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, srvX, nullptr);
  // Without an expected address the verification would cover the chain alone and not whether the
  // certificate is valid for 127.0.0.1.
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), "127.0.0.1");
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context refers to the store and the certificate, so it goes first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(srvX);
  X509_free(caX);
  BIO_free(sb);
  BIO_free(cb);
}

// ---- hub ------------------------------------------------------------------------------------

struct FakePeer : Peer {
  // Texts and binaries are kept apart, so a test sees the order within each kind but not between
  // the two.
  std::vector<std::string> texts;
  // Holds the pointer it was given, not a copy, so a test can tell whether the relay passed on the
  // very same buffer.
  std::vector<std::shared_ptr<const std::string>> binaries;
  // -1 means not closed; no real code can equal it, as close() takes an unsigned number.
  int closeCode = -1;
  void send(bool text, std::shared_ptr<const std::string> data) override {
    if (text)
      texts.push_back(*data);
    else
      binaries.push_back(std::move(data));
  }
  // Only records the code. The hub hears nothing of it, so a test that needs a disconnect calls
  // agentGone, hostGone or viewerGone itself.
  void close(uint16_t code, std::string) override { closeCode = code; }
  // Needs at least one recorded text, and the newest must be a JSON object. Binary messages do not
  // count.
  json::Value last() const { return *json::parseObject(texts.back()); }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (auto& t : texts) out.push_back((*json::parseObject(t))["type"].get<std::string>());
    return out;
  }
};

// Builds an agent's first message. The device ID stays empty, so the hub has to find the device by
// its key; `active` names the session the agent still runs, if any.
std::string hello(const std::string& key, const std::string& password,
                  const std::string& active = "") {
  json::Object h;
  h["type"] = "hello";
  h["v"] = 1;
  h["deviceKey"] = key;
  h["deviceId"] = "";
  h["password"] = password;
  h["hostname"] = "testmac";
  h["activeSessionId"] = active;
  return json::compact(h);
}

class HubTest : public ::testing::Test {
 protected:
  // The hub is made in the constructor's body, when the folder, the clock and the timer list it
  // uses already exist.
  HubTest() { makeHub(); }
  // Calling this again acts as a restart: connections and sessions held in memory are gone, while
  // the state folder stays the same.
  void makeHub() {
    hub_ =
        std::make_unique<Hub>(Hub::Options{"https://127.0.0.1:9", dir_, {5, 60s, 60s}, 60s}, clock_,
                              [this](std::chrono::nanoseconds, std::function<void()> fn) {
                                // Timers are collected without their delay, and a test fires one
                                // by calling it. Advancing clock_ does not run them.
                                timers_.push_back(std::move(fn));
                              });
  }
  // Connects an agent and returns its device ID.
  std::string connect(const std::shared_ptr<FakePeer>& agent, const std::string& password) {
    EXPECT_TRUE(hub_->agentMessage(agent, hello(key_, password)));
    json::Value w = agent->last();
    EXPECT_EQ(w["type"], "welcome");
    return w["deviceId"].get<std::string>();
  }
  // Logs in, attaches host and viewer; returns the session start as the agent saw it.
  json::Value openSession() {
    // The order matters: the login sends session.start to the agent, and the host's token can be
    // read only from that message. The host attaches before the viewer, so it is introduced to the
    // technician when the viewer joins.
    id_ = connect(agent_, "pw234567");
    LoginResult r = hub_->login(id_, "pw234567", "Erika");
    EXPECT_EQ(r.status, 200) << r.error;
    ticket_ = r.ticket;
    json::Value start = agent_->last();
    std::string auth = "Remote " + start["sessionId"].get<std::string>() + ":" +
                       start["remote"]["token"].get<std::string>();
    EXPECT_EQ(hub_->attachHost(auth, host_), 101);
    EXPECT_EQ(hub_->attachViewer(ticket_, viewer_), 101);
    return start;
  }

  fs::path dir_ = tempDir();
  base::FakeClock clock_;
  std::vector<std::function<void()>> timers_;
  // Declared after clock_ and timers_, so it is destroyed before the things it uses.
  std::unique_ptr<Hub> hub_;
  std::string key_ = "k3y-of-the-device-0123456789abcdefghijklmno";
  std::shared_ptr<FakePeer> agent_ = std::make_shared<FakePeer>();
  std::shared_ptr<FakePeer> host_ = std::make_shared<FakePeer>();
  std::shared_ptr<FakePeer> viewer_ = std::make_shared<FakePeer>();
  std::string id_, ticket_;
};

TEST_F(HubTest, DeviceIdIsStablePerKeyAndKeyIsNotStored) {
  std::string first = connect(agent_, "pw234567");
  // The pattern has to match the whole string: nine digits, the first not zero.
  EXPECT_THAT(first, ::testing::MatchesRegex("[1-9][0-9]{8}"));
  auto other = std::make_shared<FakePeer>();
  EXPECT_EQ(connect(other, "pw234567"), first);
  EXPECT_EQ(agent_->closeCode, 1008) << "the older connection of the device is replaced";

  makeHub();  // a restart of the service
  auto third = std::make_shared<FakePeer>();
  EXPECT_EQ(connect(third, "pw234567"), first);
  std::string stored = slurp(dir_ / "devices.json");
  // The key must be absent and the device ID present. The second check keeps the first from
  // passing on an empty or missing file.
  EXPECT_EQ(stored.find(key_), std::string::npos);
  EXPECT_NE(stored.find(first), std::string::npos);

  key_ = "another-device-key-0123456789abcdefghijklmno";
  auto fourth = std::make_shared<FakePeer>();
  EXPECT_NE(connect(fourth, "pw234567"), first);
}

TEST_F(HubTest, HelloIsRequiredFirstAndChecked) {
  EXPECT_FALSE(hub_->agentMessage(agent_, R"({"type":"ping"})"));
  EXPECT_FALSE(hub_->agentMessage(agent_, "kein json"));
  EXPECT_FALSE(hub_->agentMessage(agent_, hello("kurz", "pw")));
  EXPECT_EQ(agent_->last()["code"], "bad_hello");
  json::Object old = *json::parse(hello(key_, "pw"));
  // Only the version changes from what hello() builds, so the answer can be put down to the
  // version.
  old["v"] = 0;
  EXPECT_FALSE(hub_->agentMessage(agent_, json::compact(old)));
  EXPECT_EQ(agent_->last()["code"], "client_outdated");
  // None of the refused messages may leave a device behind.
  EXPECT_TRUE(hub_->devices().empty());
}

TEST_F(HubTest, PingIsAnsweredAndPasswordMessagesUpdateThePassword) {
  id_ = connect(agent_, "pw234567");
  ASSERT_TRUE(hub_->agentMessage(agent_, R"({"type":"ping"})"));
  EXPECT_EQ(agent_->last()["type"], "pong");
  ASSERT_TRUE(hub_->agentMessage(agent_, R"({"password":"neu23456","type":"password"})"));
  // The old password stops working at once. This is a single failure, so the next login is not
  // held up by the throttle.
  EXPECT_EQ(hub_->login(id_, "pw234567", "").status, 401);
  EXPECT_EQ(hub_->login(id_, "neu23456", "").status, 200);
  ASSERT_EQ(hub_->devices().size(), 1u);
  EXPECT_EQ(hub_->devices()[0].password, "neu23456");

  hub_->agentGone(agent_.get());
  EXPECT_FALSE(hub_->devices()[0].online);
  // A device that has gone offline stays in the list, but its password is forgotten.
  EXPECT_EQ(hub_->devices()[0].password, "");
}

TEST_F(HubTest, LoginChecksPasswordThrottlesAndStartsOneSession) {
  id_ = connect(agent_, "pw234567");
  // An empty ID is a bad request, while an unknown one gets the same 401 as a wrong password.
  EXPECT_EQ(hub_->login("", "x", "").status, 400);
  EXPECT_EQ(hub_->login("999999999", "pw234567", "").status, 401) << "unknown device";
  // These four and the next one make five failures. The fifth is itself still answered with 401;
  // the pause shows from the sixth attempt on, with 429.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(hub_->login(id_, "falsch12", "").status, 401);
  LoginResult blocked = hub_->login(id_, "falsch12", "");
  EXPECT_EQ(blocked.status, 401);
  blocked = hub_->login(id_, "pw234567", "");
  EXPECT_EQ(blocked.status, 429) << "the right password is not even checked during the pause";
  EXPECT_EQ(blocked.retryAfterSeconds, 60);
  // The agent has seen nothing but its welcome, so no failed or blocked login reached it.
  EXPECT_EQ(agent_->types(), std::vector<std::string>{"welcome"});

  clock_.advance(60s);
  // Blanks around the device ID and the name are removed; the checks below expect the trimmed name
  // in both the result and the agent's message.
  LoginResult ok = hub_->login(" " + id_ + " ", "pw234567", "  Erika  ");
  ASSERT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.technician, "Erika");
  json::Value start = agent_->last();
  EXPECT_EQ(start["type"], "session.start");
  EXPECT_EQ(start["sessionId"], ok.sessionId);
  EXPECT_EQ(start["technician"], "Erika");
  EXPECT_EQ(start["remote"]["server"], "https://127.0.0.1:9");
  EXPECT_EQ(start["remote"]["token"].get<std::string>().size(), 43u);
  EXPECT_NE(start["remote"]["token"], ok.ticket) << "the host's token is not the viewer's ticket";

  // With a session running, even the right password is answered with 409.
  EXPECT_EQ(hub_->login(id_, "pw234567", "Max").status, 409);
  EXPECT_EQ(hub_->login(id_, "pw234567", "").technician, "") << "no second session";
}

TEST_F(HubTest, HostCredentialsAreChecked) {
  id_ = connect(agent_, "pw234567");
  ASSERT_EQ(hub_->login(id_, "pw234567", "").status, 200);
  json::Value start = agent_->last();
  std::string sid = start["sessionId"], token = start["remote"]["token"];
  // The order matters: the refused headers come first and must not use up the token, the correct
  // one is then accepted, and the same one again finds the host's place taken. The scheme "Remote"
  // is matched with its capital letter.
  struct Case {
    std::string auth;
    int status;
  } cases[] = {
      {"", 401},
      {"Bearer " + sid + ":" + token, 401},
      {"Remote " + sid, 401},
      {"Remote " + sid + ":" + token + "x", 401},
      {"Remote " + sid + ":", 401},
      {"Remote unbekannt:" + token, 401},
      {"remote " + sid + ":" + token, 401},
      {"Remote " + sid + ":" + token, 101},
      {"Remote " + sid + ":" + token, 409},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hub_->attachHost(c.auth, std::make_shared<FakePeer>()), c.status) << c.auth;
}

TEST_F(HubTest, ViewerNeedsItsTicket) {
  id_ = connect(agent_, "pw234567");
  LoginResult r = hub_->login(id_, "pw234567", "");
  EXPECT_EQ(hub_->attachViewer("", viewer_), 401);
  EXPECT_EQ(hub_->attachViewer(r.ticket + "x", viewer_), 401);
  EXPECT_EQ(hub_->attachViewer(agent_->last()["remote"]["token"].get<std::string>(), viewer_), 401)
      << "the host's token does not admit a viewer";
  EXPECT_EQ(hub_->attachViewer(r.ticket, viewer_), 101);
  // The state follows the session: "waiting" until the agent reports session.ready, then "ready",
  // and "connected" once a host is attached as well.
  EXPECT_EQ(viewer_->last()["state"], "waiting");
  ASSERT_TRUE(hub_->agentMessage(
      agent_, R"({"sessionId":")" + r.sessionId + R"(","type":"session.ready"})"));
  EXPECT_EQ(viewer_->last()["state"], "ready");
}

TEST_F(HubTest, RelayForwardsUnchangedAndIntroducesTheTechnician) {
  openSession();
  ASSERT_EQ(host_->texts.size(), 1u) << "the host hears of the viewer once";
  EXPECT_EQ(host_->texts[0], R"({"technician":"Erika","type":"session"})");
  EXPECT_EQ(viewer_->last()["state"], "connected");

  // The length is given because the frame contains zero bytes; built from the literal alone, the
  // string would end after two bytes.
  auto frame = std::make_shared<const std::string>(std::string("\x02\x01\0\0\0", 5));
  hub_->fromHost(host_.get(), false, frame);
  ASSERT_EQ(viewer_->binaries.size(), 1u);
  // This compares the pointers, so even a copy with equal bytes would fail.
  EXPECT_EQ(viewer_->binaries[0], frame) << "the same bytes, not a re-encoding";

  auto ack = std::make_shared<const std::string>(std::string("\x10\x01\0\0\0", 5));
  hub_->fromViewer(viewer_.get(), false, ack);
  auto hostText = std::make_shared<const std::string>(R"({"type":"other"})");
  hub_->fromViewer(viewer_.get(), true, hostText);
  ASSERT_EQ(host_->binaries.size(), 1u);
  EXPECT_EQ(*host_->binaries[0], *ack);
  EXPECT_EQ(host_->texts.back(), *hostText) << "text not meant for the service goes on unchanged";
  EXPECT_EQ(hub_->partnerOf(host_.get()), viewer_);
  EXPECT_EQ(hub_->partnerOf(viewer_.get()), host_);
}

TEST_F(HubTest, HostRestartIsIntroducedAgain) {
  json::Value start = openSession();
  hub_->hostGone(host_.get());
  EXPECT_EQ(viewer_->last()["state"], "lost");
  // No host is attached at this point. The frame must be dropped and not kept for the next host,
  // whose list of binaries is expected to be empty below.
  hub_->fromViewer(viewer_.get(), false, std::make_shared<const std::string>("\x11"));
  auto again = std::make_shared<FakePeer>();
  std::string auth = "Remote " + start["sessionId"].get<std::string>() + ":" +
                     start["remote"]["token"].get<std::string>();
  // The token admits a host again once the earlier one is gone; while that one was attached, the
  // answer would be 409.
  EXPECT_EQ(hub_->attachHost(auth, again), 101);
  EXPECT_EQ(again->types(), std::vector<std::string>{"session"});
  EXPECT_TRUE(again->binaries.empty());
}

TEST_F(HubTest, ViewerEndTellsTheAgentAndClosesBothSides) {
  json::Value start = openSession();
  // relay.end is a text meant for the service itself: it tells the agent to end the session and
  // closes both sides with 1000, a normal closure.
  hub_->fromViewer(viewer_.get(), true,
                   std::make_shared<const std::string>(R"({"type":"relay.end"})"));
  json::Value end = agent_->last();
  EXPECT_EQ(end["type"], "session.end");
  EXPECT_EQ(end["sessionId"], start["sessionId"]);
  EXPECT_EQ(host_->closeCode, 1000);
  EXPECT_EQ(viewer_->closeCode, 1000);
  EXPECT_EQ(viewer_->last()["type"], "relay.ended");
  EXPECT_EQ(host_->texts.size(), 1u) << "the end request is not forwarded to the host";

  // The agent's own end message and a new password leave the device free again.
  ASSERT_TRUE(hub_->agentMessage(
      agent_,
      json::compact(json::Object{{"type", "session.end"}, {"sessionId", start["sessionId"]}})));
  ASSERT_TRUE(hub_->agentMessage(agent_, R"({"password":"frisch234","type":"password"})"));
  EXPECT_EQ(hub_->login(id_, "frisch234", "").status, 200);
}

TEST_F(HubTest, AgentEndClosesTheRelayWithoutEchoingTheEnd) {
  json::Value start = openSession();
  // The count from before the end message lets the test show that the agent gets no reply to it.
  size_t sent = agent_->texts.size();
  ASSERT_TRUE(hub_->agentMessage(
      agent_,
      json::compact(json::Object{{"type", "session.end"}, {"sessionId", start["sessionId"]}})));
  EXPECT_EQ(agent_->texts.size(), sent);
  EXPECT_EQ(host_->closeCode, 1000);
  EXPECT_EQ(viewer_->closeCode, 1000);
  EXPECT_EQ(hub_->devices()[0].sessionId, "");
}

TEST_F(HubTest, RefusedStartEndsTheViewersSession) {
  id_ = connect(agent_, "pw234567");
  LoginResult r = hub_->login(id_, "pw234567", "");
  ASSERT_EQ(hub_->attachViewer(r.ticket, viewer_), 101);
  ASSERT_TRUE(hub_->agentMessage(
      agent_, json::compact(json::Object{{"type", "session.error"},
                                         {"sessionId", r.sessionId},
                                         {"message", "Es läuft bereits eine Sitzung"}})));
  EXPECT_EQ(viewer_->closeCode, 1000);
  // The agent's reason reaches the viewer inside a longer text, so only a part is compared.
  EXPECT_THAT(viewer_->last()["message"].get<std::string>(),
              ::testing::HasSubstr("Es läuft bereits eine Sitzung"));
  EXPECT_EQ(agent_->types().back(), "session.start") << "a refusal is not answered with an end";
}

TEST_F(HubTest, AgentReconnectKeepsOrEndsTheSessionByItsHello) {
  json::Value start = openSession();
  hub_->agentGone(agent_.get());
  auto back = std::make_shared<FakePeer>();
  // The hello names the session that is still running, so the hub keeps it and the host stays
  // connected.
  ASSERT_TRUE(hub_->agentMessage(back, hello(key_, "pw234567", start["sessionId"])));
  EXPECT_EQ(back->last()["activeSessionId"], start["sessionId"]);
  EXPECT_EQ(host_->closeCode, -1);

  auto fresh = std::make_shared<FakePeer>();
  // Here the hello names no session, so the hub ends the old one and closes host and viewer.
  ASSERT_TRUE(hub_->agentMessage(fresh, hello(key_, "pw234567", "")));
  EXPECT_EQ(fresh->last()["activeSessionId"], "");
  EXPECT_EQ(host_->closeCode, 1000) << "the device no longer runs the session";
  EXPECT_EQ(viewer_->closeCode, 1000);
}

TEST_F(HubTest, AbsentViewerEndsTheSessionAfterTheGrace) {
  json::Value start = openSession();
  // Clears timers set while the session was opened, so that timers_[0] below is the one viewerGone
  // started.
  timers_.clear();
  hub_->viewerGone(viewer_.get());
  auto reloaded = std::make_shared<FakePeer>();
  ASSERT_EQ(hub_->attachViewer(ticket_, reloaded), 101);
  EXPECT_EQ(host_->texts.size(), 2u) << "the reloaded page is introduced too";
  ASSERT_EQ(timers_.size(), 1u);
  // The timer fires although the viewer is back: it is not cancelled, so its callback has to
  // notice the new viewer itself.
  timers_[0]();
  EXPECT_EQ(host_->closeCode, -1) << "the viewer came back in time";

  timers_.clear();
  hub_->viewerGone(reloaded.get());
  ASSERT_EQ(timers_.size(), 1u);
  // The same timer with nobody back: now it ends the session for the agent and the host.
  timers_[0]();
  EXPECT_EQ(agent_->last()["type"], "session.end");
  EXPECT_EQ(host_->closeCode, 1000);
}

// ---- the server over TLS --------------------------------------------------------------------

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Ws = websocket::stream<beast::ssl_stream<tcp::socket>>;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opt;
    // Port 0 lets the system choose a free port, which server_->port() then reports.
    opt.port = 0;
    opt.stateDir = dir_;
    opt.webDir = DEVSERVICE_WEB_DIR;
    // The limit and the line are read here, so a derived fixture has to set them before this SetUp
    // runs.
    opt.helloLimit = helloLimit_;
    opt.link = link_;
    auto s = Server::create(opt, base::Clock::real());
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    runner_ = std::jthread([this] { server_->run(); });
    // ca.pem has to exist by now, so this comes after Server::create. The client trusts this CA
    // alone.
    tls_.load_verify_file((dir_ / "ca.pem").string());
    tls_.set_verify_mode(ssl::verify_peer);
  }
  void TearDown() override {
    // run() gets no stop token, so without stop() the thread's destructor would wait on it.
    // server_ is null when create failed and SetUp returned early.
    if (server_) server_->stop();
  }

  beast::ssl_stream<tcp::socket> tlsConnect() {
    beast::ssl_stream<tcp::socket> s(ioc_, tls_);
    // Checks the certificate's names against the address as well as its chain; a mismatch makes
    // the handshake throw.
    s.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    s.next_layer().connect({net::ip::make_address("127.0.0.1"), server_->port()});
    s.handshake(ssl::stream_base::client);
    return s;
  }

  // Opens a WebSocket; returns the HTTP status of a refused upgrade, or 101.
  int ws(Ws& w, const std::string& path, const std::string& header = {},
         const std::string& value = {}) {
    w.next_layer() = tlsConnect();
    // The decorator refers to the arguments of this call, which works because it runs during the
    // handshake below.
    w.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (!header.empty()) req.set(header, value);
    }));
    websocket::response_type res;
    beast::error_code ec;
    w.handshake(res, "127.0.0.1:" + std::to_string(server_->port()), path, ec);
    // A refused upgrade is reported as an error, but the response is filled in all the same, so
    // the status is taken from there.
    return ec ? res.result_int() : 101;
  }

  http::response<http::string_body> request(http::verb verb, const std::string& target,
                                            const std::string& body = {},
                                            const std::string& auth = {}) {
    auto s = tlsConnect();
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server_->port()));
    if (!auth.empty()) req.set(http::field::authorization, auth);
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  // Blocks until a whole message is there and throws when the connection is closed.
  std::string readText(Ws& w) {
    beast::flat_buffer b;
    w.read(b);
    return beast::buffers_to_string(b.data());
  }

  std::chrono::nanoseconds helloLimit_ = 10s;
  LinkOptions link_;
  fs::path dir_ = tempDir();
  std::unique_ptr<Server> server_;
  // Declared after server_, so the thread is joined before the server is destroyed.
  std::jthread runner_;
  net::io_context ioc_;
  ssl::context tls_{ssl::context::tls_client};
};

// Directly, and over an emulated line (order and the closing handshake must survive it).
class ServerSessionTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which copies the line's settings into the server's
    // options.
    if (GetParam()) link_ = {3ms, 2'000'000, 2ms};
    ServerTest::SetUp();
  }
};

TEST_P(ServerSessionTest, CompleteSessionOverTls) {
  Ws agent(ioc_, tls_);
  ASSERT_EQ(ws(agent, "/api/handreach/ws"), 101);
  agent.text(true);
  agent.write(net::buffer(hello("device-key-for-the-server-test-0123456789", "pw234567")));
  json::Value welcome = *json::parseObject(readText(agent));
  std::string deviceId = welcome["deviceId"];
  // The relay's and the signalling's small messages must not wait for delayed acknowledgements.
  EXPECT_EQ(agenttest::noDelayByPort(server_->port(), agenttest::PortSide::kLocal),
            std::vector<bool>{true});

  auto page = request(http::verb::get, "/");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_THAT(page.body(), ::testing::HasSubstr("<canvas"));
  EXPECT_THAT(std::string(page["Content-Security-Policy"]),
              ::testing::HasSubstr("default-src 'self'"));

  std::string token = slurp(dir_ / "admin-token");
  // The file has one more character after the token, which must not get into the header.
  token.pop_back();
  EXPECT_EQ(request(http::verb::get, "/api/dev/devices").result_int(), 401);
  auto list = request(http::verb::get, "/api/dev/devices", "", "Bearer " + token);
  ASSERT_EQ(list.result_int(), 200);
  EXPECT_EQ((*json::parse(list.body()))[0]["password"], "pw234567");

  auto wrong = request(http::verb::post, "/api/viewer/login",
                       R"({"deviceId":")" + deviceId + R"(","password":"nein"})");
  EXPECT_EQ(wrong.result_int(), 401);
  auto login =
      request(http::verb::post, "/api/viewer/login",
              R"({"deviceId":")" + deviceId + R"(","password":"pw234567","technician":"Erika"})");
  ASSERT_EQ(login.result_int(), 200) << login.body();
  std::string cookie(login[http::field::set_cookie]);
  EXPECT_THAT(cookie, ::testing::HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, ::testing::HasSubstr("SameSite=Strict"));
  // Keeps the name and value up to the first semicolon; the attributes after it are not sent back
  // in a Cookie header.
  cookie = cookie.substr(0, cookie.find(';'));

  json::Value start = *json::parseObject(readText(agent));
  ASSERT_EQ(start["type"], "session.start");
  EXPECT_EQ(start["remote"]["server"], server_->baseUrl());
  std::string auth = "Remote " + start["sessionId"].get<std::string>() + ":" +
                     start["remote"]["token"].get<std::string>();

  Ws refused(ioc_, tls_);
  EXPECT_EQ(ws(refused, "/api/remote/host", "Authorization", auth + "x"), 401);
  Ws host(ioc_, tls_);
  ASSERT_EQ(ws(host, "/api/remote/host", "Authorization", auth), 101);
  Ws second(ioc_, tls_);
  // The header is correct, but the first host is still connected.
  EXPECT_EQ(ws(second, "/api/remote/host", "Authorization", auth), 409);

  Ws stranger(ioc_, tls_);
  EXPECT_EQ(ws(stranger, "/api/remote/viewer"), 401);
  Ws foreign(ioc_, tls_);
  EXPECT_EQ(ws(foreign, "/api/remote/viewer", "Cookie", cookie), 101);
  foreign.close(websocket::close_code::normal);  // a non-browser client without Origin is fine
  Ws crossSite(ioc_, tls_);
  // ws() can set one header, and this case needs two. The cookie is valid, so the 403 comes from
  // the foreign origin.
  crossSite.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(http::field::origin, "https://evil.example");
    req.set(http::field::cookie, cookie);
  }));
  crossSite.next_layer() = tlsConnect();
  websocket::response_type res;
  beast::error_code ec;
  crossSite.handshake(res, "127.0.0.1", "/api/remote/viewer", ec);
  EXPECT_EQ(res.result_int(), 403);

  Ws viewer(ioc_, tls_);
  ASSERT_EQ(ws(viewer, "/api/remote/viewer", "Cookie", cookie), 101);
  // The host is introduced (once per viewer that joins).
  std::string intro;
  // Reads at least once and skips other messages that reach the host before the introduction.
  do intro = readText(host);
  while (intro != R"({"technician":"Erika","type":"session"})");

  // A large frame between two small ones: none overtakes another on the line.
  std::vector<std::string> sent;
  // The frames are filled with different letters (h, w and f), so a swap would show. On the
  // emulated line of 2 Mbit/s the large one takes about 120 ms, ample time for the small one
  // behind it to overtake if order were not kept.
  for (size_t n : {7u, 30000u, 5u}) {
    std::string frame("\x02\x07\0\0\0", 5);
    frame += std::string(n, char('a' + n % 26));
    sent.push_back(frame);
    host.binary(true);
    host.write(net::buffer(frame));
  }
  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    beast::flat_buffer b;
    viewer.read(b);
    // The viewer also gets status messages as text; only the relayed binary frames are compared.
    if (!viewer.got_text()) got.push_back(beast::buffers_to_string(b.data()));
  }
  EXPECT_EQ(got, sent);

  viewer.text(true);
  viewer.write(net::buffer(std::string(R"({"type":"relay.end"})")));
  json::Value end = *json::parseObject(readText(agent));
  EXPECT_EQ(end["type"], "session.end");
  beast::flat_buffer b;
  beast::error_code readEc;
  while (!readEc) host.read(b, readEc);
  // "closed" means that the closing handshake was completed; a connection that was merely cut
  // would give another error.
  EXPECT_EQ(readEc, websocket::error::closed);
  EXPECT_EQ(host.reason().code, websocket::close_code::normal);
}

INSTANTIATE_TEST_SUITE_P(Relay, ServerSessionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "EmulatedLine" : "Direct"; });

// A server that gives agents only a moment for their hello.
class ServerHelloTest : public ServerTest {
 protected:
  // Set in the constructor because the inherited SetUp already reads it.
  ServerHelloTest() { helloLimit_ = 1ms; }
};

TEST_F(ServerHelloTest, AgentsThatNeverSayHelloAreClosedAndForeignPagesRefused) {
  Ws silent(ioc_, tls_);
  ASSERT_EQ(ws(silent, "/api/handreach/ws"), 101);
  // Only keeps a failing test from hanging: after 20 s the socket is shut down under the read
  // (Asio's blocking read polls, so a receive timeout on the socket would not end it).
  const int fd = silent.next_layer().next_layer().native_handle();
  std::jthread guard([fd](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nobody notifies this variable and the condition is never true, so the wait ends either by
    // the stop request or after 20 s; the check below tells the two apart.
    cv.wait_for(lock, st, std::chrono::seconds(20), [] { return false; });
    if (!st.stop_requested()) ::shutdown(fd, SHUT_RDWR);
  });
  beast::flat_buffer b;
  beast::error_code ec;
  silent.read(b, ec);
  guard.request_stop();
  // Joined before the test goes on, so the guard cannot shut down the descriptor later, when its
  // number may belong to another socket.
  guard.join();
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(silent.reason().code, websocket::close_code::policy_error);

  Ws foreign(ioc_, tls_);
  // The upgrade itself is refused because of the origin, so the short limit for the hello plays no
  // part.
  EXPECT_EQ(ws(foreign, "/api/handreach/ws", "Origin", "https://evil.example"), 403);
}

TEST_F(ServerTest, AcceptingPausesWhileDescriptorsRunOut) {
  int logPipe[2];
  // Non-blocking, so that a loop logging without end fills the pipe instead of blocking on it.
  ASSERT_EQ(::pipe(logPipe), 0);
  for (int fd : logPipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int oldLog = base::setLogStderrFd(logPipe[1]);
  // Opened before the limit is lowered, as no new descriptor can be had afterwards.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // From here on no descriptor can be opened: the service's accept fails.
  int lowest = ::dup(0);
  ::close(lowest);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // The limit is one more than the highest number allowed. If 0 to 11 are in use, the lowest free
  // number is 12, and a limit of 12 leaves nothing to open, while open descriptors keep working.
  // It holds for the whole process, so it also hits the server's thread.
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection for the listening socket, so this succeeds although the
  // service cannot accept it yet.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The failure is logged; a loop that retried at once would log it without end.
  pollfd p{logPipe[0], POLLIN, 0};
  // The result is kept and checked only after the limit and the log are restored, so a failure
  // here does not leave later tests without descriptors.
  const int logged = ::poll(&p, 1, 20000);
  // A while without descriptors: long enough for a loop without a pause to fail hundreds of
  // times, shorter than the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::setrlimit(RLIMIT_NOFILE, &old);
  // The log goes back to its old descriptor before the pipe's end is closed, so that nothing is
  // logged to a closed descriptor.
  base::setLogStderrFd(oldLog);
  ::close(logPipe[1]);
  ASSERT_EQ(logged, 1) << "accepting did not fail";
  std::string log;
  char buf[4096];
  // The writing end is closed by now, so the loop stops at the end of the data.
  for (ssize_t n; (n = ::read(logPipe[0], buf, sizeof buf)) > 0;) log.append(buf, n);
  ::close(logPipe[0]);
  size_t lines = std::count(log.begin(), log.end(), '\n');
  // Pausing between attempts, it fails once or twice while descriptors are out; retrying at
  // once would have failed hundreds of times.
  EXPECT_GE(lines, 1u);
  // The bound leaves some room above the one or two failures expected and stays far below what a
  // loop without a pause would log.
  EXPECT_LE(lines, 5u) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("Verbindungsannahme: Too many open files"));
  ::close(client);
  // Once descriptors are back, the service serves again.
  EXPECT_EQ(request(http::verb::get, "/").result_int(), 200);
}

}  // namespace
}  // namespace devservice
