#include "base/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "base/os/trust.h"
#include "base/trust.h"
#include "base/websocket_impl.h"

namespace base::ws {

namespace {

using namespace detail;
namespace http = beast::http;
namespace ssl = net::ssl;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;  // for resolving and certificate checks (no brackets)
  std::string port;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string resource;    // path and query
};

Result<Target> parseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error("dial: bad URL");
  Target t;
  if (u->scheme() == "wss") {
    t.tls = true;
  } else if (u->scheme() != "ws") {
    return Error("dial: bad scheme");
  }
  t.host = u->host_address();
  if (t.host.empty()) return Error("dial: URL without host");
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = u->encoded_host_and_port();
  t.resource = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.resource += "?" + std::string(u->encoded_query());
  return t;
}

// Runs resolve, connect, TLS (for TlsStream) and the upgrade on the loop's thread, all under one
// deadline; a missed deadline closes the socket, which ends whichever step is running.
template <class Ws>
Result<std::unique_ptr<Connection>> dialStream(std::unique_ptr<IoLoop> loop,
                                               std::shared_ptr<ssl::context> ctx,
                                               std::unique_ptr<Ws> ws, const Target& t,
                                               const DialOptions& options, int* httpStatus) {
  // Lives on the loop thread: the coroutine and the deadline's handler share it.
  struct State {
    explicit State(net::io_context& ioc) : timer(ioc), resolver(ioc) {}
    net::steady_timer timer;
    tcp::resolver resolver;
    bool timedOut = false;
    bool done = false;
  };
  struct Outcome {
    std::optional<Error> err;
    int status = 0;
  };
  Pending<Outcome> p;
  ws->set_option(
      websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));

  if constexpr (std::is_same_v<Ws, TlsStream>) {
    SSL* s = ws->next_layer().native_handle();
    beast::error_code aec;
    net::ip::make_address(t.host, aec);
    bool ok = true;
    if (aec) {
      ok =
          SSL_set_tlsext_host_name(s, t.host.c_str()) == 1 && SSL_set1_host(s, t.host.c_str()) == 1;
    } else {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t.host.c_str()) == 1;
    }
    if (!ok) return Error("dial: tls: cannot set the expected host name");
  }

  Ws* w = ws.get();
  auto run =
      [w, t, limit = options.handshakeLimit](std::shared_ptr<State> st) -> net::awaitable<Outcome> {
    st->timer.expires_after(limit);
    st->timer.async_wait([st, w](beast::error_code ec) {
      if (ec || st->done) return;
      st->timedOut = true;
      st->resolver.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(*w).socket().close(ignored);
    });
    auto fail = [&](std::string_view what, beast::error_code ec, int status = 0) {
      st->done = true;
      st->timer.cancel();
      return Outcome{st->timedOut ? Error("dial: handshake timed out") : ioError(what, ec), status};
    };
    auto [rec, results] = co_await st->resolver.async_resolve(t.host, t.port, kTuple);
    if (rec || st->timedOut) co_return fail("dial: resolve", rec);
    auto [cec, ep] = co_await beast::get_lowest_layer(*w).async_connect(results, kTuple);
    if (cec || st->timedOut) co_return fail("dial: connect", cec);
    // Input, acknowledgements and the last piece of every frame are small writes; Nagle's
    // algorithm would hold each behind the peer's delayed acknowledgement of the one before.
    // Without it the connection still works, only slower, so a refusal is not an error.
    beast::error_code ignored;
    beast::get_lowest_layer(*w).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (std::is_same_v<Ws, TlsStream>) {
      auto [hec] = co_await w->next_layer().async_handshake(ssl::stream_base::client, kTuple);
      if (hec || st->timedOut) co_return fail("dial: tls", hec);
    }
    websocket::response_type res;
    auto [wec] = co_await w->async_handshake(res, t.hostHeader, t.resource, kTuple);
    if (wec || st->timedOut) {
      co_return fail("dial: handshake", wec,
                     wec == websocket::error::upgrade_declined ? res.result_int() : 0);
    }
    st->done = true;
    st->timer.cancel();
    co_return Outcome{};
  };

  net::co_spawn(loop->ioc(), run(std::make_shared<State>(loop->ioc())),
                [&p](std::exception_ptr e, Outcome o) {
                  if (e) o.err = Error("dial: internal failure");
                  p.finish(std::move(o));
                });
  Outcome o = p.wait();
  if (httpStatus) *httpStatus = o.status;
  if (o.err) {
    net::post(loop->ioc(), [w] {
      beast::error_code ignored;
      beast::get_lowest_layer(*w).socket().close(ignored);
    });
    loop->join();
    ws.reset();
    return std::move(*o.err);
  }
  return std::unique_ptr<Connection>(
      new StreamConnection<Ws>(std::move(loop), std::move(ctx), std::move(ws)));
}

}  // namespace

Result<std::unique_ptr<Connection>> dial(const std::string& url, const DialOptions& options,
                                         int* httpStatus) {
  if (httpStatus) *httpStatus = 0;
  auto target = parseTarget(url);
  if (!target) return target.error();
  auto loop = std::make_unique<IoLoop>();
  if (!target->tls) {
    auto ws = std::make_unique<PlainStream>(loop->ioc());
    return dialStream(std::move(loop), nullptr, std::move(ws), *target, options, httpStatus);
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  // The system trust store; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR here.
  ctx->set_default_verify_paths(ec);
  if (ec) return ioError("dial: trust store", ec);
  // Where the default paths miss the system's roots (macOS), its bundle file as well.
  reportUnusableCertFile(std::getenv("SSL_CERT_FILE"));
  if (auto bundle = extraTrustBundle(std::getenv("SSL_CERT_FILE"), os::systemTrustBundle());
      !bundle.empty()) {
    ctx->load_verify_file(bundle, ec);
    if (ec) return ioError("dial: trust store " + bundle, ec);
    // With the system's bundle, the roots its trust settings add (a company's own root, say);
    // like the bundle, left out when SSL_CERT_FILE names the roots.
    (void)addTrustedRoots(ctx->native_handle(), systemTrustedRoots());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  auto ws = std::make_unique<TlsStream>(loop->ioc(), *ctx);
  return dialStream(std::move(loop), std::move(ctx), std::move(ws), *target, options, httpStatus);
}

}  // namespace base::ws
