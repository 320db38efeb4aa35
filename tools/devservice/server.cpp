/*
 * Runs the HTTPS and WebSocket service on one io_context. An accepted socket becomes an HttpConn,
 * which does the TLS handshake and answers page, login and device requests; on a WebSocket upgrade
 * it hands its TLS stream to a WsConn, which is attached to the hub under a role. What a WsConn
 * reads goes to the hub, and what is sent to it waits in its queue for the socket. Connections
 * look into each other's queues without a lock, so run() must be called from one thread only.
 * Connections refer to Server::Impl by plain reference, so it must outlive them.
 */
#include "server.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "base/timing.h"
#include "ca.h"
#include "secret.h"

namespace devservice {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace json = base::json;
using tcp = boost::asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Relay flow control: a connection stops reading while its partner has more than kHighWater
// bytes queued and resumes once that falls to kLowWater, so a slow side slows the fast one
// instead of filling this process's memory.
constexpr size_t kHighWater = 16u << 20;
constexpr size_t kLowWater = 4u << 20;
constexpr const char* kViewerCookie = "qv_viewer";
// How long accepting pauses after it failed (descriptors ran out).
constexpr auto kAcceptPause = std::chrono::milliseconds(500);

enum class Role { kAgent, kHost, kViewer };

// Upper bound for one incoming WebSocket message. A larger one makes the read fail, which ends the
// connection through gone().
size_t readLimit(Role r) {
  switch (r) {
    case Role::kAgent:
      return 65536;
    case Role::kHost:
      return 64u << 20;  // frames of large screens at high quality
    case Role::kViewer:
      return 16u << 20;
  }
  return 65536;
}

// Without a query, find() returns npos and the whole target is kept; "/?x=1" gives "/".
std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Returns the value of the first cookie called `name`, or an empty string. For "a=1;
// qv_viewer=abc" the second part loses its leading space and yields "abc". Checking for '=' right
// after the name keeps "qv_viewer2=x" from matching.
std::string cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
  }
  return {};
}

// Browsers send Origin on WebSocket upgrades and on fetch POSTs; a page of another site must not
// be able to drive the viewer's session or log in on its behalf.
bool sameOrigin(const http::request<http::string_body>& req) {
  auto origin = req[http::field::origin];
  return origin.empty() || origin == "https://" + std::string(req[http::field::host]);
}

}  // namespace

// State shared by the connections. The acceptor is built on ioc, so ioc has to be declared first.
// The clock is only referenced and must outlive this object.
struct Server::Impl {
  ServerOptions opt;
  base::Clock& clock;
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::string baseUrl;
  uint16_t port = 0;  // fixed once bound; read from any thread
  std::string adminToken;
  std::unique_ptr<Hub> hub;

  Impl(ServerOptions o, base::Clock& c) : opt(std::move(o)), clock(c) {}
  void accept();
};

namespace {

// One WebSocket connection, kept alive by the shared_ptr in each pending handler. It takes
// messages from the start but writes only once open_ is set. After closing_ it accepts no more but
// still sends what is queued; after gone_ it does nothing further. Messages pass through onLine_
// first if a link is emulated, then through out_, from which pump() writes them one at a time.
class WsConn : public Peer, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(Server::Impl& srv, Role role, TlsStream&& stream)
      : srv_(srv),
        role_(role),
        ws_(std::move(stream)),
        helloTimer_(ws_.get_executor()),
        linkTimer_(ws_.get_executor()) {
    // A session's traffic crosses the emulated line: what is sent to the host comes from the
    // viewer and the other way round. Signalling stays direct.
    if (role != Role::kAgent && srv.opt.link.active()) {
      // Different seeds give the two directions different jitter, while each sequence repeats from
      // session to session.
      link_.emplace(srv.opt.link, role == Role::kHost ? 1 : 2);
    }
  }

  void accept(const http::request<http::string_body>& req) {
    // The HTTP side left its deadline on the TCP stream. The WebSocket layer brings its own
    // timeouts, and the old deadline would cut off a running session.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(readLimit(role_));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->gone();
      // The hub already knows this connection and may have queued messages during the handshake.
      // pump() holds them back until this flag is set, so it has to be called once here.
      self->open_ = true;
      if (self->role_ == Role::kAgent) self->awaitHello();
      self->pump();
      self->readNext();
    });
  }

  // Answers the upgrade request with an HTTP error instead of accepting it.
  void refuse(int status) {
    // Set first, so that send() and close() are ignored from here on. The answer is written on the
    // TLS layer below the WebSocket, as no upgrade has taken place, and it sits in res_ because
    // the write needs it until its handler runs.
    gone_ = true;
    res_.result(static_cast<http::status>(status));
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = status == 409 ? "Sitzung bereits verbunden" : "Nicht berechtigt";
    res_.keep_alive(false);
    res_.prepare_payload();
    http::async_write(ws_.next_layer(), res_,
                      [self = shared_from_this()](beast::error_code, size_t) {
                        self->ws_.next_layer().async_shutdown([self](beast::error_code) {});
                      });
  }

  void send(bool text, std::shared_ptr<const std::string> data) override {
    if (gone_ || closing_) return;
    // Counted at once, even while the message is still on the emulated line, so backlog() covers
    // onLine_ and out_ together. The write handler in pump() takes the bytes off again.
    outBytes_ += data->size();
    if (link_) {
      // Arrival times never decrease, so onLine_ stays sorted with the earliest message in front.
      // At 8 Mbit/s with 20 ms delay and no jitter, two 1000-byte messages sent together on an
      // idle line take 1 ms each to send and arrive after 21 and 22 ms.
      const auto at = link_->arrival(data->size(), std::chrono::steady_clock::now());
      onLine_.push_back({at, {text, std::move(data)}});
      deliverArrived();
      return;
    }
    out_.push_back({text, std::move(data)});
    pump();
  }

  // Only notes the wish to close; pump() sends the close frame after the messages queued so far.
  // The first call decides code and reason, later ones are ignored.
  void close(uint16_t code, std::string reason) override {
    if (gone_ || closing_) return;
    closing_ = true;
    closeReason_.code = code;
    closeReason_.reason = reason;
    pump();
  }

  size_t backlog() const { return outBytes_; }
  // `fn` runs once: after a write that leaves at most kLowWater bytes queued, or when this
  // connection ends.
  void whenDrained(std::function<void()> fn) { drained_.push_back(std::move(fn)); }

 private:
  struct Out {
    bool text;
    std::shared_ptr<const std::string> data;
  };
  struct InFlight {
    std::chrono::steady_clock::time_point arrival;
    Out msg;
  };

  // Hands the messages whose time on the emulated line is over to the socket, and sets the timer
  // for the next one.
  void deliverArrived() {
    const auto now = std::chrono::steady_clock::now();
    while (!onLine_.empty() && onLine_.front().arrival <= now) {
      out_.push_back(std::move(onLine_.front().msg));
      onLine_.pop_front();
    }
    pump();
    // A running timer is set for this message or an earlier one, and its handler comes back here
    // to set the next. Moving it now would cancel the pending wait.
    if (onLine_.empty() || timerSet_) return;
    timerSet_ = true;
    linkTimer_.expires_at(onLine_.front().arrival);
    linkTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // Must be cleared before deliverArrived() runs again, or that call would return without
      // setting the timer for the next message.
      self->timerSet_ = false;
      if (!ec && !self->gone_) self->deliverArrived();
    });
  }

  // An agent's first message is its hello (anything else closes it); one that stays silent would
  // hold its connection for ever, answering the keep-alive pings.
  void awaitHello() {
    // 1008 is the WebSocket code for a policy violation. The first finished read, whatever its
    // result, cancels this timer.
    helloTimer_.expires_after(srv_.opt.helloLimit);
    helloTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close(1008, "");
    });
  }

  // Only one read may be pending. The next starts when onRead() has dealt with the message, either
  // directly or, after a pause, from the partner's fireDrained().
  void readNext() {
    ws_.async_read(buf_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    helloTimer_.cancel();
    if (ec) return gone();
    bool text = ws_.got_text();
    // The copy is shared and constant, so it can be queued without copying it again. buf_ has to
    // be emptied afterwards because the next read appends to it.
    auto data = std::make_shared<const std::string>(beast::buffers_to_string(buf_.data()));
    buf_.consume(buf_.size());
    Hub& hub = *srv_.hub;
    auto self = shared_from_this();
    switch (role_) {
      case Role::kAgent:
        if (auto st = hub.agentMessage(self, *data); !st) {
          base::logf("Signalisierung: %v", st.error());
          close(1008, "");
          return;
        }
        break;
      case Role::kHost:
        // Logged before the next line moves `data` away.
        if (base::timing::enabled()) logFrameTiming({text, data}, "relayIn");
        hub.fromHost(this, text, std::move(data));
        break;
      case Role::kViewer:
        hub.fromViewer(this, text, std::move(data));
        break;
    }
    // With 17 MiB queued at the partner, no new read starts here, TCP then slows the sender down,
    // and reading resumes once the partner is at 4 MiB or less. The callback holds `self`, since
    // no pending read keeps this object alive meanwhile. Without a partner, reading simply goes
    // on.
    if (auto partner = std::dynamic_pointer_cast<WsConn>(hub.partnerOf(this));
        partner && partner->backlog() > kHighWater) {
      partner->whenDrained([self] { self->readNext(); });
      return;
    }
    readNext();
  }

  // Starts the next write, or the close once everything queued before it has gone out.
  void pump() {
    if (!open_ || writing_ || gone_) return;
    if (out_.empty()) {
      // The close also waits for messages still on the emulated line; deliverArrived() calls
      // pump() again when they arrive. closeSent_ keeps a later call from starting a second close.
      if (closing_ && !closeSent_ && onLine_.empty()) {
        closeSent_ = true;
        ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) {});
      }
      return;
    }
    // A WebSocket stream allows one write at a time, so calls made meanwhile return at the top and
    // the handler continues the queue. The handler also does the popping, because net::buffer only
    // points at the message's string.
    writing_ = true;
    ws_.text(out_.front().text);
    ws_.async_write(net::buffer(*out_.front().data),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (self->gone_) return;  // gone() already dropped the queue
                      if (self->role_ == Role::kViewer && base::timing::enabled())
                        self->logFrameTiming(self->out_.front(), "relayOut");
                      self->outBytes_ -= self->out_.front().data->size();
                      self->out_.pop_front();
                      if (ec) return self->gone();
                      if (self->outBytes_ <= kLowWater) self->fireDrained();
                      self->pump();
                    });
  }

  // The instant a frame message passes `stage`, for the latency benchmark.
  static void logFrameTiming(const Out& m, const char* stage) {
    // Text messages, other kinds and messages too short to hold a frame number are passed over.
    if (m.text || m.data->size() < 5 || (*m.data)[0] != 2) return;  // kind 2: a frame
    const auto* b = reinterpret_cast<const uint8_t*>(m.data->data());
    // The number stands in bytes 1 to 4, lowest byte first: 2A 01 00 00 is 42 + 256 = 298.
    const uint32_t number =
        uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
    base::logf("Relais: Bildzeiten Bild %d: %s=%d", number, stage, base::timing::wallMicros());
  }

  // The list is taken out before the calls, so a callback that registers again waits for the next
  // round instead of changing the list being walked.
  void fireDrained() {
    auto fns = std::move(drained_);
    drained_.clear();
    for (auto& fn : fns) fn();
  }

  void gone() {
    if (gone_) return;
    // A failed read and a failed write can both lead here, but the hub must hear of the end only
    // once. Setting the flag before calling the hub also makes any send() or close() it calls on
    // this connection do nothing.
    gone_ = true;
    helloTimer_.cancel();
    linkTimer_.cancel();
    out_.clear();
    onLine_.clear();
    outBytes_ = 0;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    Hub& hub = *srv_.hub;
    switch (role_) {
      case Role::kAgent:
        hub.agentGone(this);
        break;
      case Role::kHost:
        hub.hostGone(this);
        break;
      case Role::kViewer:
        hub.viewerGone(this);
        break;
    }
    // A partner that paused because of this connection's backlog would otherwise never read again.
    fireDrained();
  }

  Server::Impl& srv_;
  Role role_;
  websocket::stream<TlsStream> ws_;
  beast::flat_buffer buf_;
  http::response<http::string_body> res_;
  std::deque<Out> out_;
  size_t outBytes_ = 0;
  bool open_ = false, writing_ = false, closing_ = false, closeSent_ = false, gone_ = false;
  websocket::close_reason closeReason_;
  std::vector<std::function<void()>> drained_;
  net::steady_timer helloTimer_;
  std::optional<LinkDirection> link_;  // the emulated line towards this connection's peer
  std::deque<InFlight> onLine_;        // sent, not yet arrived at the far end of that line
  net::steady_timer linkTimer_;
  bool timerSet_ = false;
};

struct StaticFile {
  const char* path;
  const char* file;
  const char* type;
};
// Request paths are compared with this list and never joined to the web folder, so a file of the
// page is served only if it has an entry here.
constexpr StaticFile kStatic[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/viewer.js", "viewer.js", "text/javascript; charset=utf-8"},
    {"/keymap.js", "keymap.js", "text/javascript; charset=utf-8"},
    {"/protocol.js", "protocol.js", "text/javascript; charset=utf-8"},
    {"/tiles.js", "tiles.js", "text/javascript; charset=utf-8"},
    {"/viewer.css", "viewer.css", "text/css; charset=utf-8"},
};

// One TLS connection, answering requests one after another for as long as keep-alive holds. Its
// pending handlers keep it alive, so it is freed once no new operation is started. After an
// upgrade the stream belongs to the WsConn and stream_ is empty.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(Server::Impl& srv, tcp::socket&& socket) : srv_(srv) {
    beast::error_code ec;
    // Has to be read before the socket is moved into the stream. On failure it stays an
    // unspecified address, which does not count as loopback in adminDevices().
    remote_ = socket.remote_endpoint(ec);
    stream_.emplace(std::move(socket), srv.tls);
  }

  void start() {
    // Each phase sets its own deadline: 20 seconds for the handshake, 60 for a request including
    // the idle time before it, 5 for the shutdown. When one passes, the operation fails and the
    // connection is dropped.
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(20));
    stream_->async_handshake(ssl::stream_base::server,
                             [self = shared_from_this()](beast::error_code ec) {
                               if (!ec) self->read();
                             });
  }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  void read() {
    // A parser reads a single message, so each request gets a new one. buf_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(60));
    http::async_read(*stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       // The client closed between two requests, so TLS is shut down properly. On
                       // other errors nothing follows and the connection is released.
                       if (ec == http::error::end_of_stream) return self->shutdown();
                       if (!ec) self->onRequest(self->parser_->release());
                     });
  }

  void shutdown() {
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(5));
    stream_->async_shutdown([self = shared_from_this()](beast::error_code) {});
  }

  void onRequest(Request req) {
    std::string path(pathOf(req.target()));
    if (websocket::is_upgrade(req)) return upgrade(path, req);
    res_ = route(path, req);
    // The version comes before keep_alive(), which sets the Connection header according to it:
    // HTTP/1.1 stays open by default, HTTP/1.0 does not. prepare_payload() comes last because it
    // needs the final body.
    res_.version(req.version());
    res_.set(http::field::server, "quorvane-devservice");
    res_.set(http::field::cache_control, "no-store");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set("Referrer-Policy", "no-referrer");
    res_.keep_alive(req.keep_alive());
    res_.prepare_payload();
    http::async_write(*stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      if (self->res_.keep_alive())
        self->read();
      else
        self->shutdown();
    });
  }

  void upgrade(const std::string& path, const Request& req) {
    Hub& hub = *srv_.hub;
    Role role;
    if (path == "/api/handreach/ws")
      role = Role::kAgent;
    else if (path == "/api/remote/host")
      role = Role::kHost;
    else if (path == "/api/remote/viewer")
      role = Role::kViewer;
    else {
      res_ = text(http::status::not_found, "Nicht gefunden");
      res_.keep_alive(false);
      res_.prepare_payload();
      http::async_write(*stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
        self->shutdown();
      });
      return;
    }
    // The hub attaches a connection object, so the stream moves before it is known whether the
    // upgrade will be allowed. From here on a refusal has to go through conn->refuse().
    auto conn = std::make_shared<WsConn>(srv_, role, std::move(*stream_));
    stream_.reset();
    // 101, the HTTP status for switching protocols, stands for "allowed"; anything else is sent as
    // the error status. Attaching comes before accept(), so the handshake is completed only for a
    // connection the hub has taken.
    int status = 101;
    if (role == Role::kHost)
      status = hub.attachHost(req[http::field::authorization], conn);
    else if (role == Role::kViewer)
      status = sameOrigin(req)
                   ? hub.attachViewer(cookie(req[http::field::cookie], kViewerCookie), conn)
                   : 403;
    else if (!sameOrigin(req))
      status = 403;  // agents send no Origin; a page of another site must not play one
    if (status != 101) return conn->refuse(status);
    conn->accept(req);
  }

  static Response text(http::status st, std::string body,
                       const char* type = "text/plain; charset=utf-8") {
    // 11 is Beast's notation for HTTP/1.1; onRequest() replaces it with the request's version.
    Response r{st, 11};
    r.set(http::field::content_type, type);
    r.body() = std::move(body);
    return r;
  }

  static Response jsonError(http::status st, const std::string& msg) {
    json::Object o;
    o["error"] = msg;
    return text(st, json::compact(o), "application/json; charset=utf-8");
  }

  Response route(const std::string& path, const Request& req) {
    if (req.method() == http::verb::post && path == "/api/viewer/login") return login(req);
    if (req.method() == http::verb::get && path == "/api/dev/devices") return adminDevices(req);
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      for (const auto& f : kStatic) {
        if (path != f.path) continue;
        // Read anew for each request, so an edited page shows without a restart. A listed file
        // that cannot be opened ends in the 404 below.
        std::ifstream in(srv_.opt.webDir / f.file, std::ios::binary);
        if (!in) break;
        std::stringstream s;
        s << in.rdbuf();
        Response r = text(http::status::ok, s.str(), f.type);
        r.set("Content-Security-Policy",
              "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; "
              "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        r.set(http::field::x_frame_options, "DENY");
        return r;
      }
    }
    return text(http::status::not_found, "Nicht gefunden");
  }

  Response login(const Request& req) {
    if (!sameOrigin(req)) return jsonError(http::status::forbidden, "Anfrage nicht erlaubt.");
    auto body = decodeLoginRequest(req.body());
    if (!body) return jsonError(http::status::bad_request, "Ungültige Anfrage.");
    // The hub decides on the login, and its status becomes the HTTP status unchanged. Only 200
    // goes on to set the cookie; a positive waiting time is passed on as Retry-After.
    LoginResult r = srv_.hub->login(body->deviceId, body->password, body->technician);
    if (r.status != 200) {
      Response res = jsonError(static_cast<http::status>(r.status), r.error);
      if (r.retryAfterSeconds > 0)
        res.set(http::field::retry_after, std::to_string(r.retryAfterSeconds));
      return res;
    }
    json::Object o;
    o["sessionId"] = r.sessionId;
    o["technician"] = r.technician;
    Response res = text(http::status::ok, json::compact(o), "application/json; charset=utf-8");
    // The ticket stays out of reach of scripts and of other sites; only this page's relay
    // WebSocket carries it.
    res.set(http::field::set_cookie, std::string(kViewerCookie) + "=" + r.ticket +
                                         "; Path=/api/remote/; HttpOnly; Secure; SameSite=Strict");
    return res;
  }

  Response adminDevices(const Request& req) {
    // Demo convenience for the run script and the browser test: the current passwords, for
    // callers on this machine that can read the admin token file.
    constexpr std::string_view kBearer = "Bearer ";
    std::string_view auth = req[http::field::authorization];
    // The order matters: a header shorter than the 7 characters of "Bearer " fails the prefix
    // check, so the substr() that would throw on it is not reached.
    bool ok = remote_.address().is_loopback() && auth.substr(0, kBearer.size()) == kBearer &&
              sameSecret(auth.substr(kBearer.size()), srv_.adminToken);
    if (!ok) return jsonError(http::status::unauthorized, "Nicht berechtigt.");
    json::Object list = json::Object::array();
    for (const DeviceView& d : srv_.hub->devices()) {
      json::Object o;
      o["deviceId"] = d.deviceId;
      o["password"] = d.password;
      o["online"] = d.online;
      o["hostname"] = d.hostname;
      o["sessionId"] = d.sessionId;
      list.push_back(std::move(o));
    }
    return text(http::status::ok, json::compact(list), "application/json; charset=utf-8");
  }

  Server::Impl& srv_;
  tcp::endpoint remote_;
  std::optional<TlsStream> stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response res_;
};

}  // namespace

void Server::Impl::accept() {
  // One accept is pending at a time, and each outcome but an abort starts the next. An abort means
  // the acceptor was closed, which ends the loop.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      // Every connection here is interactive (signalling, relay, the page): small messages must
      // not wait for the peer's delayed acknowledgement of the previous segment.
      beast::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpConn>(*this, std::move(s))->start();
      accept();
      return;
    }
    // Out of descriptors (or another failure of the moment): the pending connection stays in
    // the backlog and would fail again at once, so the loop pauses instead of spinning.
    base::logf("Verbindungsannahme: %s", ec.message());
    // The handler holds the timer itself; without that it would be destroyed at the end of this
    // block and the wait cancelled.
    auto pause = std::make_shared<net::steady_timer>(ioc, kAcceptPause);
    pause->async_wait([this, pause](beast::error_code e) {
      if (!e) accept();
    });
  });
}

base::Result<std::unique_ptr<Server>> Server::create(ServerOptions options, base::Clock& clock) {
  auto impl = std::make_unique<Impl>(std::move(options), clock);
  // `options` has been moved from, so the code below works on the copy in Impl, where the public
  // URL filled in later is kept too.
  ServerOptions& opt = impl->opt;
  auto files = ensureLocalCa(opt.stateDir);
  if (!files) return base::Error::wrap("Zertifikate: " + files.error().message(), files.error());

  beast::error_code ec;
  impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl->tls.use_certificate_chain_file(files->serverCert.string(), ec);
  if (!ec) impl->tls.use_private_key_file(files->serverKey.string(), ssl::context::pem, ec);
  if (ec) return base::Error("Zertifikat nicht ladbar: " + ec.message());

  const auto tokenPath = opt.stateDir / "admin-token";
  {
    std::ifstream in(tokenPath);
    std::getline(in, impl->adminToken);
  }
  // A missing file leaves the token empty, so a new one is made and stored. 32 random bytes give
  // 43 characters, which pass this check at the next start, so the token then stays the same.
  if (impl->adminToken.size() < 32) {
    impl->adminToken = randomToken(32);
    if (auto st = writePrivateFile(tokenPath, impl->adminToken + "\n"); !st) return st.error();
  }

  auto addr = net::ip::make_address(opt.listenAddress, ec);
  if (ec) return base::Error("ungültige Adresse: " + opt.listenAddress);
  tcp::endpoint ep(addr, opt.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Lets a restarted service bind its port while old connections are still in TIME_WAIT. Each step
  // runs only if the one before succeeded, so `ec` keeps the first failure.
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::sys(ec.value(), base::format("%s:%d", opt.listenAddress, opt.port));

  // Port 0 lets the system choose, so the real port is read back from the socket.
  uint16_t port = impl->acceptor.local_endpoint().port();
  impl->port = port;
  if (opt.publicUrl.empty()) {
    std::string host = addr.is_v6() ? "[" + opt.listenAddress + "]" : opt.listenAddress;
    opt.publicUrl = base::format("https://%s:%d", host, port);
  }
  impl->baseUrl = opt.publicUrl;
  // Stays valid after the unique_ptr moves into the Server, since the object itself does not move.
  Impl* raw = impl.get();
  impl->hub = std::make_unique<Hub>(
      Hub::Options{opt.publicUrl, opt.stateDir, opt.throttle, opt.viewerGrace}, clock,
      [raw](std::chrono::nanoseconds d, std::function<void()> fn) {
        // The handler owns the timer, so the delayed call happens although nobody else keeps it.
        // It runs inside run(), on the same thread as the connections.
        auto t = std::make_shared<net::steady_timer>(raw->ioc, d);
        t->async_wait([t, fn = std::move(fn)](beast::error_code ec) {
          if (!ec) fn();
        });
      });
  // Only queues the first accept; no connection is handled before run(), when the hub is in place.
  impl->accept();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Server::~Server() = default;

uint16_t Server::port() const {
  return impl_->port;
}
const std::string& Server::baseUrl() const {
  return impl_->baseUrl;
}
// Blocks until stop() is called; the pending accept or its pause timer keeps it from running out
// of work.
void Server::run() {
  impl_->ioc.run();
}
// May be called from another thread, and also before run(), which then returns at once. Messages
// and close frames still queued are not sent.
void Server::stop() {
  impl_->ioc.stop();
}

}  // namespace devservice
