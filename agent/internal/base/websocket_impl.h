// The Beast side of the WebSocket facade, shared by the client (websocket.cpp) and the in-process
// test service, which serves its accepted connections through the same blocking interface.
// Include only from translation units that are meant to compile Beast.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/websocket.h"

namespace base::ws::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One io_context with the one thread that runs it. Every operation on a connection's stream runs
// on this thread, which makes it the connection's strand.
class IoLoop {
 public:
  IoLoop() : work_(net::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;
  ~IoLoop() { join(); }
  // Lets the pending handlers finish (callers close their sockets first) and joins the thread.
  // The io_context stays alive, so objects bound to it can still be destroyed afterwards.
  void join() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  net::io_context& ioc() { return ioc_; }
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

// Completion of one blocking operation, handed from the I/O thread to the waiting caller.
template <class T>
struct Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  T value{};
  void finish(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
    done = true;
    cv.notify_all();
  }
  T wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return std::move(value);
  }
};

inline Error ioError(std::string_view what, const beast::error_code& ec) {
  return Error(std::string(what) + ": " + ec.message());
}

inline constexpr auto kCloseLimit = std::chrono::seconds(5);
inline constexpr size_t kReadChunk = 65536;

// A Connection over an open WebSocket stream. Thread-safe: read, write and close may be called
// from different threads at once (reads among themselves and writes among themselves are
// serialised); the stream itself is touched only on the loop's thread.
template <class Ws>
class StreamConnection final : public Connection {
 public:
  // `ctx` (TLS only, may be null) is kept alive as long as the stream.
  StreamConnection(std::unique_ptr<IoLoop> loop, std::shared_ptr<net::ssl::context> ctx,
                   std::unique_ptr<Ws> ws)
      : loop_(std::move(loop)),
        ctx_(std::move(ctx)),
        ws_(std::move(ws)),
        writeTimer_(loop_->ioc()),
        closeTimer_(loop_->ioc()) {
    websocket::stream_base::timeout t{};
    // Opening is timed by the dial; on an open connection this bounds the closing handshake.
    t.handshake_timeout = kCloseLimit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
  }

  ~StreamConnection() override {
    net::post(loop_->ioc(), [this] { shutdown(); });
    loop_->join();  // every handler has completed; members go down before the io_context
  }

  void setReadLimit(size_t bytes) override {
    Pending<bool> p;
    net::post(loop_->ioc(), [&] {
      readLimit_ = bytes;
      p.finish(true);
    });
    p.wait();
  }

  Result<Message> read(std::stop_token st) override {
    std::lock_guard readLock(readMu_);
    std::unique_lock lock(mu_);
    if (!readPending_) {
      // A read abandoned by a stopped caller stays in flight; the next call picks up its result.
      readPending_ = true;
      readDone_ = false;
      net::post(loop_->ioc(), [this] { startRead(); });
    }
    cv_.wait(lock, st, [&] { return readDone_; });
    if (!readDone_) return Error("read: cancelled");
    readPending_ = false;
    if (readError_) return std::move(*readError_);
    return std::move(readMsg_);
  }

  std::optional<uint16_t> peerCloseCode() const override {
    std::lock_guard lock(mu_);
    return peerClose_;
  }

  Status write(MessageType type, std::span<const uint8_t> data,
               std::chrono::nanoseconds limit) override {
    std::lock_guard writeLock(writeMu_);
    Pending<std::optional<Error>> p;
    net::post(loop_->ioc(), [&] {
      if (dead_) return p.finish(Error("write: connection closed"));
      ws_->text(type == MessageType::kText);
      auto timedOut = std::make_shared<bool>(false);
      writeTimer_.expires_after(limit);
      writeTimer_.async_wait([this, timedOut](beast::error_code ec) {
        if (ec) return;
        *timedOut = true;
        shutdown();
      });
      ws_->async_write(net::buffer(data.data(), data.size()),
                       [this, &p, timedOut](beast::error_code ec, size_t) {
                         writeTimer_.cancel();
                         if (*timedOut) return p.finish(Error("write: i/o timeout"));
                         if (ec) return p.finish(ioError("write", ec));
                         p.finish(std::nullopt);
                       });
    });
    auto err = p.wait();
    if (err) return std::move(*err);
    return {};
  }

  Status close(uint16_t code, std::string_view reason) override {
    std::lock_guard closeLock(closeMu_);
    Pending<std::optional<Error>> p;
    // A close frame carries at most 123 bytes of reason.
    websocket::close_reason cr;
    cr.code = code;
    cr.reason.assign(reason.data(), std::min<size_t>(reason.size(), 123));
    net::post(loop_->ioc(), [&] {
      if (dead_ || closing_) return p.finish(Error("close: connection closed"));
      closing_ = true;
      // The peer gets a while to answer the close frame; after that the socket just goes.
      closeTimer_.expires_after(kCloseLimit);
      closeTimer_.async_wait([this](beast::error_code ec) {
        if (!ec) shutdown();
      });
      ws_->async_close(cr, [this, &p](beast::error_code ec) {
        closeTimer_.cancel();
        if (ec) return p.finish(ioError("close", ec));
        p.finish(std::nullopt);
      });
    });
    auto err = p.wait();
    if (err) return std::move(*err);
    return {};
  }

  void abort() override {
    net::post(loop_->ioc(), [this] { shutdown(); });
  }

 private:
  void startRead() {
    if (dead_) return finishRead(Error("read: connection closed"), {});
    readBuf_.clear();
    readSome();
  }

  // The message is read piece by piece so that an oversize one is noticed at its first piece
  // beyond the limit; reading stops there and the connection is closed with 1009.
  void readSome() {
    ws_->async_read_some(readBuf_, kReadChunk, [this](beast::error_code ec, size_t) {
      if (ec) {
        // The peer's close frame is a verdict of its own: when answering it or ending TLS fails
        // afterwards (a peer that drops TCP without a TLS close), its code still counts.
        std::optional<uint16_t> code;
        if (ec == websocket::error::closed || ws_->reason().code != websocket::close_code::none) {
          code = static_cast<uint16_t>(ws_->reason().code);
        }
        {
          std::lock_guard lock(mu_);
          peerClose_ = code;
        }
        if (code) return finishRead(Error(format_close(*code)), {});
        return finishRead(ioError("read", ec), {});
      }
      if (readLimit_ != 0 && readBuf_.size() > readLimit_) {
        readBuf_.clear();
        return failTooBig();
      }
      if (!ws_->is_message_done()) return readSome();
      Message m;
      m.type = ws_->got_text() ? MessageType::kText : MessageType::kBinary;
      auto bufs = readBuf_.cdata();
      const auto* b = static_cast<const uint8_t*>(bufs.data());
      m.data.assign(b, b + bufs.size());
      readBuf_.clear();
      finishRead(std::nullopt, std::move(m));
    });
  }

  // The read ends once the peer has had the close frame with 1009 and answered it (or the time
  // for that has passed), so that a caller who drops the connection next does not cut it off.
  void failTooBig() {
    auto done = [this] {
      shutdown();
      finishRead(Error("read: message too big"), {});
    };
    if (closing_) return done();
    closing_ = true;
    closeTimer_.expires_after(kCloseLimit);
    closeTimer_.async_wait([this](beast::error_code ec) {
      if (!ec) shutdown();
    });
    ws_->async_close(websocket::close_code::too_big, [this, done](beast::error_code) {
      closeTimer_.cancel();
      done();
    });
  }

  static std::string format_close(uint16_t code) {
    return "websocket: close " + std::to_string(code);
  }

  void finishRead(std::optional<Error> err, Message m) {
    std::lock_guard lock(mu_);
    readError_ = std::move(err);
    readMsg_ = std::move(m);
    readDone_ = true;
    cv_.notify_all();
  }

  // Loop thread only. Ends every pending operation with an error.
  void shutdown() {
    dead_ = true;
    writeTimer_.cancel();
    closeTimer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

  std::unique_ptr<IoLoop> loop_;
  std::shared_ptr<net::ssl::context> ctx_;  // TLS only; shared by a server's connections
  std::unique_ptr<Ws> ws_;
  net::steady_timer writeTimer_;
  net::steady_timer closeTimer_;
  bool dead_ = false;           // loop thread only
  bool closing_ = false;        // loop thread only: a closing handshake was started
  size_t readLimit_ = 0;        // loop thread only; 0: no limit
  beast::flat_buffer readBuf_;  // loop thread only

  std::mutex readMu_, writeMu_, closeMu_;
  mutable std::mutex mu_;  // guards the read hand-over below
  std::condition_variable_any cv_;
  bool readPending_ = false;
  bool readDone_ = false;
  std::optional<Error> readError_;
  Message readMsg_;
  std::optional<uint16_t> peerClose_;
};

}  // namespace base::ws::detail
