// devservice: the local service for demonstrations and end-to-end tests. It speaks the agent's
// signalling protocol, relays remote sessions and serves the technician's viewer page.
//
//   devservice [--listen ADDR] [--port N] [--state DIR] [--web DIR] [--public-url URL]
//              [--link-delay MS] [--link-rate MBIT] [--link-jitter MS]
//
// Only for development: it listens on loopback unless told otherwise. The --link options lay an
// emulated line under the relay (each direction: one-way delay in milliseconds, bandwidth in
// Mbit/s, extra random delay up to the jitter in milliseconds); without them it relays at once.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "server.h"

namespace {

std::filesystem::path defaultStateDir() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x)
    return std::filesystem::path(x) / "quorvane-devservice";
  return std::filesystem::path(".state") / "devservice";
}

int usage() {
  std::cerr << "Aufruf: devservice [--listen ADRESSE] [--port N] [--state ORDNER] [--web ORDNER]"
               " [--public-url URL]\n"
               "                  [--link-delay MS] [--link-rate MBIT/S] [--link-jitter MS]\n";
  return 2;
}

// A non-negative decimal number, or nothing.
std::optional<double> number(const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || !(d >= 0) || d > 1e12) return std::nullopt;
  return d;
}

std::chrono::nanoseconds millis(double ms) {
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
}

}  // namespace

int main(int argc, char** argv) {
  devservice::ServerOptions opt;
  opt.stateDir = defaultStateDir();
  opt.webDir = DEVSERVICE_WEB_DIR;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--listen")
      opt.listenAddress = v;
    else if (a == "--port")
      opt.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (a == "--state")
      opt.stateDir = v;
    else if (a == "--web")
      opt.webDir = v;
    else if (a == "--public-url")
      opt.publicUrl = v;
    else if (a == "--link-delay" && number(v))
      opt.link.delay = millis(*number(v));
    else if (a == "--link-rate" && number(v))
      opt.link.bitsPerSecond = static_cast<uint64_t>(*number(v) * 1e6);
    else if (a == "--link-jitter" && number(v))
      opt.link.jitter = millis(*number(v));
    else
      return usage();
  }

  // SIGINT/SIGTERM are taken by a waiting thread so the server can stop cleanly.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = devservice::Server::create(opt, base::Clock::real());
  if (!server) {
    base::logf("devservice: Start fehlgeschlagen: %v", server.error());
    return 1;
  }
  if (opt.listenAddress != "127.0.0.1" && opt.listenAddress != "::1")
    base::logf("devservice: WARNUNG: lauscht auf %s, nicht nur auf loopback", opt.listenAddress);
  base::logf("devservice: bereit unter %s (Zustand in %s)", (*server)->baseUrl(),
             std::filesystem::absolute(opt.stateDir).string());
  if (opt.link.active()) {
    base::logf(
        "devservice: Relais über nachgebildete Leitung: %d ms Verzögerung, %d kbit/s "
        "(0: unbegrenzt), bis %d ms Jitter je Richtung",
        opt.link.delay.count() / 1000000, opt.link.bitsPerSecond / 1000,
        opt.link.jitter.count() / 1000000);
  }

  std::jthread signals([&](std::stop_token) {
    int sig = 0;
    sigwait(&set, &sig);
    (*server)->stop();
  });
  (*server)->run();
  base::logLine("devservice: beendet");
  // The signal thread may still wait when run() ended on its own; a signal to ourselves frees it.
  if (signals.joinable()) pthread_kill(signals.native_handle(), SIGTERM);
  return 0;
}
