// The file manager of one host session: browsing the file system, creating folders, receiving
// uploads and sending downloads over the host channel's file kinds (requests 23, upload chunks
// 24; replies 6, download chunks 7). It reads the requests and hands each to its part: browse.h,
// upload.h, download.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/queue.h"
#include "base/stop.h"
#include "remote/files/download.h"
#include "remote/files/reply.h"
#include "remote/files/upload.h"
#include "remote/protocol/protocol.h"

namespace remote {

inline constexpr size_t kFileInCapacity = 32;

// The file manager of one session. Construction starts the worker task; the manager then serves
// every event put into in() until the session token ends or the manager is destroyed, which also
// ends every download task and drops every unfinished upload (its temporary file is deleted).
//
// Threads: in() is fed by the host connection's reader task; everything else runs on the
// manager's own worker task and download tasks. The destructor may run on any thread other than
// those tasks and waits for them to end. `out` must outlive the manager.
class FileMgr {
 public:
  using ThreadStarter = Downloads::ThreadStarter;

  // `startThread` empty: std::jthread.
  FileMgr(std::stop_token session, base::BoundedQueue<Message>& out, base::Clock& clock,
          ThreadStarter startThread = {});
  ~FileMgr();
  FileMgr(const FileMgr&) = delete;
  FileMgr& operator=(const FileMgr&) = delete;

  // Incoming kinds 23 and 24 as InEvent, capacity kFileInCapacity; producers wait for room.
  base::BoundedQueue<InEvent>& in() { return in_; }

 private:
  void loop(std::stop_token st);
  void request(const FileReq& req);
  void cancel(uint32_t id);

  base::ChildStop life_;
  base::Clock& clock_;
  base::BoundedQueue<InEvent> in_{kFileInCapacity};
  Replier replies_;      // any thread
  Uploads uploads_;      // worker task only
  Downloads downloads_;  // destroyed after the worker ended, so it waits for its tasks last

  std::jthread worker_;  // last: starts after everything above exists
};

// Creates the manager of one session and starts its worker task. `out` is the file outgoing
// queue (capacity 4) and must outlive the manager.
std::unique_ptr<FileMgr> newFileMgr(std::stop_token session, base::BoundedQueue<Message>& out,
                                    base::Clock& clock = base::Clock::real());

}  // namespace remote
