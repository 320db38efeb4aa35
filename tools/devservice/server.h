// The local service's HTTPS server: the viewer's page and login, the signalling endpoint, the
// relay's two WebSocket ends and a loopback admin listing. One I/O thread runs everything
// (the thread that calls run()); the Hub behind it is touched only there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "hub.h"
#include "link.h"

namespace devservice {

struct ServerOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 8443;            // 0 picks a free port
  std::filesystem::path stateDir;  // CA, keys, device IDs, admin token
  std::filesystem::path webDir;    // the viewer's files
  std::string publicUrl;           // base URL handed to agents; default https://ADDR:PORT
  LoginThrottle::Rule throttle;
  std::chrono::nanoseconds viewerGrace = std::chrono::minutes(1);
  // An agent connection that has not sent its hello by then is closed (1008).
  std::chrono::nanoseconds helloLimit = std::chrono::seconds(10);
  // The relay's traffic in each direction crosses an emulated line (off by default).
  LinkOptions link;
};

class Server {
 public:
  // Prepares TLS (creating the local CA on first use) and binds the listening socket.
  static base::Result<std::unique_ptr<Server>> create(ServerOptions options, base::Clock& clock);
  ~Server();

  uint16_t port() const;  // any thread
  const std::string& baseUrl() const;
  // Serves on the calling thread until stop().
  void run();
  // Any thread.
  void stop();

  struct Impl;  // the I/O thread's state, shared with the connections in server.cpp

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devservice
