// An in-process WebSocket service for tests: TLS with a certificate from a test CA made at run
// time (or a plain ws:// listener), on 127.0.0.1 with a free port. It plays the support service's
// signalling side from a script, and the relay endpoint (header checks, refusals with an HTTP
// status, binary messages, closes with a code) through the Peer it hands out per connection.
//
// Peers talk through the same blocking base::ws::Connection as the agent's client, so a test can
// read what the agent sent, answer, close with a code, or drop the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/websocket.h"

namespace agenttest {

// Makes the test CA the trust store of this process (writes its PEM to a temporary file and
// points SSL_CERT_FILE at it). Idempotent; TestService calls it. Call it before any thread that
// might read the environment starts.
void trustTestCA();

enum class CertKind {
  kTrusted,    // signed by the test CA, for 127.0.0.1 and localhost
  kUntrusted,  // for 127.0.0.1 and localhost, signed by a CA nobody trusts
  kWrongHost,  // signed by the test CA, for another host name only
};

// The upgrade request as the service received it.
struct Request {
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header named `name` (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

// The service's side of one accepted WebSocket connection. Any thread; one reader at a time.
class Peer {
 public:
  Peer(Request request, std::unique_ptr<base::ws::Connection> conn)
      : request_(std::move(request)), conn_(std::move(conn)) {}

  const Request& request() const { return request_; }
  base::ws::Connection& conn() { return *conn_; }

  // Reads one message; `limit` (real time) only keeps a failing test from hanging.
  base::Result<base::ws::Message> read(std::chrono::nanoseconds limit = std::chrono::seconds(20));
  base::Result<std::string> readText(std::chrono::nanoseconds limit = std::chrono::seconds(20));
  base::Status sendText(std::string_view text);
  base::Status sendBinary(std::span<const uint8_t> data);
  base::Status close(uint16_t code, std::string_view reason = {}) {
    return conn_->close(code, reason);
  }
  void abort() { conn_->abort(); }

 private:
  Request request_;
  std::unique_ptr<base::ws::Connection> conn_;
};

// One step of a signalling script.
struct Step {
  enum class Kind { kExpect, kExpectType, kSend, kClose };
  Kind kind;
  std::string text;   // Expect: the exact message; ExpectType: the "type"; Send: the message
  uint16_t code = 0;  // Close
};
inline Step expectExact(std::string text) {
  return {Step::Kind::kExpect, std::move(text)};
}
inline Step expectType(std::string type) {
  return {Step::Kind::kExpectType, std::move(type)};
}
inline Step sendText(std::string text) {
  return {Step::Kind::kSend, std::move(text)};
}
inline Step closeWith(uint16_t code) {
  return {Step::Kind::kClose, {}, code};
}

// Plays `steps` in order on `peer`; the first deviation is the error. ExpectType skips nothing:
// the next message must have that "type".
base::Status runScript(Peer& peer, const std::vector<Step>& steps);

class TestService {
 public:
  struct Options {
    bool tls = true;
    CertKind cert = CertKind::kTrusted;
    // False: the service ends TLS without a close_notify, as a relay that just drops TCP after
    // the WebSocket close does.
    bool tlsCloseNotify = true;
  };

  TestService();
  explicit TestService(Options options);
  // Drops every connection, finished or not. Peers handed out must be destroyed first.
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  uint16_t port() const;
  // "https://127.0.0.1:<port>" (or http:// without TLS): what the agent takes as service URL.
  std::string baseUrl() const;
  // "wss://127.0.0.1:<port>" + path (or ws://).
  std::string wsUrl(std::string_view path) const;

  // Decides each upgrade request: 0 accepts it, any other value refuses it with that HTTP status.
  // Accepts everything by default. Called on a service thread.
  void setHandshake(std::function<int(const Request&)> decide);
  // While set, connections are accepted on TCP and then left alone (no TLS, no HTTP answer).
  void setStall(bool stall);

  // The next accepted WebSocket connection, in order of acceptance; an error when none came
  // within `limit` (real time; a safety net for failing tests, not a timing rule).
  base::Result<std::unique_ptr<Peer>> accept(
      std::chrono::nanoseconds limit = std::chrono::seconds(20));
  // Number of TCP connections accepted so far.
  size_t tcpAccepts() const;
  // Blocks until at least `n` TCP connections were accepted (or `limit` passed); returns whether
  // they were.
  bool waitTcpAccepts(size_t n, std::chrono::nanoseconds limit = std::chrono::seconds(20)) const;
  // Upgrade requests seen so far, accepted or refused.
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agenttest
