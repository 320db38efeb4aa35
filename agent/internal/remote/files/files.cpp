#include "remote/files/files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/log.h"

namespace remote {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status FileHandle::close(std::string_view path) {
  int fd = release();
  if (fd < 0) return {};
  // Linux and macOS release the descriptor even when close reports an error, so no retry.
  if (::close(fd) != 0 && errno != EINTR) {
    return base::Error::sys(errno, "close " + std::string(path));
  }
  return {};
}

std::string errText(const base::Error& err) {
  switch (err.sysErrno()) {
    case EACCES:
    case EPERM:
      return "Zugriff verweigert";
    case ENOENT:
      return "Nicht gefunden";
    case EEXIST:
    case ENOTEMPTY:
      return "Existiert bereits";
    default:
      return err.message();
  }
}

std::string errText(const base::Status& st) {
  return st ? std::string() : errText(st.error());
}

FileMgr::Download::Download(std::stop_token session, base::Clock& clock)
    : stop(std::move(session)), wake(std::make_shared<base::WaitSet>(clock)) {
  sig.attach(wake);
}

FileMgr::FileMgr(std::stop_token session, base::BoundedQueue<Message>& out, base::Clock& clock,
                 ThreadStarter startThread)
    : life_(std::move(session)), out_(out), clock_(clock), startThread_(std::move(startThread)) {
  if (!startThread_) {
    startThread_ = [](std::function<void()> f) { return std::jthread(std::move(f)); };
  }
  worker_ = std::jthread([this] { loop(life_.token()); });
}

FileMgr::~FileMgr() {
  life_.stop();
  if (worker_.joinable()) worker_.join();
  // The worker has ended, so nothing adds tasks any more; every download's token derives from
  // life_ and ends its task at its next wait.
  for (auto& t : tasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void FileMgr::loop(std::stop_token st) {
  auto ready = std::make_shared<base::WaitSet>(clock_);
  in_.attach(ready);
  while (true) {
    const auto deadline = dropIdleUploads();
    std::optional<InEvent> ev;
    if (deadline == base::Clock::time_point::max()) {
      // Off the clock while nothing is due, so that a test's clock sees only the real waits.
      ev = in_.pop(st);
    } else {
      (void)ready->waitUntil(st, deadline, [&] { return !in_.empty(); });
      ev = in_.try_pop();
    }
    // Nothing is handled once the session ended.
    if (st.stop_requested()) break;
    if (!ev) continue;
    if (ev->kind == kind::kUploadChunk) {
      chunk(ev->data);
      continue;
    }
    if (ev->kind != kind::kFileRequest) continue;
    if (auto req = decodeFileReq(ev->data)) request(*req);
  }
  cleanup();
}

void FileMgr::request(const FileReq& req) {
  if (req.op == "list") {
    list(req.path);
  } else if (req.op == "mkdir") {
    makeDir(req);
  } else if (req.op == "get") {
    startDownload(req);
  } else if (req.op == "put") {
    startUpload(req);
  } else if (req.op == "ack") {
    ack(req.id, req.bytes);
  } else if (req.op == "cancel") {
    cancel(req.id);
  }
}

bool FileMgr::reply(const base::json::Record& members) {
  // Replies are key/value objects with their keys in byte order; nested records (listing
  // entries) keep the member order they were built with.
  std::vector<std::pair<std::string, const base::json::Record*>> items;
  for (auto it = members.begin(); it != members.end(); ++it) items.emplace_back(it.key(), &*it);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  base::json::Record sorted = base::json::Record::object();
  for (const auto& [k, v] : items) sorted[k] = *v;
  return out_.push(makeFileReply(base::json::compact(sorted)), life_.token());
}

void FileMgr::replyError(std::string_view op, uint32_t id, const std::string& text) {
  base::json::Record r = base::json::Record::object();
  r["op"] = op;
  r["id"] = id;
  r["error"] = text;
  (void)reply(r);
}

void FileMgr::cleanup() {
  while (!ups_.empty()) dropUpload(ups_.begin()->first);
}

void FileMgr::cancel(uint32_t id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = downs_.find(id); it != downs_.end()) it->second->stop.stop();
  }
  if (auto it = ups_.find(id); it != ups_.end()) {
    std::string dest = it->second.dest;
    dropUpload(id);
    base::logf("Dateiübertragung: Hochladen von %s abgebrochen", dest);
  }
}

std::unique_ptr<FileMgr> newFileMgr(std::stop_token session, base::BoundedQueue<Message>& out,
                                    base::Clock& clock) {
  return std::make_unique<FileMgr>(std::move(session), out, clock);
}

}  // namespace remote
