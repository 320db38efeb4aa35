/*
 * Runs a WebSocket server inside the test process and plays its side of the conversation. The
 * constructor prepares certificate and listener; the loop then accepts TCP connections and gives
 * each one that is not stalled to a blocking handshake thread. A finished upgrade lands in
 * `ready`, from which accept() hands Peers to the test, with `mu` guarding the shared state and
 * `cv` announcing new arrivals. The destructor closes the acceptor on the loop, joins the
 * handshake threads and ends the loop last.
 */
#include "testing/test_service.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/websocket_impl.h"
#include "testing/test_ca.h"

namespace agenttest {

using namespace base::ws::detail;
namespace http = beast::http;
namespace ssl = net::ssl;

// mkstemp replaces the X's with a unique suffix. The file stays on disk because OpenSSL opens
// SSL_CERT_FILE when a context loads its default verify paths, which can be long after this call.
void trustTestCA() {
  static std::once_flag once;
  std::call_once(once, [] {
    char path[] = "/tmp/handreach-test-ca-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) std::abort();
    const std::string& pem = testCaPem();
    if (::write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) std::abort();
    ::close(fd);
    ::setenv("SSL_CERT_FILE", path, 1);
    ::unsetenv("SSL_CERT_DIR");
  });
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal lengths are required first, so "Host" does not match "Hostname", and strncasecmp needs
    // no terminating zero in `name`.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

// The blocking read stays on the calling thread while `guard` sleeps on `cv`; when `limit` passes
// first, the guard requests a stop through the token the read was given. `guard` is declared after
// the state it uses, so its destructor joins the thread before that state goes away.
base::Result<base::ws::Message> Peer::read(std::chrono::nanoseconds limit) {
  std::stop_source src;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Ends the read after `limit` unless it finished first.
  std::jthread guard([&](std::stop_token) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done; })) src.request_stop();
  });
  auto r = conn_->read(src.get_token());
  {
    // Setting the flag under the lock keeps the guard from missing it between its check and its
    // sleep, which would hold up the return for the whole `limit`.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  return r;
}

base::Result<std::string> Peer::readText(std::chrono::nanoseconds limit) {
  auto m = read(limit);
  if (!m) return m.error();
  // The unexpected message has already been taken off the connection; a later read gets the one
  // after it.
  if (m->type != base::ws::MessageType::kText) return base::Error("expected a text message");
  return std::string(m->text());
}

base::Status Peer::sendText(std::string_view text) {
  return conn_->writeText(text, std::chrono::seconds(10));
}

base::Status Peer::sendBinary(std::span<const uint8_t> data) {
  return conn_->write(base::ws::MessageType::kBinary, data, std::chrono::seconds(10));
}

// Steps count from 1 in the error text, so a failure in the second step reads "step 2: ...". Each
// expecting step waits with readText's default limit of 20 seconds.
base::Status runScript(Peer& peer, const std::vector<Step>& steps) {
  size_t i = 0;
  for (const auto& s : steps) {
    ++i;
    auto where = "step " + std::to_string(i) + ": ";
    switch (s.kind) {
      case Step::Kind::kExpect:
      case Step::Kind::kExpectType: {
        auto t = peer.readText();
        if (!t) return base::Error(where + t.error().message());
        if (s.kind == Step::Kind::kExpect) {
          if (*t != s.text) return base::Error(where + "got " + *t + ", want " + s.text);
          break;
        }
        auto v = base::json::parseObject(*t);
        std::string type;
        // Text that is no JSON object, has no readable "type" or has another one gives the same
        // error, which therefore quotes the raw message.
        if (!v || !base::json::readString(*v, "type", type) || type != s.text) {
          return base::Error(where + "got " + *t + ", want type " + s.text);
        }
        break;
      }
      case Step::Kind::kSend:
        if (auto st = peer.sendText(s.text); !st) return base::Error(where + st.error().message());
        break;
      case Step::Kind::kClose:
        if (auto st = peer.close(s.code); !st) return base::Error(where + st.error().message());
        break;
    }
  }
  return {};
}

// options, ctx and port are filled in by the constructor before the first accept is posted and are
// just read afterwards, so they need no lock. `loop` has to precede `acceptor`, which is built on
// its io context.
struct TestService::Impl {
  Options options;
  std::shared_ptr<ssl::context> ctx;
  IoLoop loop;
  tcp::acceptor acceptor{loop.ioc()};
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::function<int(const Request&)> decide;
  bool stall = false;
  bool closing = false;
  size_t tcpAccepts = 0;
  std::vector<Request> requests;
  std::deque<std::unique_ptr<Peer>> ready;
  std::set<int> handshaking;  // sockets in a handshake, shut down when the service ends
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  std::vector<std::thread> handlers;

  // One accept is outstanding at a time, and each completion starts the next. Closing the acceptor
  // completes the pending one with an error, which ends the chain.
  void startAccept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;  // the acceptor was closed
      bool st;
      {
        std::lock_guard lock(mu);
        ++tcpAccepts;
        st = stall;
        // Keeping the socket object holds the connection open without an answer; destroying it
        // would close the connection and the client would notice.
        if (st) stalled.push_back(std::make_unique<tcp::socket>(std::move(s)));
        cv.notify_all();
      }
      if (!st) {
        // A socket is bound to the io context it was created on, so the bare descriptor is
        // released here and assigned to a socket on the connection's own loop. It is listed in
        // `handshaking` before its thread starts, so the destructor can interrupt it from the
        // beginning.
        int fd = s.release();
        std::lock_guard lock(mu);
        handshaking.insert(fd);
        handlers.emplace_back([this, fd] { handshake(fd); });
      }
      startAccept();
    });
  }

  // Runs on a thread of its own: the blocking server side of TLS and the upgrade.
  void handshake(int fd) {
    auto peerLoop = std::make_unique<IoLoop>();
    tcp::socket sock(peerLoop->ioc());
    sock.assign(tcp::v4(), fd);
    auto serve = [&](auto ws) {
      Request r;
      bool ok = upgrade(*ws, ws->next_layer(), r);
      {
        std::lock_guard lock(mu);
        // Erased before the socket can be closed: the system may reuse the number, and the
        // destructor would then shut down an unrelated descriptor.
        handshaking.erase(fd);
      }
      if (!ok) {
        beast::error_code ec;
        beast::get_lowest_layer(*ws).socket().close(ec);
        return;
      }
      using Ws = typename decltype(ws)::element_type;
      auto conn = std::make_unique<StreamConnection<Ws>>(std::move(peerLoop), ctx, std::move(ws));
      std::lock_guard lock(mu);
      ready.push_back(std::make_unique<Peer>(std::move(r), std::move(conn)));
      cv.notify_all();
    };
    if (options.tls) {
      auto tls = std::make_unique<TlsStream>(beast::tcp_stream(std::move(sock)), *ctx);
      // With quiet shutdown OpenSSL marks the session as ended without sending a close_notify.
      if (!options.tlsCloseNotify) SSL_set_quiet_shutdown(tls->next_layer().native_handle(), 1);
      serve(std::move(tls));
    } else {
      serve(std::make_unique<PlainStream>(beast::tcp_stream(std::move(sock))));
    }
  }

  template <class Ws, class Next>
  bool upgrade(Ws& ws, Next& next, Request& r) {
    beast::error_code ec;
    // For TLS, `next` is the TLS layer and its handshake must finish before HTTP can be read. The
    // plain stream has no handshake, so this branch is discarded at compile time for it.
    if constexpr (std::is_same_v<Ws, TlsStream>) {
      next.handshake(ssl::stream_base::server, ec);
      if (ec) return false;
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Reading the request here, before ws.accept, lets it be recorded and refused with an ordinary
    // HTTP response.
    http::read(next, buf, req, ec);
    if (ec) return false;
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(f.name_string(), f.value());
    std::function<int(const Request&)> d;
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      // The callback is copied under the lock and called without it, so it may itself call
      // requests() or setHandshake() without deadlocking.
      d = decide;
    }
    int status = d ? d(r) : 0;
    if (status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused\n";
      // Sets Content-Length from the body, so it has to follow the assignment above.
      res.prepare_payload();
      res.keep_alive(false);
      http::write(next, res, ec);
      return false;
    }
    ws.accept(req, ec);
    return !ec;
  }
};

TestService::TestService() : TestService(Options{}) {}

TestService::TestService(Options options) : impl_(std::make_unique<Impl>()) {
  trustTestCA();
  impl_->options = options;
  if (options.tls) {
    impl_->ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    const auto& pair = serverCert(options.cert);
    impl_->ctx->use_certificate_chain(net::buffer(pair.certPem));
    impl_->ctx->use_private_key(net::buffer(pair.keyPem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port; the real number is known once bind has run and is
  // read back below.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // From here on the acceptor is used on the loop alone, up to its close in the destructor.
  net::post(impl_->loop.ioc(), [this] { impl_->startAccept(); });
}

TestService::~TestService() {
  Impl& im = *impl_;
  Pending<bool> p;
  net::post(im.loop.ioc(), [&] {
    beast::error_code ec;
    im.acceptor.close(ec);
    std::lock_guard lock(im.mu);
    im.closing = true;
    // shutdown makes a handler's blocked read or write return while the handler still owns the
    // descriptor and closes it itself.
    for (int fd : im.handshaking) ::shutdown(fd, SHUT_RDWR);
    for (auto& s : im.stalled) s->close(ec);
    p.finish(true);
  });
  p.wait();
  // Handlers end: their sockets were shut down, and no new ones start after the acceptor closed.
  for (auto& t : im.handlers) t.join();
  // Drops Peers that no test collected. This follows the joins because a handler can add one until
  // it ends.
  im.ready.clear();
  im.loop.join();
}

uint16_t TestService::port() const {
  return impl_->port;
}

std::string TestService::baseUrl() const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string TestService::wsUrl(std::string_view path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void TestService::setHandshake(std::function<int(const Request&)> decide) {
  std::lock_guard lock(impl_->mu);
  impl_->decide = std::move(decide);
}

void TestService::setStall(bool stall) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = stall;
}

// Peers come in the order their upgrades finished, which can differ from the order of the TCP
// connects.
base::Result<std::unique_ptr<Peer>> TestService::accept(std::chrono::nanoseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->ready.empty(); })) {
    return base::Error("test service: no connection");
  }
  auto p = std::move(impl_->ready.front());
  impl_->ready.pop_front();
  return p;
}

size_t TestService::tcpAccepts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tcpAccepts;
}

// The count rises before any TLS or HTTP exchange and includes stalled connections, so true says
// nothing about an upgrade.
bool TestService::waitTcpAccepts(size_t n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->tcpAccepts >= n; });
}

std::vector<Request> TestService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace agenttest
