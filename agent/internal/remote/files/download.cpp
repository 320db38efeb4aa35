#include "remote/files/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "remote/files/paths.h"

namespace remote {
namespace {

constexpr auto kAckTimeout = std::chrono::seconds(60);
constexpr const char* kNotAFile = "Nur gewöhnliche Dateien können heruntergeladen werden";

base::Status regularOnly(const struct stat& info) {
  if (S_ISDIR(info.st_mode))
    return base::Error("Ordner können nicht direkt heruntergeladen werden");
  if (!S_ISREG(info.st_mode)) return base::Error(kNotAFile);
  return {};
}

// Opens the file at `path` for reading and fills `info`. Devices, sockets and named pipes are
// refused before they are opened, as opening alone can block or act on a device; the check after
// the open catches one swapped in meanwhile.
base::Result<FileHandle> openRegular(const std::string& path, struct stat& info) {
  if (hasNul(path)) return base::Error::sys(EINVAL, "open " + path);
  if (::stat(path.c_str(), &info) != 0) return base::Error::sys(errno, "open " + path);
  if (auto st = regularOnly(info); !st) return st.error();
  // Non-blocking only for the open, so that a named pipe swapped in never holds up the worker.
  FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f) return base::Error::sys(errno, "open " + path);
  if (::fcntl(f.get(), F_SETFL, 0) != 0 || ::fstat(f.get(), &info) != 0) {
    return base::Error::sys(errno, "stat " + path);
  }
  if (auto st = regularOnly(info); !st) return st.error();
  return f;
}

}  // namespace

Downloads::Download::Download(std::stop_token session, base::Clock& clock)
    : stop(std::move(session)), wake(std::make_shared<base::WaitSet>(clock)) {
  sig.attach(wake);
}

Downloads::Downloads(std::stop_token session, base::BoundedQueue<Message>& out, Replier& replies,
                     base::Clock& clock, ThreadStarter startThread)
    : session_(std::move(session)),
      out_(out),
      replies_(replies),
      clock_(clock),
      startThread_(std::move(startThread)) {
  if (!startThread_) {
    startThread_ = [](std::function<void()> f) { return std::jthread(std::move(f)); };
  }
}

Downloads::~Downloads() {
  // Every download's token derives from the session's, which has ended, so each task ends at its
  // next wait.
  for (auto& t : tasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void Downloads::start(const FileReq& req) {
  {
    std::lock_guard lock(mu_);
    // A "get" with the id of a running download replaces it rather than adding one.
    if (downs_.size() - downs_.count(req.id) >= kMaxTransfers) {
      replies_.replyError("get", req.id, std::string(kTooManyTransfers));
      return;
    }
  }
  const std::string p = resolvePath(req.path);
  struct stat info {};
  auto opened = openRegular(p, info);
  if (!opened) {
    replies_.replyError("get", req.id, errText(opened.error()));
    return;
  }
  FileHandle f = std::move(*opened);

  auto d = std::make_shared<Download>(session_, clock_);
  {
    std::lock_guard lock(mu_);
    auto& slot = downs_[req.id];
    if (slot) slot->stop.stop();
    slot = d;
  }
  const auto size = static_cast<int64_t>(info.st_size);
  base::json::Record r = base::json::Record::object();
  r["op"] = "get";
  r["id"] = req.id;
  r["name"] = lastElement(p);
  r["size"] = size;
  if (!replies_.reply(r)) {
    // The session ended; nobody is left to receive the file.
    std::lock_guard lock(mu_);
    if (auto it = downs_.find(req.id); it != downs_.end() && it->second == d) downs_.erase(it);
    return;
  }
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
  try {
    // A thread's function must be copyable; the file goes along shared.
    auto file = std::make_shared<FileHandle>(std::move(f));
    thread = startThread_([this, d, id = req.id, file, size, p, done] {
      sendFile(d, id, std::move(*file), size, p);
      done->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // Out of threads: this transfer fails, the session goes on.
    base::logf("Dateiübertragung: %s nicht gesendet: %s", p, e.what());
    {
      std::lock_guard lock(mu_);
      if (auto it = downs_.find(req.id); it != downs_.end() && it->second == d) downs_.erase(it);
    }
    replies_.replyError("error", req.id, "Übertragung konnte nicht gestartet werden");
    return;
  }
  tasks_.push_back(DownloadTask{std::move(thread), done});
}

void Downloads::reap() {
  std::erase_if(tasks_, [](DownloadTask& t) {
    if (!t.done->load(std::memory_order_acquire)) return false;
    t.thread.join();
    return true;
  });
}

void Downloads::sendFile(std::shared_ptr<Download> d, uint32_t id, FileHandle f, int64_t size,
                         std::string path) {
  const std::stop_token st = d->stop.token();
  std::vector<uint8_t> buf(kDownloadBlock);
  int64_t sent = 0;
  std::optional<std::string> failure;  // nullopt: ended silently or completed

  bool completed = true;
  while (sent < size) {
    // Flow control: wait while a full window is unacknowledged.
    bool stopped = false;
    while (true) {
      int64_t acked;
      {
        std::lock_guard lock(mu_);
        acked = d->acked;
      }
      // Written so that no "ack" value, however large or negative, can overflow.
      if (acked > sent - kDownloadWindow) break;
      const bool woke =
          d->wake->waitUntil(st, clock_.now() + kAckTimeout, [&] { return !d->sig.empty(); });
      if (st.stop_requested()) {
        stopped = true;
        break;
      }
      if (!woke) {
        failure = "Zeitüberschreitung";
        break;
      }
      (void)d->sig.try_pop();
    }
    // A cancel that came while this task was reading or queueing (not waiting) ends it here,
    // before the next block: a replacing "get" with the same id must never receive this file.
    if (stopped || failure || st.stop_requested()) {
      completed = false;
      break;
    }

    ssize_t n;
    do {
      n = ::read(f.get(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failure = errText(base::Error::sys(errno, "read " + path));
      completed = false;
      break;
    }
    if (n == 0) break;
    Message msg = makeDownloadChunk(id, Bytes(buf.data(), static_cast<size_t>(n)));
    if (!out_.push(std::move(msg), st)) {
      completed = false;
      break;
    }
    sent += n;
  }

  if (failure) {
    replies_.replyError("error", id, *failure);
  } else if (completed && sent == size) {
    base::logf("Dateiübertragung: %s gesendet (%d Bytes)", path, size);
    (void)replies_.reply({{"op", "done"}, {"id", id}, {"bytes", size}});
  } else if (completed) {
    replies_.replyError("error", id, "Datei hat sich während der Übertragung geändert");
  }

  {
    std::lock_guard lock(mu_);
    if (auto it = downs_.find(id); it != downs_.end() && it->second == d) downs_.erase(it);
    d->stop.stop();
  }
  (void)f.close(path);
}

void Downloads::ack(uint32_t id, int64_t bytes) {
  std::lock_guard lock(mu_);
  auto it = downs_.find(id);
  if (it == downs_.end()) return;
  it->second->acked = bytes;
  (void)it->second->sig.try_push('\1');
}

void Downloads::cancel(uint32_t id) {
  std::lock_guard lock(mu_);
  if (auto it = downs_.find(id); it != downs_.end()) it->second->stop.stop();
}

}  // namespace remote
