// Downloads: each file asked for with "get" is sent by a task of its own as download chunks
// (kind 7) of kDownloadBlock bytes, at most kDownloadWindow ahead of the viewer's "ack"s.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "base/stop.h"
#include "remote/files/file_handle.h"
#include "remote/files/reply.h"
#include "remote/protocol/protocol.h"

namespace remote {

// Largest data part of a download chunk.
inline constexpr size_t kDownloadBlock = 65536;
// Unacknowledged download data above which the sender waits for an "ack".
inline constexpr int64_t kDownloadWindow = 1048576;

// The outgoing transfers of one session, at most kMaxTransfers at once, each known by the id the
// viewer gave it. Chunks go to `out`, replies ("get", "done", "error") through `replies`.
//
// Threads: start, ack and cancel run on the file manager's worker task; each transfer's sending
// task shares its record with the worker under one mutex. Every task ends when the session token
// ends or its transfer is cancelled or replaced. The destructor waits for every task, so it must
// run after the session token ended, on none of these tasks and when nothing calls start any
// more. `out`, `replies` and `clock` must outlive the downloads.
class Downloads {
 public:
  // Starts a download's thread; throws std::system_error when none can be started, as
  // std::jthread's constructor does.
  using ThreadStarter = std::function<std::jthread(std::function<void()>)>;

  // `startThread` empty: std::jthread.
  Downloads(std::stop_token session, base::BoundedQueue<Message>& out, Replier& replies,
            base::Clock& clock, ThreadStarter startThread = {});
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // "get": opens the regular file `req.path` and starts its sending task; a running download with
  // the same id is replaced. Worker task only.
  void start(const FileReq& req);
  // "ack": the viewer holds the first `bytes` bytes of download `id`. Worker task only.
  void ack(uint32_t id, int64_t bytes);
  // "cancel": ends download `id`, if any, without a reply. Worker task only.
  void cancel(uint32_t id);

 private:
  // One outgoing transfer, shared by its sending task and the worker task.
  struct Download {
    Download(std::stop_token session, base::Clock& clock);
    int64_t acked = 0;     // guarded by Downloads::mu_
    base::ChildStop stop;  // ends the transfer: cancel, replacement, end of the session
    std::shared_ptr<base::WaitSet> wake;
    base::BoundedQueue<char> sig{1};  // a pending "ack" wake-up
  };
  struct DownloadTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // The body of a download's task.
  void sendFile(std::shared_ptr<Download> d, uint32_t id, FileHandle f, int64_t size,
                std::string path);
  // Joins the tasks that have ended.
  void reap();

  std::stop_token session_;
  base::BoundedQueue<Message>& out_;
  Replier& replies_;
  base::Clock& clock_;
  ThreadStarter startThread_;

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Download>> downs_;  // guarded by mu_
  std::vector<DownloadTask> tasks_;                      // worker task (and destructor) only
};

}  // namespace remote
