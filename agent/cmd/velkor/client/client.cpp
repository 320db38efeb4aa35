/*
 * Keeps one signalling connection to the service alive and carries remote sessions that can
 * outlive it. run() repeats session(), which dials, sends the hello and leaves reading to
 * readLoop(). Welcomes and errors are handled there in place, while session starts and ends pass
 * through a bounded queue to one worker, so their replies do not stall reading. A claimed session
 * runs on its own task until it is stopped or its runner returns; both ways meet in endSession(),
 * where taking the id out of sessionID_ decides which caller does the work. newClient() fills the
 * key and the state before run() may start, because the hello is built from them.
 */
#include "velkor/client/client.h"

#include <condition_variable>
#include <thread>

#include "base/log.h"
#include "base/os/system.h"
#include "base/settings.h"
#include "base/url.h"
#include "velkor/client/identity.h"
#include "velkor/client/service_msg.h"
#include "velkor/host/supervisor.h"

namespace velkor {

namespace {

constexpr const char* kConnecting = "Verbinde mit Quorvane …";
constexpr const char* kReady = "Bereit – nennen Sie Quorvane ID und Passwort.";
constexpr const char* kRetrying = "Keine Verbindung zu Quorvane – neuer Versuch …";
constexpr const char* kSessionEnded = "Sitzung beendet. Bereit für eine neue Sitzung.";
constexpr const char* kDefaultTechnician = "Quorvane";
// This text and the next are appended straight to the technician's name, hence the leading space:
// "Tom" gives "Tom ist mit Ihrem Mac verbunden."
constexpr const char* kConnected = " ist mit Ihrem Mac verbunden.";
constexpr const char* kPermissionsMissing =
    " ist verbunden. Bitte in den Systemeinstellungen „Bildschirmaufnahme“ und „Bedienungshilfen“ "
    "für Quorvane Handreach erlauben.";

}  // namespace

ClientOptions productClientOptions() {
  auto s = base::loadSettings();
  ClientOptions o;
  o.serviceUrl = s.serviceUrl;
  o.downloadUrl = s.downloadUrl;
  o.devicePath = storePath();
  o.permissions = systemPermissions();
  o.runHost = [](std::stop_token st, const remote::HostConfig& c) { runHostSupervised(st, c); };
  return o;
}

// opts_ is const, so the defaults are put into the by-value parameter first and the result is
// moved in. Afterwards clock, dial and the three text functions are callable without a check;
// runHost, permissions and attemptEnded may stay empty and are tested where they are used.
Client::Client(std::function<void(velkor::State)> onState, ClientOptions options)
    : onState_(std::move(onState)), opts_([&] {
        if (!options.clock) options.clock = &base::Clock::real();
        if (!options.dial)
          options.dial = [](const std::string& url, const base::ws::DialOptions& o) {
            return base::ws::dial(url, o);
          };
        if (!options.hostname) options.hostname = base::os::hostname;
        if (!options.osVersion) options.osVersion = base::os::osVersion;
        if (!options.localUser) options.localUser = base::os::localUser;
        return std::move(options);
      }()) {}

Client::~Client() {
  {
    // Comes first, so that startTask() and queueEvent() add nothing to tasks_ once the wait below
    // has begun.
    std::lock_guard lock(tasksMu_);
    closing_ = true;
  }
  {
    std::lock_guard lock(mu_);
    // The stopped session's task still passes through endSession() and may call onState_, so
    // whatever that callback uses must live until this destructor returns.
    if (sessStop_) sessStop_->request_stop();
  }
  // The tasks end on their own now: supervision was stopped, waits are bounded.
  tasks_.stopAndWait(base::Clock::real(), std::chrono::hours(24 * 365));
}

std::unique_ptr<Client> newClient(std::function<void(velkor::State)> onState,
                                  ClientOptions options) {
  auto c = std::make_unique<Client>(std::move(onState), std::move(options));
  DeviceFile f = readDeviceFile(c->opts_.devicePath);
  if (f.deviceKey.empty()) {
    f.deviceKey = newDeviceKey();
    c->save(f.deviceKey, f.deviceId);
  }
  // No lock is needed while no other thread knows the object. deviceKey_ is not written again,
  // which is why session() and readLoop() read it unlocked.
  c->deviceKey_ = f.deviceKey;
  c->state_ = velkor::State{
      .deviceId = f.deviceId, .password = newPassword(), .status = kConnecting, .technician = {}};
  return c;
}

void Client::save(const std::string& deviceKey, const std::string& deviceID) {
  writeDeviceFile(opts_.devicePath, {deviceKey, deviceID});
}

velkor::State Client::state() {
  std::lock_guard lock(mu_);
  return state_;
}

// `change` runs with mu_ held: it may read the session fields, as endSession() does, but must not
// call state() or update(), which would lock the same mutex again.
void Client::update(const std::function<void(velkor::State&)>& change) {
  velkor::State copy;
  {
    std::lock_guard lock(mu_);
    change(state_);
    copy = state_;
  }
  if (onState_) onState_(std::move(copy));
}

base::Status Client::send(const base::json::Object& message) {
  // Held through the write, so messages from several threads go out one after another and
  // session() cannot withdraw and destroy the connection under a running write.
  std::lock_guard lock(wsMu_);
  if (ws_ == nullptr) return base::Error("nicht verbunden");
  return ws_->writeText(base::json::compact(message) + "\n", kSendLimit);
}

void Client::startTask(std::function<void()> body) {
  std::lock_guard lock(tasksMu_);
  if (closing_) return;
  tasks_.start([body = std::move(body)](std::stop_token) { body(); });
}

void Client::run(std::stop_token st) {
  auto pause = std::chrono::nanoseconds(kFirstPause);
  while (!st.stop_requested()) {
    auto start = clock().now();
    auto err = session(st);
    if (st.stop_requested()) return;
    // A Status that tests true carries no error, and the log line below needs one.
    if (err) err = base::Error("connection ended");
    base::logf("Verbindung: %v", err.error());
    // Reset before this attempt's own pause: after 61 s the client waits 2 s again, while an
    // attempt of exactly 60 s keeps the grown pause.
    if (clock().now() - start > std::chrono::seconds(60)) pause = kFirstPause;
    update([](velkor::State& s) {
      if (!s.error) s.status = kRetrying;
    });
    if (opts_.attemptEnded) opts_.attemptEnded();
    if (!clock().sleepFor(pause, st)) return;
    // Short attempts in a row give pauses of 2, 4, 8, 16, 32 and then 60 s, since 64 is cut to the
    // limit.
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
  }
}

base::Status Client::session(std::stop_token st) {
  base::ws::DialOptions dopts;
  dopts.handshakeLimit = opts_.openLimit;
  auto url = base::webSocketUrl(opts_.serviceUrl, kSignallingPath);
  if (!url) return url.error();
  auto dialed = opts_.dial(*url, dopts);
  if (!dialed) return dialed.error();
  std::unique_ptr<base::ws::Connection> conn = std::move(*dialed);
  conn->setReadLimit(kReadLimit);
  {
    std::lock_guard lock(wsMu_);
    ws_ = conn.get();
  }
  // Stopped by the caller or by the keep-alive; outlives the keep-alive, which uses it.
  std::stop_source attempt;
  std::stop_callback forward(st, [&attempt] { attempt.request_stop(); });
  std::optional<std::jthread> keepAlive;
  // Declared after everything it uses, so it runs first on each return below, while the connection
  // and the stop source still exist.
  struct Cleanup {
    Client* c;
    base::ws::Connection* conn;
    std::optional<std::jthread>& keepAlive;
    ~Cleanup() {
      // Dropping the connection first frees a send that is stuck in its write, so neither the
      // keep-alive nor the lock below waits for its time limit.
      conn->abort();
      // Stops and joins the thread. Doing this with wsMu_ held would deadlock with a keep-alive
      // that waits for that lock in send().
      keepAlive.reset();
      std::lock_guard lock(c->wsMu_);
      c->ws_ = nullptr;
    }
  } cleanup{this, conn.get(), keepAlive};

  std::string user = opts_.localUser();
  velkor::State s = state();
  std::string activeSession;
  {
    std::lock_guard lock(mu_);
    activeSession = sessionID_;
  }
  base::json::Object hello = {
      {"type", "hello"},
      {"v", 1},
      {"deviceKey", deviceKey_},
      {"deviceId", s.deviceId},
      {"hostname", opts_.hostname()},
      {"os", opts_.osVersion()},
      {"user", user},
      {"clientVersion", base::kVersion},
      {"password", s.password},
      {"activeSessionId", activeSession},
  };
  if (auto sent = send(hello); !sent) return sent;

  // A connection can die without either side hearing of it (sleep, a changed network): the
  // service's answers to the pings are what shows it alive, and their absence ends the attempt.
  heard_.store(clock().now());
  silent_.store(false);
  keepAlive.emplace([this, &attempt](std::stop_token st) {
    while (clock().sleepFor(kKeepAlive, st)) {
      // If nothing arrives after the hello, pings go out at 25 s and 50 s, and the wake-up at 75 s
      // ends the attempt instead of sending a third.
      if (clock().now() - heard_.load() >= kSilenceLimit) {
        // Set before the stop, so that readLoop(), woken by it, reports the silence as the cause.
        silent_.store(true);
        attempt.request_stop();
        return;
      }
      if (!send({{"type", "ping"}})) return;
    }
  });
  return readLoop(*conn, attempt.get_token());
}

base::Status Client::readLoop(base::ws::Connection& conn, std::stop_token st) {
  for (;;) {
    auto in = conn.read(st);
    if (!in) {
      if (silent_.load()) return base::Error("nothing heard from the service for 75 s");
      return in.error();
    }
    heard_.store(clock().now());
    ServiceMsg m;
    if (!m.decode(in->text())) {
      (void)conn.close(1007, "failed to unmarshal JSON");
      return base::Error("failed to unmarshal JSON");
    }
    if (m.type == "welcome") {
      save(deviceKey_, m.deviceId);
      std::string running;
      {
        std::lock_guard lock(mu_);
        running = sessionID_;
      }
      // The service's view wins. Ending comes before the update, so the ready status replaces the
      // ended one; it runs on the reading thread and can hold it for the 8 s of the end's wait.
      if (!running.empty() && running != m.activeSessionId) endSession();
      update([&](velkor::State& s) {
        s.deviceId = m.deviceId;
        s.error = false;
        if (s.technician.empty()) s.status = kReady;
      });
    } else if (m.type == "error") {
      std::string text = m.message;
      // Changes the visible text alone; the returned error keeps the service's code and message
      // for the log.
      if (m.code == "client_outdated") {
        text = "Bitte die neue Version von " + opts_.downloadUrl + " herunterladen.";
      }
      update([&](velkor::State& s) {
        s.status = text;
        s.error = true;
      });
      return base::Error(m.code + ": " + m.message);
    } else if (m.type == "session.start") {
      // The claim may wait on a send, so the worker does it. The session gets a task of its own,
      // which leaves the worker free for the "session.end" that has to stop it.
      queueEvent([this, m] {
        auto claimed = claimSession(m.sessionId, m.technician, m.remote.server, m.remote.token);
        if (claimed) startTask([this, c = std::move(*claimed)] { runSession(c); });
      });
    } else if (m.type == "session.end") {
      bool match;
      {
        std::lock_guard lock(mu_);
        match = sessionID_ == m.sessionId;
      }
      if (match) queueEvent([this] { endSession(); });
    }
  }
}

void Client::queueEvent(std::function<void()> event) {
  {
    std::lock_guard lock(tasksMu_);
    if (closing_) return;
    if (!eventWorker_) {
      // Tested and set under tasksMu_, so two callers cannot start two workers, which would break
      // the order of events.
      eventWorker_ = true;
      tasks_.start([this](std::stop_token st) {
        while (auto next = events_.pop(st)) (*next)();
      });
    }
  }
  // The worker is held up only by sends and the end's bounded wait; a service that outruns it
  // loses the excess rather than this process its threads.
  if (!events_.try_push(event)) base::logLine("Sitzungsnachricht verworfen: zu viele wartende");
}

void Client::startSession(const std::string& sessionID, const std::string& technician,
                          const std::string& server, const std::string& token) {
  if (auto claimed = claimSession(sessionID, technician, server, token)) runSession(*claimed);
}

std::optional<Client::ClaimedSession> Client::claimSession(const std::string& sessionID,
                                                           const std::string& technician,
                                                           const std::string& server,
                                                           const std::string& token) {
  if (server != opts_.serviceUrl) {
    (void)send(
        {{"type", "session.error"}, {"message", "unerwarteter Server"}, {"sessionId", sessionID}});
    return std::nullopt;
  }
  std::stop_source stop;
  auto done = std::make_shared<Done>();
  {
    // Check and claim share one lock, so of two simultaneous starts one is refused. The refusal
    // unlocks first because send() takes wsMu_.
    std::unique_lock lock(mu_);
    if (!sessionID_.empty()) {
      lock.unlock();
      (void)send({{"type", "session.error"},
                  {"message", "Es läuft bereits eine Sitzung"},
                  {"sessionId", sessionID}});
      return std::nullopt;
    }
    sessionID_ = sessionID;
    // Copies of a stop source share one state, so endSession() reaches the runner through this
    // one.
    sessStop_ = stop;
    sessDone_ = done;
  }
  // Has to be non-empty: newPassword() and the welcome take an empty technician to mean that no
  // session runs.
  const std::string name = technician.empty() ? kDefaultTechnician : technician;
  update([&](velkor::State& s) {
    s.technician = name;
    s.status = name + kConnected;
  });
  const auto& p = opts_.permissions;
  bool screen = !p.screenCaptureAllowed || p.screenCaptureAllowed();
  bool input = screen && (!p.inputAllowed || p.inputAllowed());
  if (!screen || !input) {
    // The system shows its own prompts; whether they could be shown changes nothing here.
    if (p.requestPermissions) (void)p.requestPermissions();
    update([&](velkor::State& s) { s.status = name + kPermissionsMissing; });
  }
  (void)send({{"type", "session.ready"}, {"sessionId", sessionID}});

  remote::HostConfig cfg;
  cfg.server = server;
  cfg.sessionId = sessionID;
  cfg.token = token;
  return ClaimedSession{.stop = stop, .done = done, .config = std::move(cfg)};
}

void Client::runSession(const ClaimedSession& claimed) {
  if (opts_.runHost) {
    opts_.runHost(claimed.stop.get_token(), claimed.config);
  } else {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, claimed.stop.get_token(), [] { return false; });
  }
  // Must precede endSession(), which may wait for this very event; the other way round, this
  // thread would wait out the full 8 s for itself.
  claimed.done->fire();
  endSession();
}

void Client::endSession() {
  std::string id;
  std::optional<std::stop_source> stop;
  std::shared_ptr<Done> done;
  {
    std::lock_guard lock(mu_);
    // The caller that takes out a non-empty id does the ending and later ones return below, so a
    // session gets one "session.end" and one new password. From here on a new session can be
    // claimed.
    id = std::exchange(sessionID_, {});
    stop = std::exchange(sessStop_, std::nullopt);
    done = sessDone_;
  }
  if (id.empty()) return;
  (void)send({{"type", "session.end"}, {"sessionId", id}});
  if (stop) stop->request_stop();
  if (done) (void)done->waitUntil(clock(), clock().now() + kEndWait);
  std::string pw = velkor::newPassword();
  update([&](velkor::State& s) {
    s.password = pw;
    // A session taken while this one was ending keeps its technician and its status.
    if (!sessionID_.empty()) return;
    s.technician.clear();
    s.status = kSessionEnded;
  });
  (void)send({{"type", "password"}, {"password", pw}});
}

void Client::newPassword() {
  if (!state().technician.empty()) return;
  std::string pw = velkor::newPassword();
  update([&](velkor::State& s) { s.password = pw; });
  (void)send({{"type", "password"}, {"password", pw}});
}

std::unique_ptr<Client> newClient(std::function<void(velkor::State)> onState) {
  return newClient(std::move(onState), productClientOptions());
}

}  // namespace velkor
