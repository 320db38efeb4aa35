/*
 * Drives the support client through its hello, keep-alive, reconnects, rejected messages and
 * session endings, with the test playing the service. The fixture connects a real client to a
 * TestService, replaces time with a FakeClock and the host supervision with a FakeRunner, and runs
 * the client on a thread of its own. A test usually accepts a connection, reads the hello, answers
 * with a welcome and then checks what the client sends. Because the client sleeps on the fake
 * clock in its own threads, a test first waits for the sleeper and then advances the time. State
 * changes and ended attempts come back through mu_ and cv_.
 */
#include "velkor/client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>

#include "base/log.h"
#include "testing/base/fake_clock.h"
#include "testing/test_service.h"
#include "velkor/client/identity.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agenttest::Peer;
using agenttest::TestService;

constexpr auto kSafety = 20s;  // real time; only keeps a failing test from hanging

// The host supervision as the client sees it: records each session's settings and returns when
// stopped (unless told to ignore stops), or when the test lets it return on its own.
struct FakeRunner {
  // Guards the fields below; a test that looks into configs takes it as well, since run() is
  // called on a task of the client.
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<remote::HostConfig> configs;
  bool ignoreStop = false;
  bool finish = false;

  void run(std::stop_token st, const remote::HostConfig& c) {
    std::unique_lock lock(mu);
    configs.push_back(c);
    cv.notify_all();
    // Waiting without the token plays a stuck host: the stop goes unnoticed and release() alone
    // ends the wait, so endSession() runs into its time limit.
    if (ignoreStop) {
      cv.wait(lock, [&] { return finish; });
    } else {
      cv.wait(lock, st, [&] { return finish; });
    }
  }
  void release() {
    std::lock_guard lock(mu);
    // Stays set, so a later run() records its settings and returns at once.
    finish = true;
    cv.notify_all();
  }
  bool waitStarted(size_t n) {
    std::unique_lock lock(mu);
    // Looks at the number of recorded starts and not at a notification, so a start that came
    // before this call counts too.
    return cv.wait_for(lock, kSafety, [&] { return configs.size() >= n; });
  }
};

// Lets the client's writes through only while open, as a link whose send buffer stays full
// would. Shared by the test and the connection the client dials.
struct WriteGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int held = 0;  // writers waiting at the closed gate

  void set(bool o) {
    std::lock_guard lock(mu);
    open = o;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu);
    // Counted and announced before the wait, which is how waitHeld() notices a writer. With the
    // gate open the wait returns without giving up the lock, so a writer passing through is not
    // mistaken for a held one.
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --held;
  }
  // Blocks until a writer waits at the gate.
  void waitHeld() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held > 0; });
  }
};

// Hands every call on to the real connection; write() stops at the gate first and abort() opens
// it.
class GatedConnection : public base::ws::Connection {
 public:
  GatedConnection(std::unique_ptr<base::ws::Connection> inner, std::shared_ptr<WriteGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  void setReadLimit(size_t bytes) override { inner_->setReadLimit(bytes); }
  base::Result<base::ws::Message> read(std::stop_token st) override { return inner_->read(st); }
  std::optional<uint16_t> peerCloseCode() const override { return inner_->peerCloseCode(); }
  base::Status write(base::ws::MessageType type, std::span<const uint8_t> data,
                     std::chrono::nanoseconds limit) override {
    // The client's send() blocks here with its connection lock held, so all its other senders
    // queue up behind this one.
    gate_->pass();
    return inner_->write(type, data, limit);
  }
  base::Status close(uint16_t code, std::string_view reason) override {
    return inner_->close(code, reason);
  }
  void abort() override {
    // After abort() the client joins its keep-alive and takes the connection lock. A writer left
    // at a closed gate would hold up both without end.
    gate_->set(true);
    inner_->abort();
  }

 private:
  std::unique_ptr<base::ws::Connection> inner_;
  std::shared_ptr<WriteGate> gate_;
};

// Linux keeps one entry per thread in this directory, so the number of entries is the number of
// threads.
size_t threadsOfThisProcess() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests apart; the directory is
    // emptied first in case an earlier process had the same id.
    dir_ = fs::temp_directory_path() /
           ("client-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logPath_ = (dir_ / "log").string();
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Sends the client's log to a file, where logText() can read it back; TearDown() restores the
    // old descriptor before closing this one.
    oldLogFd_ = base::setLogStderrFd(logFd_);
    opts_.serviceUrl = svc_.baseUrl();
    opts_.downloadUrl = "https://download.example/handreach";
    opts_.devicePath = (dir_ / "device.json").string();
    opts_.clock = &clock_;
    // Captures its own share of the runner, since the client calls it from its tasks.
    opts_.runHost = [r = runner_](std::stop_token st, const remote::HostConfig& c) {
      r->run(st, c);
    };
    opts_.hostname = [] { return "Erikas <Mac> & Co"; };
    opts_.osVersion = [] { return "macOS 14.5"; };
    opts_.localUser = [] { return "Erika Muster (erika)"; };
    // Called by run() after the attempt's cause has been logged and before the pause starts;
    // skipPause() waits for this count.
    opts_.attemptEnded = [this] {
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    };
  }

  void TearDown() override {
    // Comes first, because the client's destructor waits for the session's task, and a runner that
    // ignores stops would keep it waiting.
    runner_->release();
    if (run_.joinable()) {
      // The thread works on client_, so it has to be gone before the client is destroyed below.
      run_.request_stop();
      run_.join();
    }
    client_.reset();
    peers_.clear();
    base::setLogStderrFd(oldLogFd_);
    ::close(logFd_);
    // Secrets never reach the log.
    std::string log = logText();
    // Holds the password and key from start() and each token given to startSession(). The check
    // comes after the client's end, so the log lines of its shutdown are covered too.
    for (const auto& secret : secrets_) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "log shows " << secret << ":\n" << log;
    }
    fs::remove_all(dir_);
  }

  std::string logText() {
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Copies opts_ into the client, so a test has to make its changes to the options before this
  // call.
  void start() {
    client_ = newClient(
        [this](velkor::State) {
          std::lock_guard lock(mu_);
          ++changes_;
          cv_.notify_all();
        },
        opts_);
    secrets_.push_back(client_->state().password);
    secrets_.push_back(readDeviceFile(opts_.devicePath).deviceKey);
    run_ = std::jthread([this](std::stop_token st) { client_->run(st); });
  }

  // Waits until the state satisfies `pred` (checked after every change).
  bool waitState(const std::function<bool(const velkor::State&)>& pred) {
    std::unique_lock lock(mu_);
    // Takes the client's lock while mu_ is held. That cannot deadlock, because the client calls
    // the callback that takes mu_ after releasing its own lock.
    return cv_.wait_for(lock, kSafety, [&] { return pred(client_->state()); });
  }

  Peer& accept() {
    auto p = svc_.accept();
    EXPECT_TRUE(p) << p.error().message();
    // A reference has to be returned, so a missing connection can only be reported by throwing.
    if (!p) throw std::runtime_error("no connection");
    // The vector holds pointers, so references handed out earlier stay valid when it grows.
    peers_.push_back(std::move(*p));
    return *peers_.back();
  }

  // The next message from the client, decoded.
  base::json::Value next(Peer& p) {
    auto t = p.readText();
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return {};
    EXPECT_TRUE(t->ends_with("\n")) << *t;
    auto v = base::json::parseObject(*t);
    EXPECT_TRUE(v) << *t;
    return v ? *v : base::json::Value{};
  }
  std::string str(const base::json::Value& v, const char* key) {
    // An absent or non-string value becomes a text no test expects, so a comparison fails with a
    // readable message.
    return v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "<missing>";
  }

  // Accepts the next attempt, checks its hello and answers with a welcome.
  Peer& connect(const std::string& deviceId = "123456789", const std::string& active = "") {
    Peer& p = accept();
    EXPECT_EQ(str(next(p), "type"), "hello");
    welcome(p, deviceId, active);
    return p;
  }
  void welcome(Peer& p, const std::string& deviceId, const std::string& active) {
    base::json::Object w = {{"type", "welcome"}, {"deviceId", deviceId}};
    // An empty id is left out of the message; a client that has a session running then ends it.
    if (!active.empty()) w["activeSessionId"] = active;
    ASSERT_TRUE(p.sendText(base::json::compact(w)));
  }
  // Lets the pause after the next ended attempt pass (60 s is at least every pause).
  void skipPause() {
    {
      std::unique_lock lock(mu_);
      // Each call stands for one ended attempt, even one that ended before the call. A test must
      // therefore call this once per attempt: leaving one out would let a later call return too
      // early.
      ++endedWanted_;
      ASSERT_TRUE(cv_.wait_for(lock, kSafety, [&] { return ended_ >= endedWanted_; }));
    }
    clock_.blockUntilWaiters(1);  // the pause itself: the attempt's keep-alive is gone
    clock_.advance(60s);
  }

  // Starts the client and a session "s-1" for "Tom" on its first connection; returns once the
  // session's host runs, with the service's side of the connection.
  Peer& inSession() {
    start();
    Peer& p = connect();
    startSession(p, "s-1", "Tom", svc_.baseUrl());
    EXPECT_EQ(str(next(p), "type"), "session.ready");
    const bool started = runner_->waitStarted(1);
    EXPECT_TRUE(started);
    // The caller needs a session that really runs, and a mere expectation would let it go on
    // without one.
    if (!started) throw std::runtime_error("no host started");
    return p;
  }
  void startSession(Peer& p, const std::string& id, const std::string& tech,
                    const std::string& server, const std::string& token = "tok-secret-1") {
    // Recorded here, so that every token a test uses is looked for in the log by TearDown().
    secrets_.push_back(token);
    base::json::Object m = {{"type", "session.start"},
                            {"sessionId", id},
                            {"technician", tech},
                            {"remote", {{"server", server}, {"token", token}}}};
    ASSERT_TRUE(p.sendText(base::json::compact(m)));
  }

  TestService svc_;
  base::FakeClock clock_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  ClientOptions opts_;
  fs::path dir_;
  std::string logPath_;
  int logFd_ = -1, oldLogFd_ = -1;
  std::vector<std::string> secrets_;
  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
  int ended_ = 0, endedWanted_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unique_ptr<Client> client_;
  // Declared after client_ and so destroyed before it: the thread is stopped and joined while the
  // client still exists.
  std::jthread run_;
};

TEST_F(ClientTest, FirstStartSendsTheExactHelloAndStoresTheWelcomedID) {
  start();
  // Can be read without waiting: the client is already running, but the status cannot turn to
  // ready before the welcome sent further down.
  EXPECT_EQ(client_->state().status, "Verbinde mit Quorvane …");
  Peer& p = accept();
  EXPECT_EQ(p.request().target, "/api/handreach/ws");
  std::string key = readDeviceFile(opts_.devicePath).deviceKey;
  ASSERT_EQ(key.size(), 43u);
  auto hello = p.readText();
  ASSERT_TRUE(hello);
  // Compared as raw text, because parsing would hide what matters here: the sorted keys, the
  // escapes for <, > and &, and the closing line feed.
  EXPECT_EQ(
      *hello,
      "{\"activeSessionId\":\"\",\"clientVersion\":\"2.1.0\",\"deviceId\":\"\",\"deviceKey\":\"" +
          key +
          "\",\"hostname\":\"Erikas \\u003cMac\\u003e \\u0026 Co\",\"os\":\"macOS 14.5\","
          "\"password\":\"" +
          client_->state().password +
          "\",\"type\":\"hello\",\"user\":\"Erika Muster (erika)\",\"v\":1}\n");

  welcome(p, "123456789", "");
  ASSERT_TRUE(waitState([](const velkor::State& s) {
    return s.deviceId == "123456789" && s.status == "Bereit – nennen Sie Quorvane ID und Passwort.";
  }));
  // Needs no wait of its own, because readLoop() writes the device file before it changes the
  // state.
  EXPECT_EQ(readDeviceFile(opts_.devicePath).deviceId, "123456789");
  EXPECT_EQ(readDeviceFile(opts_.devicePath).deviceKey, key);

  // An empty ID empties both.
  welcome(p, "", "");
  // A second welcome on the same connection is handled like the first, so the empty ID replaces
  // the stored one while the key stays.
  ASSERT_TRUE(waitState([](const velkor::State& s) { return s.deviceId.empty(); }));
  EXPECT_EQ(readDeviceFile(opts_.devicePath).deviceId, "");
  EXPECT_EQ(readDeviceFile(opts_.devicePath).deviceKey, key);
}

TEST_F(ClientTest, KeepAliveEvery25Seconds) {
  start();
  Peer& p = connect();
  clock_.blockUntilWaiters(1);  // the keep-alive's wait
  // Moved only once the client sleeps: a sleep that began after the advance would count its 25 s
  // from the later time, and no ping would come.
  clock_.advance(25s);
  auto ping = p.readText();
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, "{\"type\":\"ping\"}\n");
}

TEST_F(ClientTest, ThreeSilentKeepAliveIntervalsEndTheAttempt) {
  start();
  Peer& p = connect();
  ASSERT_TRUE(waitState([](const velkor::State& s) { return s.deviceId == "123456789"; }));
  auto tick = [&] {
    clock_.blockUntilWaiters(1);  // the keep-alive's wait
    clock_.advance(25s);
  };
  auto nextText = [&p] {
    auto t = p.readText();
    return t ? *t : std::string("<connection ended>");
  };
  const std::string ping = "{\"type\":\"ping\"}\n";
  tick();
  EXPECT_EQ(nextText(), ping);
  // Any message counts as a sign of life: silence is measured from here on.
  welcome(p, "2", "");
  // The client notes the time of a message before it changes the state, so once this ID shows,
  // silence is counted from 25 s.
  ASSERT_TRUE(waitState([](const velkor::State& s) { return s.deviceId == "2"; }));
  // The wake-ups at 50 s and 75 s find 25 s and 50 s of silence and send pings; the one at 100 s
  // finds 75 s and ends the attempt.
  tick();
  EXPECT_EQ(nextText(), ping);
  tick();
  EXPECT_EQ(nextText(), ping);
  tick();  // 75 s without a word
  EXPECT_EQ(nextText(), "<connection ended>");
  skipPause();
  EXPECT_NE(logText().find("Verbindung: nothing heard from the service for 75 s\n"),
            std::string::npos)
      << logText();
  EXPECT_EQ(client_->state().status, "Keine Verbindung zu Quorvane – neuer Versuch …");
  connect();
}

TEST_F(ClientTest, ServiceErrorsStayVisibleThroughReconnects) {
  struct Case {
    std::string code, message, status;
  } cases[] = {
      {"client_outdated", "Version 1.0 ist zu alt",
       "Bitte die neue Version von https://download.example/handreach herunterladen."},
      {"device_blocked", "Gerät gesperrt", "Gerät gesperrt"},
  };
  start();
  for (const auto& tc : cases) {
    Peer& p = connect();
    base::json::Object e = {{"type", "error"}, {"code", tc.code}, {"message", tc.message}};
    ASSERT_TRUE(p.sendText(base::json::compact(e)));
    EXPECT_FALSE(p.read());  // the client drops the connection itself
    skipPause();
    Peer& again = accept();  // the reconnect does not replace the text
    // By now run() has been through its retry update, which leaves the status alone while the
    // error flag is set.
    EXPECT_EQ(client_->state().status, tc.status);
    EXPECT_TRUE(client_->state().error);
    EXPECT_EQ(str(next(again), "type"), "hello");
    welcome(again, "123456789", "");
    ASSERT_TRUE(waitState([](const velkor::State& s) { return !s.error; }));
    EXPECT_EQ(client_->state().status, "Bereit – nennen Sie Quorvane ID und Passwort.");
    // Ends the good connection as well, so the next case starts with a new attempt. One round thus
    // has two ended attempts and two calls of skipPause().
    ASSERT_TRUE(again.close(1000));
    skipPause();
  }
}

TEST_F(ClientTest, EachEndedAttemptLogsItsCause) {
  struct Case {
    int refuse;                       // an HTTP status refusing the upgrade; 0 accepts it
    std::function<void(Peer&)> play;  // what the service does once the hello came
    std::string line;
  } cases[] = {
      {0,
       [&](Peer& p) {
         welcome(p, "1", "");
         ASSERT_TRUE(p.sendText(
             R"({"type":"error","code":"client_outdated","message":"Version 1.0 ist zu alt"})"));
       },
       "Verbindung: client_outdated: Version 1.0 ist zu alt\n"},
      {0, [](Peer& p) { ASSERT_TRUE(p.sendText("not json")); },
       "Verbindung: failed to unmarshal JSON\n"},
      {0, [](Peer& p) { ASSERT_TRUE(p.close(4001, "geht nicht")); },
       "Verbindung: websocket: close 4001\n"},
      {503, nullptr, "Verbindung: dial: handshake: "},
  };
  // Read by the service's thread for every upgrade, also after this test's end.
  auto refuse = std::make_shared<std::atomic<int>>(cases[0].refuse);
  svc_.setHandshake([refuse](const agenttest::Request&) { return refuse->load(); });
  start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    if (tc.play) {
      Peer& p = accept();
      EXPECT_EQ(str(next(p), "type"), "hello");
      tc.play(p);
    }
    // The next attempt starts when the pause passes; a refused one (last in the table) runs
    // before its own turn here.
    if (i + 1 < std::size(cases)) refuse->store(cases[i + 1].refuse);
    skipPause();
    std::string log = logText();
    // Takes the newest entry, since the log keeps the lines of the earlier cases too.
    size_t at = log.rfind("Verbindung: ");
    ASSERT_NE(at, std::string::npos) << log;
    // Compares just the length of the expected text, so for the refused upgrade, whose entry stops
    // before the line feed, the rest of the line is free.
    EXPECT_EQ(log.substr(at, tc.line.size()), tc.line);
  }
  // This is the fallback run() uses for an attempt that ended without an error; none of the cases
  // may end up there.
  EXPECT_EQ(logText().find("connection ended"), std::string::npos);
}

TEST_F(ClientTest, AnUntrustedServiceIsLoggedAsTheCause) {
  TestService untrusted({.cert = agenttest::CertKind::kUntrusted});
  opts_.serviceUrl = untrusted.baseUrl();
  start();
  // There is no peer to accept: the attempt fails while dialling, before any hello.
  skipPause();
  std::string log = logText();
  ASSERT_NE(log.find("Verbindung: "), std::string::npos) << log;
  EXPECT_NE(log.find("certificate verify failed"), std::string::npos) << log;
}

TEST_F(ClientTest, PausesGrowAndResetAfterALongAttempt) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Clock::time_point> starts;
  // Attempt lengths in fake time; the attempt fails when its time is over.
  std::vector<std::chrono::seconds> lengths = {0s, 0s, 0s, 0s, 0s, 0s, 0s, 61s, 0s, 60s, 0s};
  // Doubling from 2 s stops at 60 s. The eighth attempt lasts 61 s, so its pause starts over at 2
  // s; the tenth lasts exactly 60 s, which is not more than 60, so its pause goes on from 4 to 8
  // s.
  std::vector<std::chrono::seconds> pauses = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 2s, 4s, 8s};
  opts_.dial =
      [&](const std::string&,
          const base::ws::DialOptions&) -> base::Result<std::unique_ptr<base::ws::Connection>> {
    size_t i;
    {
      std::lock_guard lock(mu);
      starts.push_back(clock_.now());
      i = starts.size() - 1;
      cv.notify_all();
    }
    // Moving the clock inside the dial gives the attempt its length, because run() takes the time
    // before and after it.
    if (i < lengths.size()) clock_.advance(lengths[i]);
    return base::Error("dial: connect: Connection refused");
  };
  // The client's task reads this test's locals: it must end before they do.
  struct StopRun {
    std::jthread& t;
    ~StopRun() {
      t.request_stop();
      // Leaves run_ without a thread, which TearDown() checks for before it stops it.
      if (t.joinable()) t.join();
    }
  } stopRun{run_};
  start();
  for (size_t i = 0; i < pauses.size(); ++i) {
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kSafety, [&] { return starts.size() == i + 1; }));
    }
    clock_.blockUntilWaiters(1);
    // The client sleeps already, so the attempt's own advance is done and this is the moment the
    // pause began.
    auto end = clock_.now();
    clock_.advance(pauses[i] - 1ms);
    clock_.advance(1ms);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kSafety, [&] { return starts.size() == i + 2; }));
    // Each start is recorded in fake time, so a pause of the wrong length shows as a difference
    // here.
    EXPECT_EQ(starts[i + 1] - end, pauses[i]) << "pause after attempt " << i;
  }
  EXPECT_EQ(client_->state().status, "Keine Verbindung zu Quorvane – neuer Versuch …");
}

TEST_F(ClientTest, MalformedAndOversizeMessagesCloseTheConnection) {
  struct Case {
    std::string text;
    // What the service must see: readLoop() closes with 1007 when it cannot decode a message,
    // while 1009 comes from the connection's read limit, as 65537 bytes is one more than
    // kReadLimit.
    uint16_t code;
  } cases[] = {
      {"not json", 1007},
      {"[1,2]", 1007},
      {"\"text\"", 1007},
      {R"({"type":5})", 1007},
      {R"({"type":"session.start","remote":"x"})", 1007},
      {R"({"type":"welcome","deviceId":{}})", 1007},
      {std::string(65537, ' '), 1009},
  };
  start();
  for (const auto& tc : cases) {
    Peer& p = connect();
    ASSERT_TRUE(p.sendText(tc.text));
    EXPECT_FALSE(p.read());
    EXPECT_EQ(p.conn().peerCloseCode(), std::optional<uint16_t>(tc.code)) << tc.text.substr(0, 40);
    skipPause();
  }
}

TEST_F(ClientTest, IgnoredMessagesKeepTheConnection) {
  start();
  Peer& p = connect();
  std::string big = R"({"type":"notice","pad":")";
  // The 2 leaves room for the closing quote and brace, so the message is exactly 65536 bytes long,
  // the largest the read limit lets through.
  big += std::string(65536 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65536u);
  for (const std::string& text :
       {std::string("null"), std::string(R"({"type":"pong"})"), std::string(R"({"type":"ping"})"),
        std::string(R"({"TYPE":"other","x":[1]})"), big}) {
    ASSERT_TRUE(p.sendText(text));
  }
  client_->newPassword();  // a message that proves the connection is still up
  auto m = next(p);
  EXPECT_EQ(str(m, "type"), "password");
  EXPECT_EQ(str(m, "password"), client_->state().password);
}

TEST_F(ClientTest, SessionStartIsCheckedAndTaken) {
  start();
  Peer& p = connect();
  std::string server = svc_.baseUrl();
  std::string upper = server;
  upper.replace(0, 5, "HTTPS");
  // Both point to the same host and differ from the configured URL only in a final slash or the
  // case of the scheme; the comparison is by bytes, so both are refused.
  for (const auto& wrong : {server + "/", upper}) {
    startSession(p, "s-wrong", "Tom", wrong);
    auto m = next(p);
    EXPECT_EQ(base::json::compact(base::json::Object(m)),
              R"({"message":"unerwarteter Server","sessionId":"s-wrong","type":"session.error"})");
  }
  std::string pw = client_->state().password;
  // The empty technician makes the client fall back to its default name, which the state shows
  // below.
  startSession(p, "s-1", "", server, "tok-secret-1");
  auto ready = next(p);
  EXPECT_EQ(str(ready, "type"), "session.ready");
  EXPECT_EQ(str(ready, "sessionId"), "s-1");
  ASSERT_TRUE(runner_->waitStarted(1));
  {
    std::lock_guard lock(runner_->mu);
    const auto& c = runner_->configs[0];
    EXPECT_EQ(c.server, server);
    EXPECT_EQ(c.sessionId, "s-1");
    EXPECT_EQ(c.token, "tok-secret-1");
    // These three are not set by claimSession() and must keep their defaults.
    EXPECT_EQ(c.userAgent, "");
    EXPECT_FALSE(c.virtualDisplay);
    EXPECT_FALSE(c.notice);
  }
  // Can be read at once, because the client sets the state before it sends "session.ready".
  auto s = client_->state();
  EXPECT_EQ(s.technician, "Quorvane");
  EXPECT_EQ(s.status, "Quorvane ist mit Ihrem Mac verbunden.");

  // A second start is refused and changes nothing.
  startSession(p, "s-2", "Tom", server, "tok-secret-2");
  EXPECT_EQ(
      base::json::compact(base::json::Object(next(p))),
      R"({"message":"Es läuft bereits eine Sitzung","sessionId":"s-2","type":"session.error"})");
  EXPECT_EQ(client_->state(), s);
  EXPECT_EQ(s.password, pw);

  // No new password during a session.
  client_->newPassword();
  EXPECT_EQ(client_->state(), s);
}

TEST_F(ClientTest, MissingPermissionIsRequestedAndTheSessionGoesOn) {
  // Atomic because the client's worker raises it while the test's thread reads it.
  std::atomic<int> requests = 0;
  opts_.permissions = {.screenCaptureAllowed = [] { return true; },
                       .inputAllowed = [] { return false; },
                       .requestPermissions = [&]() -> base::Status {
                         // The error has no effect on the session: the client ignores the result
                         // and still reports itself ready.
                         ++requests;
                         return base::Error("denied");
                       }};
  inSession();
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(client_->state().status,
            "Tom ist verbunden. Bitte in den Systemeinstellungen „Bildschirmaufnahme“ und "
            "„Bedienungshilfen“ für Quorvane Handreach erlauben.");
}

TEST_F(ClientTest, EndingFromThreeSidesSendsOneEndAndOnePassword) {
  Peer& p = inSession();
  std::string oldPw = client_->state().password;

  ASSERT_TRUE(p.sendText(R"({"type":"session.end","sessionId":"s-1"})"));
  // The service's message, this call and the returning runner now race. The first to take the
  // session id does the ending, and the other two find none and return.
  std::jthread window([&] { client_->endSession(); });
  runner_->release();  // the supervision returns on its own as well

  auto end = next(p);
  EXPECT_EQ(base::json::compact(base::json::Object(end)),
            R"({"sessionId":"s-1","type":"session.end"})");
  auto pw = next(p);
  EXPECT_EQ(str(pw, "type"), "password");
  window.join();
  ASSERT_TRUE(waitState([](const velkor::State& s) { return s.technician.empty(); }));
  auto s = client_->state();
  EXPECT_EQ(str(pw, "password"), s.password);
  EXPECT_NE(s.password, oldPw);
  EXPECT_EQ(s.status, "Sitzung beendet. Bereit für eine neue Sitzung.");

  // Nothing else is queued up: the next message is the one asked for now.
  client_->newPassword();
  auto after = next(p);
  EXPECT_EQ(str(after, "type"), "password");
  EXPECT_EQ(str(after, "password"), client_->state().password);
}

TEST_F(ClientTest, EndWithoutSessionDoesNothing) {
  start();
  Peer& p = connect();
  std::string pw = client_->state().password;
  ASSERT_TRUE(p.sendText(R"({"type":"session.end"})"));
  ASSERT_TRUE(p.sendText(R"({"type":"session.end","sessionId":"other"})"));
  // Returns at once because no id is set, so neither a "session.end" nor a new password comes from
  // it.
  client_->endSession();
  EXPECT_EQ(client_->state().password, pw);
  client_->newPassword();
  EXPECT_EQ(str(next(p), "type"), "password");
}

TEST_F(ClientTest, AFloodOfSessionMessagesWaitsForOneWorker) {
  auto gate = std::make_shared<WriteGate>();
  opts_.dial = [gate](const std::string& url, const base::ws::DialOptions& o)
      -> base::Result<std::unique_ptr<base::ws::Connection>> {
    auto conn = base::ws::dial(url, o);
    if (!conn) return conn.error();
    // Wraps a real connection, so reading and closing work as usual and writes alone can be held
    // back.
    return std::unique_ptr<base::ws::Connection>(new GatedConnection(std::move(*conn), gate));
  };
  start();
  Peer& p = connect();
  ASSERT_TRUE(waitState([](const velkor::State& s) { return s.deviceId == "123456789"; }));
  // Counted after the welcome, when the client's own thread and its keep-alive are already
  // running.
  const size_t before = threadsOfThisProcess();

  // Every reply now waits: whatever handles these messages stays busy with the first of them.
  gate->set(false);
  // The first start is taken before the flood comes: its reply waits at the gate.
  startSession(p, "s-0", "Tom", svc_.baseUrl());
  gate->waitHeld();
  // The worker is stuck with s-0, so s-1 to s-8 fill the queue of eight and the other 31 of these
  // 39 starts are dropped.
  for (int i = 1; i < 40; ++i) startSession(p, "s-" + std::to_string(i), "Tom", svc_.baseUrl());
  welcome(p, "nach-der-flut", "s-0");  // names the running session: it goes on
  // Messages are read in order, so once this ID shows, the whole flood has been read, although no
  // reply could go out.
  ASSERT_TRUE(waitState([](const velkor::State& s) { return s.deviceId == "nach-der-flut"; }));
  // The one thread more is the worker that the first start brought to life.
  EXPECT_LE(threadsOfThisProcess(), before + 1);

  gate->set(true);
  // The first start is taken; the queued ones after it are refused, the rest were dropped.
  auto ready = next(p);
  EXPECT_EQ(str(ready, "type"), "session.ready");
  EXPECT_EQ(str(ready, "sessionId"), "s-0");
  for (size_t i = 1; i <= kEventQueue; ++i) {
    // Session s-0 is running by now, so the worker refuses the waiting starts, in the order in
    // which they came.
    auto refused = next(p);
    EXPECT_EQ(str(refused, "type"), "session.error");
    EXPECT_EQ(str(refused, "sessionId"), "s-" + std::to_string(i));
  }
  // The host starts after the reply has left, since the worker starts the session's task when the
  // claim is complete.
  ASSERT_TRUE(runner_->waitStarted(1));
  EXPECT_NE(logText().find("Sitzungsnachricht verworfen"), std::string::npos) << logText();
}

TEST_F(ClientTest, AStuckHostHoldsTheEndForEightSeconds) {
  runner_->ignoreStop = true;
  Peer& p = inSession();
  std::string oldPw = client_->state().password;

  std::jthread ender([&] { client_->endSession(); });
  EXPECT_EQ(str(next(p), "type"), "session.end");
  clock_.blockUntilWaiters(2);  // keep-alive and the end's wait
  // One millisecond short of the limit the end still waits for the host, so the old password must
  // still show. The keep-alive's 25 s are not reached, so no ping comes between the two messages.
  clock_.advance(8s - 1ms);
  EXPECT_EQ(client_->state().password, oldPw);
  clock_.advance(1ms);
  auto pw = next(p);
  EXPECT_EQ(str(pw, "type"), "password");
  ender.join();
  EXPECT_NE(client_->state().password, oldPw);
  EXPECT_EQ(client_->state().technician, "");
}

TEST_F(ClientTest, WelcomeDecidesWhetherARunningSessionGoesOn) {
  Peer& p = inSession();
  auto during = client_->state();

  // The session survives the connection; the hello reports it and the welcome keeps it.
  ASSERT_TRUE(p.close(1000));
  skipPause();
  Peer& p2 = accept();
  auto hello = next(p2);
  EXPECT_EQ(str(hello, "activeSessionId"), "s-1");
  EXPECT_EQ(str(hello, "password"), during.password);
  welcome(p2, "123456789", "s-1");
  client_->newPassword();  // refused during the session
  ASSERT_TRUE(p2.close(1000));
  // A password message would be read here; the end of the connection shows that newPassword() sent
  // nothing.
  EXPECT_FALSE(p2.read());
  auto kept = client_->state();
  EXPECT_EQ(kept.technician, "Tom");
  EXPECT_EQ(kept.password, during.password);
  EXPECT_FALSE(kept.error);

  // A welcome without it ends the session first, on the new connection.
  skipPause();
  Peer& p3 = accept();
  // The session is still reported, because losing a connection does not end it; only the welcome
  // that follows does.
  EXPECT_EQ(str(next(p3), "activeSessionId"), "s-1");
  welcome(p3, "123456789", "");
  EXPECT_EQ(base::json::compact(base::json::Object(next(p3))),
            R"({"sessionId":"s-1","type":"session.end"})");
  EXPECT_EQ(str(next(p3), "type"), "password");
  // Ending first sets the ended status, which the same welcome then replaces with the ready one,
  // so the test waits for the later text.
  ASSERT_TRUE(waitState([](const velkor::State& s) {
    return s.status == "Bereit – nennen Sie Quorvane ID und Passwort.";
  }));
  EXPECT_EQ(client_->state().technician, "");
}

TEST_F(ClientTest, SendWithoutConnectionFails) {
  // A client without a callback is allowed. run() is not called here, so there is no connection
  // for send() to use.
  auto c = newClient(nullptr, opts_);
  auto st = c->send({{"type", "ping"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nicht verbunden");
}

}  // namespace
}  // namespace velkor
