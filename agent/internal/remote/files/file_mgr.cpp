#include "remote/files/file_mgr.h"

#include <optional>
#include <utility>

#include "remote/files/browse.h"

namespace remote {

FileMgr::FileMgr(std::stop_token session, base::BoundedQueue<Message>& out, base::Clock& clock,
                 ThreadStarter startThread)
    : life_(std::move(session)),
      clock_(clock),
      replies_(out, life_.token()),
      uploads_(replies_, clock),
      downloads_(life_.token(), out, replies_, clock, std::move(startThread)),
      worker_([this] { loop(life_.token()); }) {}

FileMgr::~FileMgr() {
  life_.stop();
  if (worker_.joinable()) worker_.join();
  // The worker has ended, so nothing starts downloads any more; downloads_, destroyed next,
  // waits for their tasks, whose tokens derive from life_ and end each at its next wait.
}

void FileMgr::loop(std::stop_token st) {
  auto ready = std::make_shared<base::WaitSet>(clock_);
  in_.attach(ready);
  while (true) {
    const auto deadline = uploads_.dropIdle();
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
      uploads_.chunk(ev->data);
      continue;
    }
    if (ev->kind != kind::kFileRequest) continue;
    if (auto req = decodeFileReq(ev->data)) request(*req);
  }
  uploads_.dropAll();
}

void FileMgr::request(const FileReq& req) {
  if (req.op == "list") {
    (void)replies_.reply(listFolder(req.path));
  } else if (req.op == "mkdir") {
    (void)replies_.reply(makeFolder(req.path, req.name));
  } else if (req.op == "get") {
    downloads_.start(req);
  } else if (req.op == "put") {
    uploads_.start(req);
  } else if (req.op == "ack") {
    downloads_.ack(req.id, req.bytes);
  } else if (req.op == "cancel") {
    cancel(req.id);
  }
}

void FileMgr::cancel(uint32_t id) {
  // One id may name a download and an upload at once; both end.
  downloads_.cancel(id);
  uploads_.cancel(id);
}

std::unique_ptr<FileMgr> newFileMgr(std::stop_token session, base::BoundedQueue<Message>& out,
                                    base::Clock& clock) {
  return std::make_unique<FileMgr>(std::move(session), out, clock);
}

}  // namespace remote
