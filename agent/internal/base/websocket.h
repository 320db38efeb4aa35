// A blocking, thread-safe WebSocket client over Boost.Beast (asynchronous on its own I/O
// thread). One read, one write and one close may be in flight together; a close may come
// during a read. TLS peers are always verified (system trust store, SSL_CERT_FILE honoured, SNI,
// host name check).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::ws {

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kBinary;
  std::vector<uint8_t> data;
  std::string_view text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

struct DialOptions {
  std::vector<std::pair<std::string, std::string>> headers;            // extra request headers
  std::chrono::nanoseconds handshakeLimit = std::chrono::seconds(30);  // TCP+TLS+upgrade
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Largest accepted incoming message; a larger one closes the connection with 1009.
  virtual void setReadLimit(size_t bytes) = 0;
  // Reads one whole message. Fails when the peer closed (peerCloseCode() then tells its code),
  // the connection failed, the read limit was exceeded, or `st` stopped.
  virtual Result<Message> read(std::stop_token st) = 0;
  // The close code the peer sent, once a read has seen its close frame.
  virtual std::optional<uint16_t> peerCloseCode() const = 0;
  // Writes one whole message; a write that misses `limit` closes the connection.
  virtual Status write(MessageType type, std::span<const uint8_t> data,
                       std::chrono::nanoseconds limit) = 0;
  Status writeText(std::string_view text, std::chrono::nanoseconds limit) {
    return write(MessageType::kText, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                 limit);
  }
  // Closing handshake with `code` and `reason`.
  virtual Status close(uint16_t code, std::string_view reason) = 0;
  // Drops the connection at once (no handshake); a no-op when already closed.
  virtual void abort() = 0;
};

// Dials a ws:// or wss:// URL. On a refused upgrade, *httpStatus (when given) receives the HTTP
// status of the response; it stays 0 when there was no HTTP response.
Result<std::unique_ptr<Connection>> dial(const std::string& url, const DialOptions& options,
                                         int* httpStatus = nullptr);

}  // namespace base::ws
