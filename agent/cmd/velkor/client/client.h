// The support client: the device identity, the signalling connection to the service with its
// reconnect loop, and the life of remote sessions as the support process sees them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/websocket.h"
#include "remote/protocol/hostconfig.h"
#include "velkor/shared/state.h"
#include "velkor/shared/tasks.h"
#include "velkor/shared/window_client.h"

namespace velkor {

// Supervises the host processes of one session. Returns when `st` stops or when it stops
// restarting them on its own (which ends the session). Runs on the session's task.
using SessionRunner = std::function<void(std::stop_token st, const remote::HostConfig& config)>;

using DialFunc = std::function<base::Result<std::unique_ptr<base::ws::Connection>>(
    const std::string& url, const base::ws::DialOptions& options)>;

inline constexpr const char* kSignallingPath = "/api/handreach/ws";
inline constexpr auto kOpenLimit = std::chrono::seconds(20);
inline constexpr auto kSendLimit = std::chrono::seconds(15);
inline constexpr auto kKeepAlive = std::chrono::seconds(25);
// Nothing at all from the service for this long ends the attempt as a lost connection.
inline constexpr auto kSilenceLimit = 3 * kKeepAlive;
inline constexpr size_t kReadLimit = 65536;
inline constexpr auto kFirstPause = std::chrono::seconds(2);
inline constexpr auto kLongestPause = std::chrono::seconds(60);
inline constexpr auto kEndWait = std::chrono::seconds(8);
// "session.start" and "session.end" waiting for the client's worker at most.
inline constexpr size_t kEventQueue = 8;

// Everything the client takes from outside; productClientOptions() gives the product's.
struct ClientOptions {
  std::string serviceUrl;        // https://host[:port]; relay servers must equal it byte for byte
  std::string downloadUrl;       // shown to outdated clients
  std::string devicePath;        // the device file
  base::Clock* clock = nullptr;  // pauses, keep-alive, end wait; the real clock when null
  SessionRunner runHost;         // when empty, a session lasts until it is ended
  PermissionOps permissions;     // empty members count as allowed / nothing to request
  DialFunc dial;                 // base::ws::dial when empty
  std::chrono::nanoseconds openLimit = kOpenLimit;
  // The hello's "hostname", "os" and "user"; the system's when empty.
  std::function<std::string()> hostname, osVersion, localUser;
  // Test hook: an attempt has ended (its tasks are gone) and the pause is about to begin.
  std::function<void()> attemptEnded;
};

// Settings from the environment, storePath(), the system's permissions, host processes under
// runHostSupervised.
ClientOptions productClientOptions();

class Client;
// The support client as newClient makes it: device file read (and a key made and saved when it
// has none), a fresh password, "Verbinde mit Quorvane …". Stores onState without calling it.
std::unique_ptr<Client> newClient(std::function<void(velkor::State)> onState,
                                  ClientOptions options);

// Thread-safe: every method may be called from any thread. `mu` guards the state and the session
// fields, `wsMu` the connection and all sends; they are never held together, and neither is held
// while calling out (callback, send, runner, permissions, waits). The window drives it through
// WindowClient.
class Client final : public WindowClient {
 public:
  Client(std::function<void(velkor::State)> onState, ClientOptions options);
  // Ends the running session's supervision and joins every task the client started.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A copy of the visible state.
  velkor::State state() override;
  // Applies `change` to the state under the lock, then tells onState (outside the lock).
  void update(const std::function<void(velkor::State&)>& change);
  // Sends one signalling message (compact JSON, sorted keys, line feed) within 15 s; the error
  // "nicht verbunden" without a connection.
  base::Status send(const base::json::Object& message);
  // Reconnects with growing pauses until `st` stops.
  void run(std::stop_token st) override;
  // One connection attempt; returns what ended it.
  base::Status session(std::stop_token st);

  // Claims the session (or refuses it) and runs it in the calling thread until it ends.
  void startSession(const std::string& sessionID, const std::string& technician,
                    const std::string& server, const std::string& token);
  void endSession() override;
  void newPassword() override;
  // Writes the device file; silent on failure.
  void save(const std::string& deviceKey, const std::string& deviceID);

 private:
  friend std::unique_ptr<Client> newClient(std::function<void(velkor::State)>, ClientOptions);
  // A session this client has taken on: what its runner needs.
  struct ClaimedSession {
    std::stop_source stop;
    std::shared_ptr<Done> done;
    remote::HostConfig config;
  };

  base::Status readLoop(base::ws::Connection& conn, std::stop_token st);
  // Hands a "session.start" or "session.end" to the one worker that handles them in order; when
  // kEventQueue of them wait already, it is dropped with a log line.
  void queueEvent(std::function<void()> event);
  // The quick part of a start: checks, the claim, state and "session.ready". Nothing when refused.
  std::optional<ClaimedSession> claimSession(const std::string& sessionID,
                                             const std::string& technician,
                                             const std::string& server, const std::string& token);
  // Runs a claimed session until its supervision returns, then ends it.
  void runSession(const ClaimedSession& claimed);
  void startTask(std::function<void()> body);
  base::Clock& clock() { return *opts_.clock; }

  std::mutex mu_;
  velkor::State state_;
  const std::function<void(velkor::State)> onState_;
  const ClientOptions opts_;
  std::string deviceKey_;
  base::ws::Connection* ws_ = nullptr;
  // When the running attempt last received anything, and whether its silence ended it.
  std::atomic<base::Clock::time_point> heard_{};
  std::atomic<bool> silent_{false};
  std::mutex wsMu_;
  std::string sessionID_;
  std::optional<std::stop_source> sessStop_;
  std::shared_ptr<Done> sessDone_;

  base::BoundedQueue<std::function<void()>> events_{kEventQueue};

  std::mutex tasksMu_;
  bool closing_ = false;
  bool eventWorker_ = false;  // started with the first event
  TaskGroup tasks_;           // declared last: its tasks use everything above
};

// With the product's options (productClientOptions()).
std::unique_ptr<Client> newClient(std::function<void(velkor::State)> onState);

}  // namespace velkor
