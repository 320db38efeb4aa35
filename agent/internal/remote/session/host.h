// One remote-control session over the relay: dial, reader and writer tasks, file manager and the
// desk loop on the calling thread, then an orderly shutdown that yields the exit code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/websocket.h"
#include "remote/protocol/hostconfig.h"

namespace remote {

class Platform;

// Exit codes of runHost, and so of the host process.
inline constexpr int kExitNormal = 0;       // the far end closed with 1000
inline constexpr int kExitRestart = 3;      // dial failed or the connection ended otherwise
inline constexpr int kExitCredentials = 4;  // refused with 401 or 409, or not a TLS address

// What runHost works with; the defaults are the product's. Tests hand in fakes.
struct HostOptions {
  Platform* platform = nullptr;  // required; must outlive the call
  base::Clock* clock = nullptr;  // nullptr: Clock::real(); drives the desk loop and file manager
  std::chrono::nanoseconds handshakeLimit = std::chrono::seconds(30);
  // Opens the relay connection as base::ws::dial does (the default when empty).
  std::function<base::Result<std::unique_ptr<base::ws::Connection>>(
      const std::string& url, const base::ws::DialOptions& options, int* httpStatus)>
      dial;
};

// Runs the session until the far end closes, the connection fails or `st` stops. Blocks the
// calling thread, which runs the desk loop (input, capture and clipboard calls all happen on it).
// Returns kExitNormal, kExitRestart or kExitCredentials. The first form runs on this system's
// backend (systemPlatform(), in the agent_remote_system library).
int runHost(std::stop_token st, const HostConfig& config);
int runHost(std::stop_token st, const HostConfig& config, const HostOptions& options);

}  // namespace remote
