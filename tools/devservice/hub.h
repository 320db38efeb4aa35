// The service's logic, free of sockets: devices and their signalling connections, viewer logins,
// sessions and the relay between a session's host and viewer. The server feeds it what arrives
// and it answers through the Peer interface. Everything here runs on the service's I/O thread
// only; nothing is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "throttle.h"

namespace devservice {

// One WebSocket connection as the hub sees it. Sends are queued and never block; close() lets
// queued messages go out first, then performs the closing handshake.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send(bool text, std::shared_ptr<const std::string> data) = 0;
  virtual void close(uint16_t code, std::string reason) = 0;
  void sendText(std::string text) {
    send(true, std::make_shared<const std::string>(std::move(text)));
  }
};
using PeerPtr = std::shared_ptr<Peer>;

// What a login answered. `status` is an HTTP status: 200 on success, else an error status with a
// German `error` text for the viewer.
struct LoginResult {
  int status = 0;
  std::string error;
  std::string sessionId;
  std::string ticket;  // the viewer's secret for joining the relay (a cookie, never shown)
  std::string technician;
  long retryAfterSeconds = 0;
};

// The body of a viewer's login request: a JSON object with text members (names in any letter
// case; missing ones empty). An error when it is not such an object.
struct LoginRequest {
  std::string deviceId, password, technician;
};
base::Result<LoginRequest> decodeLoginRequest(std::string_view body);

// One device as the loopback admin listing shows it.
struct DeviceView {
  std::string deviceId;
  std::string password;  // empty while the device is offline
  bool online = false;
  std::string hostname;
  std::string sessionId;
};

class Hub {
 public:
  using Schedule = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;
  struct Options {
    std::string baseUrl;             // handed to agents as the relay server
    std::filesystem::path stateDir;  // devices.json lives here
    LoginThrottle::Rule throttle;
    std::chrono::nanoseconds viewerGrace = std::chrono::minutes(1);  // reload window
  };

  // `schedule` runs a function later on the I/O thread (the server's timers, a test's fake).
  Hub(Options options, base::Clock& clock, Schedule schedule);

  // Signalling. The first message of a connection must be a hello; an error result means the
  // server should close the connection (1007 for undecodable text, 1008 otherwise).
  base::Status agentMessage(const PeerPtr& agent, std::string_view text);
  void agentGone(const Peer* agent);

  // Viewer login with device ID, access password and the technician's name.
  LoginResult login(std::string_view deviceId, std::string_view password,
                    std::string_view technician);

  // Relay. attach* return 101 when the peer was taken (the server then completes the upgrade),
  // or the HTTP status to refuse with: host 401 (credentials) or 409 (a host is attached);
  // viewer 401 (no valid ticket).
  int attachHost(std::string_view authorization, const PeerPtr& host);
  int attachViewer(std::string_view ticket, const PeerPtr& viewer);
  // A message that the host or the viewer sent; dropped when the sender belongs to no session.
  void fromHost(const Peer* host, bool text, std::shared_ptr<const std::string> data);
  void fromViewer(const Peer* viewer, bool text, std::shared_ptr<const std::string> data);
  // The relay partner of a host or viewer (for flow control), or null.
  PeerPtr partnerOf(const Peer* p) const;
  void hostGone(const Peer* host);
  void viewerGone(const Peer* viewer);

  std::vector<DeviceView> devices() const;

 private:
  struct Device {
    std::string id;
    std::string password;
    PeerPtr agent;
    std::string hostname;
    std::string sessionId;
  };
  struct Session {
    std::string id, token, ticket, deviceId, technician;
    PeerPtr host, viewer;
    bool ready = false;
    uint64_t viewerGen = 0;  // bumps on every viewer change; stale grace timers compare it
  };

  base::Status hello(const PeerPtr& agent, std::string_view text);
  std::string deviceIdFor(const std::string& deviceKey);
  void saveIds() const;
  void endSession(const std::string& sessionId, const std::string& viewerText, bool tellAgent);
  void tellViewer(Session& s);
  void introduce(Session& s);
  Session* sessionOfHost(const Peer* p);
  Session* sessionOfViewer(const Peer* p);

  Options opt_;
  Schedule schedule_;
  LoginThrottle throttle_;
  std::map<std::string, std::string> ids_;     // sha256(device key) -> device ID, persisted
  std::map<std::string, Device> devices_;      // by device ID
  std::map<const Peer*, std::string> agents_;  // signalling connection -> device ID
  std::map<std::string, Session> sessions_;    // by session ID
};

}  // namespace devservice
