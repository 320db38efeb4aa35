// Socket options of this process's own TCP connections, found by port, for tests that check an
// option on a connection whose owner does not hand out its socket. POSIX only (test support).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace agenttest {

enum class PortSide { kLocal, kPeer };

// TCP_NODELAY of every connected TCP socket of this process whose local or peer port (by `side`)
// is `port`, in descriptor order. Listening sockets are not connected and never show up.
inline std::vector<bool> noDelayByPort(uint16_t port, PortSide side) {
  auto portOf = [](const sockaddr_storage& a) -> int {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
  };
  std::vector<bool> out;
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
      continue;
    if (portOf(side == PortSide::kLocal ? local : peer) != port) continue;
    int on = 0;
    len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) continue;
    out.push_back(on != 0);
  }
  return out;
}

}  // namespace agenttest
