// The CLIPBOARD selection. On X11 a clipboard's text lives in the program that owns the
// selection, which must answer every other program's requests for as long as it owns it. So a
// dedicated thread with its own connection and a hidden window owns the selection for the agent,
// answers requests (large texts in INCR steps), fetches other owners' texts and counts owner
// changes reported by XFixes. Other threads talk to it through a command queue and a wake-up
// descriptor.
#include "remote/platform/x11/clipboard_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/utf8.h"
#include "remote/platform/x11/binding_linux.h"

namespace remote::x11 {
namespace {

// How long an owner may take to answer a request, or between two INCR steps.
constexpr auto kReadTimeout = std::chrono::seconds(3);
// How long a whole fetch may take: the desk loop waits for it, so an owner that hands out its
// pieces slowly must not hold it up for longer.
constexpr auto kFetchLimit = std::chrono::seconds(5);
// How long a requestor may take between two INCR steps before the transfer is dropped.
constexpr auto kTransferTimeout = std::chrono::seconds(10);
// Without XFixes the owner is looked at this often.
constexpr auto kOwnerPoll = std::chrono::milliseconds(500);
constexpr size_t kMaxChunk = 256 * 1024;

std::string cutText(std::string s) {
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  if (s.size() > X11Clipboard::kMaxText) s.resize(X11Clipboard::kMaxText);
  return s;
}

}  // namespace

struct X11Clipboard::Impl {
  struct Command {
    enum class Kind { kGet, kSet, kSync } kind = Kind::kGet;
    std::string text;
    std::promise<base::Result<std::string>> done;
  };
  // Fetching another owner's text.
  struct Read {
    std::shared_ptr<Command> cmd;
    Atom target;
    Atom type = None;  // of the data received
    bool incr = false;
    std::string data;
    base::Clock::time_point deadline;  // of the current step
    base::Clock::time_point limit;     // of the whole fetch
  };
  // Handing a large text to a requestor in INCR steps.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> text;
    size_t offset = 0;
    base::Clock::time_point deadline;
  };

  Impl(std::unique_ptr<x11::Connection> c, base::Clock& clk)
      : conn(std::move(c)), d(conn->get()), clock(clk) {}

  ~Impl() {
    if (win) XDestroyWindow(d, win);
    if (wakeFd >= 0) close(wakeFd);
  }

  bool init() {
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return false;
    clipboard = XInternAtom(d, "CLIPBOARD", False);
    utf8 = XInternAtom(d, "UTF8_STRING", False);
    textPlain = XInternAtom(d, "text/plain;charset=utf-8", False);
    targets = XInternAtom(d, "TARGETS", False);
    timestamp = XInternAtom(d, "TIMESTAMP", False);
    incr = XInternAtom(d, "INCR", False);
    property = XInternAtom(d, "QUORVANE_ZWISCHENABLAGE", False);
    timeProperty = XInternAtom(d, "QUORVANE_ZEIT", False);
    win = XCreateSimpleWindow(d, conn->root(), 0, 0, 1, 1, 0, 0, 0);
    if (!win) return false;
    XSelectInput(d, win, PropertyChangeMask);
    if (conn->extensions().xfixes) {
      XFixesSelectSelectionInput(d, win, clipboard,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    } else {
      lastOwner = XGetSelectionOwner(d, clipboard);
    }
    long maxRequest = XMaxRequestSize(d) * 4;
    chunk = std::min<size_t>(kMaxChunk, static_cast<size_t>(std::max(maxRequest - 256, 1024L)));
    XSync(d, False);
    return true;
  }

  // Any thread. Hands a command to the clipboard thread; answered at once once that has ended.
  std::future<base::Result<std::string>> post(std::shared_ptr<Command> cmd) {
    auto f = cmd->done.get_future();
    {
      std::lock_guard lock(mu);
      if (!stopped) {
        commands.push_back(std::move(cmd));
        wake();
        return f;
      }
    }
    cmd->done.set_value(base::Error("Zwischenablage nicht verfügbar"));
    return f;
  }

  void wake() {
    uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;  // a full counter wakes the thread just the same
  }

  // The clipboard thread's loop.
  void run(std::stop_token st, std::atomic<uint32_t>& seq) {
    counter = &seq;
    std::stop_callback onStop(st, [this] { wake(); });
    auto nextOwnerPoll = clock.now() + kOwnerPoll;
    while (!st.stop_requested()) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        dispatch(ev);
      }
      runCommands();
      expire(clock.now());
      if (!conn->extensions().xfixes && clock.now() >= nextOwnerPoll) {
        pollOwner();
        nextOwnerPoll = clock.now() + kOwnerPoll;
      }
      XFlush(d);
      if (QLength(d) > 0) continue;

      int timeout = -1;
      auto until = [&](base::Clock::time_point t) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - clock.now()).count();
        int v = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        timeout = timeout < 0 ? v : std::min(timeout, v);
      };
      if (read) until(std::min(read->deadline, read->limit));
      for (const Transfer& t : transfers) until(t.deadline);
      if (!conn->extensions().xfixes) until(nextOwnerPoll);
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      poll(fds, 2, timeout);
      uint64_t count;
      while (::read(wakeFd, &count, sizeof count) > 0) {
      }
    }
    std::deque<std::shared_ptr<Command>> left;
    {
      std::lock_guard lock(mu);
      stopped = true;
      left.swap(commands);
    }
    if (read) left.push_back(read->cmd);
    for (auto& c : left) c->done.set_value(base::Error("Zwischenablage nicht verfügbar"));
  }

  void runCommands() {
    while (true) {
      std::shared_ptr<Command> cmd;
      {
        std::lock_guard lock(mu);
        // A fetch waits for the one in progress.
        auto it = std::find_if(commands.begin(), commands.end(),
                               [&](auto& c) { return c->kind != Command::Kind::kGet || !read; });
        if (it == commands.end()) return;
        cmd = *it;
        commands.erase(it);
      }
      switch (cmd->kind) {
        case Command::Kind::kSet:
          setText(*cmd);
          break;
        case Command::Kind::kGet:
          startRead(std::move(cmd));
          break;
        case Command::Kind::kSync:
          sync(*cmd);
          break;
      }
    }
  }

  // A server time stamp for taking the selection: the time of a property change of our own.
  Time serverTime() {
    XChangeProperty(d, win, timeProperty, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XIfEvent(
        d, &ev,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
          auto* self = reinterpret_cast<Impl*>(arg);
          return e->type == PropertyNotify && e->xproperty.window == self->win &&
                 e->xproperty.atom == self->timeProperty;
        },
        reinterpret_cast<XPointer>(this));
    return ev.xproperty.time;
  }

  void setText(Command& cmd) {
    Time t = serverTime();
    XSetSelectionOwner(d, clipboard, win, t);
    // A round trip: the owner-change notice of our own change is queued before its reply.
    if (XGetSelectionOwner(d, clipboard) != win) {
      cmd.done.set_value(base::Error("Zwischenablage nicht übernommen"));
      return;
    }
    owned = std::make_shared<const std::string>(std::move(cmd.text));
    ownedSince = t;
    if (conn->extensions().xfixes) {
      // Count our own change before answering, so the caller's next look at the counter sees it.
      drainQueued();
    } else {
      lastOwner = win;
      counter->fetch_add(1);
    }
    cmd.done.set_value(std::string());
  }

  // Every owner change the server made before this call reaches the counter: the change notices
  // are queued ahead of the round trip's reply.
  void sync(Command& cmd) {
    if (conn->extensions().xfixes) {
      XSync(d, False);
      drainQueued();
    } else {
      pollOwner();
    }
    cmd.done.set_value(std::string());
  }

  void drainQueued() {
    while (QLength(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      dispatch(ev);
    }
  }

  void startRead(std::shared_ptr<Command> cmd) {
    Window owner = XGetSelectionOwner(d, clipboard);
    if (owner == None) {
      cmd->done.set_value(base::Error("Zwischenablage ist leer"));
      return;
    }
    if (owner == win && owned) {
      cmd->done.set_value(cutText(*owned));
      return;
    }
    const auto now = clock.now();
    read = Read{std::move(cmd), utf8, None, false, {}, now + kReadTimeout, now + kFetchLimit};
    XDeleteProperty(d, win, property);
    XConvertSelection(d, clipboard, utf8, property, win, CurrentTime);
  }

  // Owners answer with the type of what they hold; only text types count.
  bool isText(Atom type) const { return type == utf8 || type == textPlain || type == XA_STRING; }

  void finishRead(base::Result<std::string> result) {
    if (result && !isText(read->type)) result = base::Error("kein Text in der Zwischenablage");
    if (result && read->type == XA_STRING) result = base::utf8::fromLatin1(*result);
    if (result) result = cutText(std::move(*result));
    read->cmd->done.set_value(std::move(result));
    read.reset();
  }

  struct Piece {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;  // bytes for format 8
    long incrSize = 0;        // the size announced by an INCR property
  };

  // Reads and removes our property, appending its bytes to `bytes` as far as they fit under the
  // limit.
  Piece takeProperty(std::string& bytes) {
    Piece p;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    long longs = static_cast<long>(kMaxText / 4 + 2);
    if (XGetWindowProperty(d, win, property, 0, longs, False, AnyPropertyType, &p.type, &p.format,
                           &p.items, &after, &raw) != Success) {
      p = Piece{};
    }
    x11::XPtr<unsigned char> data(raw);
    XDeleteProperty(d, win, property);
    if (p.type == incr && p.format == 32 && p.items > 0) {
      p.incrSize = reinterpret_cast<long*>(raw)[0];
    }
    if (p.format == 8 && raw) {
      size_t room = kMaxText >= bytes.size() ? kMaxText - bytes.size() : 0;
      bytes.append(reinterpret_cast<char*>(raw), std::min<size_t>(p.items, room));
    }
    return p;
  }

  void onSelectionNotify(const XSelectionEvent& ev) {
    if (!read || ev.requestor != win || ev.selection != clipboard) return;
    if (ev.property == None) {
      if (read->target == utf8) {
        // Older programs offer Latin-1 text only.
        read->target = XA_STRING;
        read->deadline = clock.now() + kReadTimeout;
        XConvertSelection(d, clipboard, XA_STRING, property, win, CurrentTime);
        return;
      }
      finishRead(base::Error("kein Text in der Zwischenablage"));
      return;
    }
    Piece p = takeProperty(read->data);
    if (p.type == incr) {
      // Deleting the INCR property (done) asks the owner for the first piece.
      read->incr = true;
      read->data.reserve(std::min<size_t>(static_cast<size_t>(std::max(p.incrSize, 0L)), kMaxText));
      read->deadline = clock.now() + kReadTimeout;
      return;
    }
    read->type = p.format == 8 ? p.type : None;
    finishRead(std::move(read->data));
  }

  void onPropertyNotify(const XPropertyEvent& ev) {
    if (ev.window == win) {
      if (read && read->incr && ev.atom == property && ev.state == PropertyNewValue) {
        // A zero-length piece ends the transfer. Beyond the limit the pieces are still taken
        // (and dropped), so the owner finishes normally.
        Piece p = takeProperty(read->data);
        if (p.items == 0) {
          finishRead(std::move(read->data));
          return;
        }
        if (read->type == None && p.format == 8) read->type = p.type;
        read->deadline = clock.now() + kReadTimeout;
      }
      return;
    }
    if (ev.state != PropertyDelete) return;
    auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
      return t.requestor == ev.window && t.property == ev.atom;
    });
    if (it == transfers.end()) return;
    size_t n = std::min(chunk, it->text->size() - it->offset);
    XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->text->data() + it->offset),
                    static_cast<int>(n));
    it->offset += n;
    it->deadline = clock.now() + kTransferTimeout;
    if (n == 0) endTransfer(it);
  }

  void endTransfer(std::vector<Transfer>::iterator it) {
    Window w = it->requestor;
    transfers.erase(it);
    bool more = std::any_of(transfers.begin(), transfers.end(),
                            [&](const Transfer& t) { return t.requestor == w; });
    if (!more) XSelectInput(d, w, NoEventMask);
  }

  void onSelectionRequest(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.property = None;
    reply.time = req.time;
    // Obsolete requestors name no property; the target's name serves instead.
    Atom prop = req.property != None ? req.property : req.target;
    bool current = req.time == CurrentTime || req.time >= ownedSince;
    if (req.selection == clipboard && req.owner == win && owned && current) {
      if (req.target == targets) {
        Atom list[] = {targets, timestamp, utf8, textPlain};
        XChangeProperty(d, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 4);
        reply.property = prop;
      } else if (req.target == timestamp) {
        long t = static_cast<long>(ownedSince);
        XChangeProperty(d, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (req.target == utf8 || req.target == textPlain) {
        if (owned->size() <= chunk) {
          XChangeProperty(d, req.requestor, prop, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(owned->data()),
                          static_cast<int>(owned->size()));
        } else {
          XSelectInput(d, req.requestor, PropertyChangeMask);
          long size = static_cast<long>(owned->size());
          XChangeProperty(d, req.requestor, prop, incr, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          transfers.push_back(
              {req.requestor, prop, req.target, owned, 0, clock.now() + kTransferTimeout});
        }
        reply.property = prop;
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void dispatch(XEvent& ev) {
    if (conn->extensions().xfixes &&
        ev.type == conn->extensions().xfixesEventBase + XFixesSelectionNotify) {
      if (reinterpret_cast<XFixesSelectionNotifyEvent&>(ev).selection == clipboard) {
        counter->fetch_add(1);
      }
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        onSelectionRequest(ev.xselectionrequest);
        break;
      case SelectionNotify:
        onSelectionNotify(ev.xselection);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard) owned.reset();
        break;
      case PropertyNotify:
        onPropertyNotify(ev.xproperty);
        break;
      default:
        break;
    }
  }

  void expire(base::Clock::time_point now) {
    if (read && (now >= read->deadline || now >= read->limit)) {
      finishRead(base::Error("Zwischenablage antwortet nicht"));
    }
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (now >= it->deadline) {
        endTransfer(it);
        it = transfers.begin();
      } else {
        ++it;
      }
    }
  }

  void pollOwner() {
    Window owner = XGetSelectionOwner(d, clipboard);
    if (owner != lastOwner) {
      lastOwner = owner;
      counter->fetch_add(1);
    }
  }

  std::unique_ptr<x11::Connection> conn;
  Display* d;
  base::Clock& clock;
  int wakeFd = -1;
  Window win = 0;
  Atom clipboard = None, utf8 = None, textPlain = None, targets = None, timestamp = None;
  Atom incr = None, property = None, timeProperty = None;
  size_t chunk = kMaxChunk;

  std::mutex mu;
  std::deque<std::shared_ptr<Command>> commands;  // guarded by mu
  bool stopped = false;                           // guarded by mu

  // Clipboard thread only.
  std::atomic<uint32_t>* counter = nullptr;
  std::shared_ptr<const std::string> owned;
  Time ownedSince = CurrentTime;
  std::optional<Read> read;
  std::vector<Transfer> transfers;
  Window lastOwner = None;
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Clipboard::~X11Clipboard() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<X11Clipboard> X11Clipboard::start(const std::string& display, base::Clock& clock) {
  auto conn = x11::Connection::open(display);
  if (!conn) return nullptr;
  auto impl = std::make_unique<Impl>(std::move(conn), clock);
  if (!impl->init()) return nullptr;
  std::unique_ptr<X11Clipboard> cb(new X11Clipboard(std::move(impl)));
  X11Clipboard* self = cb.get();
  cb->thread_ = std::jthread([self](std::stop_token st) { self->impl_->run(st, self->seq_); });
  return cb;
}

uint32_t X11Clipboard::seq() {
  auto cmd = std::make_shared<Impl::Command>();
  cmd->kind = Impl::Command::Kind::kSync;
  (void)impl_->post(std::move(cmd)).get();
  return seq_.load();
}

base::Result<std::string> X11Clipboard::text() {
  auto cmd = std::make_shared<Impl::Command>();
  return impl_->post(std::move(cmd)).get();
}

bool X11Clipboard::setText(std::string_view text) {
  auto cmd = std::make_shared<Impl::Command>();
  cmd->kind = Impl::Command::Kind::kSet;
  cmd->text = std::string(text.substr(0, text.find('\0')));
  return impl_->post(std::move(cmd)).get().has_value();
}

}  // namespace remote::x11
