/*
 * Keeps the devices, their signalling connections and the relay sessions in maps, and moves a
 * session from login to its end. A device's hello puts it in devices_ and agents_; a login then
 * creates a Session and sends the device a token, while the viewer gets a ticket. Host and viewer
 * join with these in either order, after which messages pass between them. Device::sessionId and
 * sessions_ refer to each other, and endSession clears both. Grace timers end a session that has
 * been left without a viewer.
 */
#include "hub.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "ca.h"
#include "secret.h"

namespace devservice {
namespace {

namespace json = base::json;

constexpr size_t kMaxTechnician = 64;

// Works on bytes: " ab " has b = 1 and e = 2, so two characters are kept. Once b is found, the
// second search must succeed too.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string stateMessage(const char* state, const std::string& technician) {
  json::Object m;
  m["type"] = "relay.state";
  m["state"] = state;
  m["technician"] = technician;
  return json::compact(m);
}

}  // namespace

base::Result<LoginRequest> decodeLoginRequest(std::string_view body) {
  auto v = json::parseObject(body);
  if (!v) return v.error();
  LoginRequest r;
  if (!json::readString(*v, "deviceId", r.deviceId) ||
      !json::readString(*v, "password", r.password) ||
      !json::readString(*v, "technician", r.technician))
    return base::Error("does not decode: wrong member type");
  return r;
}

// A missing or unreadable list leaves ids_ empty and the hub still starts. throttle_ reads its
// rule from opt_, not from the moved-from parameter, which relies on opt_ being declared before
// throttle_.
Hub::Hub(Options options, base::Clock& clock, Schedule schedule)
    : opt_(std::move(options)), schedule_(std::move(schedule)), throttle_(clock, opt_.throttle) {
  std::ifstream in(opt_.stateDir / "devices.json");
  if (!in) return;
  std::stringstream s;
  s << in.rdbuf();
  // The service's own list, one member per device ever seen: only its size is bounded.
  auto v = json::parseObject(
      s.str(), {.maxBytes = 256 << 20, .maxDepth = 2, .maxMembers = 1 << 22, .maxValues = 1 << 22});
  if (!v) return;
  for (auto& [k, id] : v->items())
    if (id.is_string()) ids_[k] = id.get<std::string>();
}

// A failed write is only logged: the new ID keeps working in memory, but a restart would not find
// it in the file.
void Hub::saveIds() const {
  json::Object o = json::Object::object();
  for (auto& [k, id] : ids_) o[k] = id;
  if (auto st = writePrivateFile(opt_.stateDir / "devices.json", json::compact(o)); !st)
    base::logf("Geräteliste nicht gespeichert: %v", st.error());
}

std::string Hub::deviceIdFor(const std::string& deviceKey) {
  // Device keys are secrets of the devices: only their hashes are kept.
  std::string h = sha256Hex(deviceKey);
  if (auto it = ids_.find(h); it != ids_.end()) return it->second;
  std::string id;
  // ids_ is keyed by hash, so a clash between IDs shows only by scanning the values; the draw
  // repeats until no device holds the number.
  do {
    id = randomDigits(9);
  } while ([&] {
    for (auto& [k, v] : ids_)
      if (v == id) return true;
    return false;
  }());
  ids_[h] = id;
  saveIds();
  return id;
}

base::Status Hub::agentMessage(const PeerPtr& agent, std::string_view text) {
  // Being in agents_ is what marks a connection as having said hello. A second hello on the same
  // connection therefore comes down here, matches no type and changes nothing.
  auto known = agents_.find(agent.get());
  if (known == agents_.end()) return hello(agent, text);
  auto v = json::parseObject(text);
  if (!v) return v.error();
  std::string type, sessionId, password, message;
  if (!json::readString(*v, "type", type) || !json::readString(*v, "sessionId", sessionId) ||
      !json::readString(*v, "password", password) || !json::readString(*v, "message", message))
    return base::Error("ungültige Nachricht");
  Device& d = devices_[known->second];
  if (type == "ping") {
    json::Object pong;
    pong["type"] = "pong";
    agent->sendText(json::compact(pong) + "\n");
  } else if (type == "password") {
    // An empty password is ignored, because login treats a device without one as offline.
    if (!password.empty()) d.password = password;
  } else if (type == "session.ready") {
    // The deviceId check keeps a device from changing the state of a session that belongs to
    // another one.
    if (auto it = sessions_.find(sessionId); it != sessions_.end() && it->second.deviceId == d.id) {
      it->second.ready = true;
      tellViewer(it->second);
    }
  } else if (type == "session.error") {
    if (auto it = sessions_.find(sessionId); it != sessions_.end() && it->second.deviceId == d.id) {
      base::logf("Sitzung %s vom Gerät %s abgelehnt: %s", sessionId, d.id, message);
      // The device reported this itself, so it is not sent a session.end in return.
      endSession(sessionId, "Das Gerät hat die Sitzung abgelehnt: " + message, false);
    }
  } else if (type == "session.end") {
    // An idle device has an empty sessionId, which a message without that member would otherwise
    // equal.
    if (!sessionId.empty() && sessionId == d.sessionId)
      endSession(sessionId, "Der Kunde hat die Sitzung beendet.", false);
  }
  return {};
}

base::Status Hub::hello(const PeerPtr& agent, std::string_view text) {
  auto v = json::parseObject(text);
  if (!v) return v.error();
  std::string type, deviceKey, password, hostname, activeSessionId;
  int64_t version = 0;
  if (!json::readString(*v, "type", type) || !json::readString(*v, "deviceKey", deviceKey) ||
      !json::readString(*v, "password", password) || !json::readString(*v, "hostname", hostname) ||
      !json::readString(*v, "activeSessionId", activeSessionId) ||
      !json::readInt64(*v, "v", version))
    return base::Error("ungültige Begrüßung");
  // Sends the reason to the device and also returns it as an error, on which the server closes the
  // connection.
  auto refuse = [&](const char* code, const char* msg) {
    json::Object e;
    e["type"] = "error";
    e["code"] = code;
    e["message"] = msg;
    agent->sendText(json::compact(e) + "\n");
    return base::Error(base::format("%s: %s", code, msg));
  };
  if (type != "hello" || deviceKey.size() < 16 || deviceKey.size() > 256 || password.empty() ||
      password.size() > 64)
    return refuse("bad_hello", "Ungültige Anmeldung des Geräts.");
  if (version != 1) return refuse("client_outdated", "Diese Version wird nicht mehr unterstützt.");

  std::string id = deviceIdFor(deviceKey);
  Device& d = devices_[id];
  d.id = id;
  // Removing the old connection from agents_ first means its later agentGone finds nothing and
  // cannot mark the reconnected device offline.
  if (d.agent && d.agent != agent) {
    // The same device connected again (a reconnect racing the old connection's end): the newest
    // connection speaks for it.
    agents_.erase(d.agent.get());
    d.agent->close(1008, "ersetzt");
  }
  d.agent = agent;
  d.password = password;
  d.hostname = hostname.substr(0, 128);
  agents_[agent.get()] = id;

  // A session the device no longer runs is over on this side too.
  if (!d.sessionId.empty() && activeSessionId != d.sessionId)
    endSession(d.sessionId,
               "Die Verbindung zum Gerät wurde neu aufgebaut; die Sitzung ist beendet.", false);

  // Built after the mismatch check above, so activeSessionId names a session both sides still run,
  // or is empty.
  json::Object w;
  w["type"] = "welcome";
  w["deviceId"] = id;
  w["activeSessionId"] = d.sessionId;
  agent->sendText(json::compact(w) + "\n");
  base::logf("Gerät %s verbunden (%s)", id, d.hostname);
  return {};
}

// Takes the device offline but leaves its session alone: host and viewer stay joined, and a new
// hello naming the same activeSessionId carries it on.
void Hub::agentGone(const Peer* agent) {
  auto it = agents_.find(agent);
  if (it == agents_.end()) return;
  Device& d = devices_[it->second];
  agents_.erase(it);
  if (d.agent.get() != agent) return;
  d.agent.reset();
  // The password is only known while the device reports it; its next hello brings the new one.
  d.password.clear();
  base::logf("Gerät %s getrennt", d.id);
}

LoginResult Hub::login(std::string_view deviceIdIn, std::string_view password,
                       std::string_view technicianIn) {
  LoginResult r;
  std::string deviceId = trim(deviceIdIn);
  // IDs may be typed in groups: "123 456 789" becomes "123456789".
  deviceId.erase(std::remove(deviceId.begin(), deviceId.end(), ' '), deviceId.end());
  if (deviceId.empty() || deviceId.size() > 32 || password.empty()) {
    r.status = 400;
    r.error = "Bitte Geräte-ID und Passwort eingeben.";
    return r;
  }
  // Asked before the device is looked up, so guesses at unknown IDs are slowed as well.
  if (auto wait = throttle_.blockedFor(deviceId); wait.count() > 0) {
    r.status = 429;
    // Rounded up, 1.2 s becomes 2, so a viewer that waits as told does not come back too early.
    r.retryAfterSeconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    r.error = base::format("Zu viele Versuche. Bitte in %d Sekunden erneut versuchen.",
                           r.retryAfterSeconds);
    return r;
  }
  auto it = devices_.find(deviceId);
  bool online = it != devices_.end() && it->second.agent && !it->second.password.empty();
  // The password is compared even for an unknown device, so the answer's timing does not tell.
  bool match = sameSecret(password, online ? it->second.password : randomToken(16));
  if (!online || !match) {
    throttle_.failed(deviceId);
    r.status = 401;
    r.error = online ? "Geräte-ID oder Passwort falsch."
                     : "Geräte-ID oder Passwort falsch, oder das Gerät ist nicht verbunden.";
    base::logf("Anmeldung für Gerät %s abgewiesen", deviceId);
    return r;
  }
  // A right password counts as a success even if the login is then refused with 409 because a
  // session is running.
  throttle_.succeeded(deviceId);
  Device& d = it->second;
  if (!d.sessionId.empty()) {
    r.status = 409;
    r.error = "Auf dem Gerät läuft bereits eine Sitzung.";
    return r;
  }
  std::string technician = trim(technicianIn);
  if (technician.empty()) technician = "Techniker";
  // The cut counts bytes and can split a multi-byte character, so the UTF-8 step has to follow it.
  if (technician.size() > kMaxTechnician) technician.resize(kMaxTechnician);
  technician = base::utf8::valid(technician);

  Session s;
  s.id = randomToken(12);
  s.token = randomToken(32);
  s.ticket = randomToken(32);
  s.deviceId = d.id;
  s.technician = technician;
  // Takes the device from here on; further logins get 409 until endSession clears the field.
  d.sessionId = s.id;

  json::Object start;
  start["type"] = "session.start";
  start["sessionId"] = s.id;
  start["technician"] = technician;
  start["remote"] = {{"server", opt_.baseUrl}, {"token", s.token}};
  d.agent->sendText(json::compact(start) + "\n");
  base::logf("Sitzung %s für Gerät %s gestartet (Techniker %s)", s.id, d.id, technician);

  r.status = 200;
  r.sessionId = s.id;
  r.ticket = s.ticket;
  r.technician = technician;
  // r received its copies before this move, and from here on the session is reached through
  // r.sessionId.
  sessions_[s.id] = std::move(s);
  // A viewer that never joins must not leave the device taken.
  uint64_t gen = sessions_[r.sessionId].viewerGen;
  // The ID is captured by value because the session may be gone when the timer fires. A first join
  // raises viewerGen from 0 to 1, which makes this timer a no-op even if that viewer has left
  // again by then.
  schedule_(opt_.viewerGrace, [this, id = r.sessionId, gen] {
    auto it = sessions_.find(id);
    if (it != sessions_.end() && !it->second.viewer && it->second.viewerGen == gen)
      endSession(id, "", true);
  });
  return r;
}

// Expects "Remote ID:TOKEN". "Remote abc:xyz" leaves "abc:xyz" after the scheme, with the colon at
// 3, so the ID is "abc" and the token "xyz".
int Hub::attachHost(std::string_view authorization, const PeerPtr& host) {
  constexpr std::string_view kScheme = "Remote ";
  if (authorization.substr(0, kScheme.size()) != kScheme) return 401;
  std::string_view cred = authorization.substr(kScheme.size());
  size_t colon = cred.find(':');
  if (colon == std::string_view::npos) return 401;
  auto it = sessions_.find(std::string(cred.substr(0, colon)));
  // Compare against a throw-away token for unknown sessions so timing tells nothing.
  bool ok = sameSecret(cred.substr(colon + 1),
                       it != sessions_.end() ? it->second.token : randomToken(32));
  if (it == sessions_.end() || !ok) return 401;
  Session& s = it->second;
  // Unlike a viewer, a second host does not replace the first. After hostGone the slot is free and
  // the same token is accepted again.
  if (s.host) return 409;
  s.host = host;
  base::logf("Sitzung %s: Gerät mit der Weiterleitung verbunden", s.id);
  introduce(s);
  tellViewer(s);
  return 101;
}

int Hub::attachViewer(std::string_view ticket, const PeerPtr& viewer) {
  if (ticket.empty()) return 401;
  for (auto& [id, s] : sessions_) {
    if (!sameSecret(ticket, s.ticket)) continue;
    if (s.viewer) {
      // A reload or a second tab of the same technician: the newest page takes over.
      s.viewer->sendText(
          R"({"message":"Die Sitzung wurde in einem anderen Fenster geöffnet.","type":"relay.ended"})");
      s.viewer->close(1000, "");
    }
    // Overwriting the pointer detaches the old page: its later viewerGone finds no session and
    // starts no grace timer.
    s.viewer = viewer;
    ++s.viewerGen;
    tellViewer(s);
    introduce(s);
    return 101;
  }
  return 401;
}

// Called from both attach functions, since either side may come first; the message goes out once
// both are present, and again whenever a viewer or host rejoins.
void Hub::introduce(Session& s) {
  if (!s.host || !s.viewer) return;
  json::Object m;
  m["type"] = "session";
  m["technician"] = s.technician;
  s.host->sendText(json::compact(m));
}

void Hub::tellViewer(Session& s) {
  if (!s.viewer) return;
  // An attached host outranks ready. The "lost" state is sent by hostGone alone, so a viewer
  // joining after that sees "ready" or "waiting".
  const char* state = s.host ? "connected" : s.ready ? "ready" : "waiting";
  s.viewer->sendText(stateMessage(state, s.technician));
}

// p must not be null: a session without a host holds a null pointer and would match. The result is
// valid until that session is erased.
Hub::Session* Hub::sessionOfHost(const Peer* p) {
  for (auto& [id, s] : sessions_)
    if (s.host.get() == p) return &s;
  return nullptr;
}

Hub::Session* Hub::sessionOfViewer(const Peer* p) {
  for (auto& [id, s] : sessions_)
    if (s.viewer.get() == p) return &s;
  return nullptr;
}

void Hub::fromHost(const Peer* host, bool text, std::shared_ptr<const std::string> data) {
  Session* s = sessionOfHost(host);
  // Without a viewer there is nobody to show it to; the viewer asks for a refresh on joining.
  if (s && s->viewer) s->viewer->send(text, std::move(data));
}

void Hub::fromViewer(const Peer* viewer, bool text, std::shared_ptr<const std::string> data) {
  Session* s = sessionOfViewer(viewer);
  if (!s) return;
  if (text) {
    // Text of type "relay.*" is addressed to this service, everything else goes to the host.
    auto v = json::parseObject(*data);
    std::string type;
    // This is a prefix test: "relay.end" stays here, and so does an unknown "relay.x", which is
    // dropped. Text that does not parse goes on to the host unchanged.
    if (v && json::readString(*v, "type", type) && type.rfind("relay.", 0) == 0) {
      // endSession erases the session, so s must not be used after it.
      if (type == "relay.end") endSession(s->id, "Sitzung beendet.", true);
      return;
    }
  }
  if (s->host) s->host->send(text, std::move(data));
}

// Also null when the session exists but its other side is not connected.
PeerPtr Hub::partnerOf(const Peer* p) const {
  for (auto& [id, s] : sessions_) {
    if (s.host.get() == p) return s.viewer;
    if (s.viewer.get() == p) return s.host;
  }
  return nullptr;
}

void Hub::hostGone(const Peer* host) {
  Session* s = sessionOfHost(host);
  if (!s) return;
  // The session itself survives, so the host can attach again.
  s->host.reset();
  base::logf("Sitzung %s: Gerät von der Weiterleitung getrennt", s->id);
  if (s->viewer) s->viewer->sendText(stateMessage("lost", s->technician));
}

void Hub::viewerGone(const Peer* viewer) {
  Session* s = sessionOfViewer(viewer);
  if (!s) return;
  s->viewer.reset();
  // With a join at 1, leaving makes it 2 and the timer remembers 2. A reload within the grace time
  // makes it 3, so the timer does nothing; otherwise it ends the session.
  uint64_t gen = ++s->viewerGen;
  // The technician may reload the page; only a viewer that stays away ends the session.
  schedule_(opt_.viewerGrace, [this, id = s->id, gen] {
    auto it = sessions_.find(id);
    if (it != sessions_.end() && !it->second.viewer && it->second.viewerGen == gen)
      endSession(id, "", true);
  });
}

// An unknown ID is ignored, so ending a session twice does no harm. An empty viewerText comes from
// the grace timers, which run this when no viewer is attached.
void Hub::endSession(const std::string& sessionId, const std::string& viewerText, bool tellAgent) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  // sessionId may refer to the session's own id or to Device::sessionId, which are moved from or
  // cleared below, so from here on use s.id. Erasing before the closes means that later hostGone
  // and viewerGone calls for these peers find nothing.
  Session s = std::move(it->second);
  sessions_.erase(it);
  auto d = devices_.find(s.deviceId);
  if (d != devices_.end()) {
    // Cleared only if the device still names this session, so that another one is not released by
    // mistake.
    if (d->second.sessionId == s.id) d->second.sessionId.clear();
    if (tellAgent && d->second.agent) {
      json::Object m;
      m["type"] = "session.end";
      m["sessionId"] = s.id;
      d->second.agent->sendText(json::compact(m) + "\n");
    }
  }
  if (s.viewer) {
    json::Object m;
    m["type"] = "relay.ended";
    m["message"] = viewerText;
    s.viewer->sendText(json::compact(m));
    s.viewer->close(1000, "");
  }
  if (s.host) s.host->close(1000, "");
  base::logf("Sitzung %s beendet", s.id);
}

// Lists devices that have said hello since the start, including those now offline; IDs merely
// loaded from devices.json do not appear.
std::vector<DeviceView> Hub::devices() const {
  std::vector<DeviceView> out;
  for (auto& [id, d] : devices_)
    out.push_back({d.id, d.password, d.agent != nullptr, d.hostname, d.sessionId});
  return out;
}

}  // namespace devservice
