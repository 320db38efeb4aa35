// The file manager of one host session: browsing the file system, creating folders, receiving
// uploads and sending downloads over the host channel's file kinds (requests 23, upload chunks
// 24; replies 6, download chunks 7).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/stop.h"
#include "remote/protocol/protocol.h"

namespace remote {

inline constexpr size_t kFileInCapacity = 32;
// Suffix of an upload's file while it is still arriving; listings never show such files.
inline constexpr std::string_view kPartSuffix = ".quorvane-teil";
// Largest data part of a download chunk.
inline constexpr size_t kDownloadBlock = 65536;
// Unacknowledged download data above which the sender waits for an "ack".
inline constexpr int64_t kDownloadWindow = 1048576;
// Transfers one session may run at once in each direction; each download has a thread of its
// own, so a viewer must not be able to start them without bound.
inline constexpr size_t kMaxTransfers = 16;
// An upload that receives nothing for this long is dropped, its temporary file deleted.
inline constexpr auto kUploadIdle = std::chrono::minutes(10);
// The reply text of a transfer refused for kMaxTransfers.
inline constexpr std::string_view kTooManyTransfers = "Zu viele gleichzeitige Übertragungen";

// ---- Paths (pure, any thread) ----

// Lexical canonical form: one slash between elements, no "." elements, ".." removes the element
// before it (dropped at the root, kept at the start of a relative path), no trailing slash; ""
// becomes ".". Links are not resolved.
std::string cleanPath(std::string_view p);
// cleanPath(dir + "/" + name); a name of "/" therefore yields dir itself.
std::string joinPath(std::string_view dir, std::string_view name);
// The last element: trailing slashes removed, then everything up to the last slash; "" gives "."
// and a text of slashes only gives "/".
std::string lastElement(std::string_view p);
// The folder part of a canonical path, or "" when that equals the path itself ("/", ".").
std::string parentPath(std::string_view p);
// Trims white space, maps "~", "~desktop", "~documents", "~downloads" (any letter case) to the
// user's places and everything else to its canonical form. "" stands for the top level (also
// for a shortcut when there is no home folder).
std::string resolvePath(std::string_view text);
// System calls take C strings, so a path holding a zero byte would name another file than the
// text says; such paths are refused.
inline bool hasNul(std::string_view p) {
  return p.find('\0') != std::string_view::npos;
}
// Whether a listing leaves the entry `name` of folder `dir` out (names starting with ".").
bool hiddenEntry(std::string_view dir, std::string_view name);

// The text the viewer shows for a failure: fixed German words for missing permission, a missing
// file and an existing one (judged by the innermost errno), else the error's own message.
std::string errText(const base::Error& err);
std::string errText(const base::Status& st);

// A destination in `dir` for the upload name `name` (already one element) such that neither it
// nor its temporary file exists: "name", then "stem (2).ext", "stem (3).ext", ... A dangling link
// counts as taken. Fails when the folder cannot be searched (a status query fails for another
// reason than non-existence), since no candidate could then ever be proven free.
base::Result<std::string> freeName(const std::string& dir, const std::string& name);

// An owned file descriptor, closed on destruction. Movable, not copyable.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result (a close can report a late write error).
  base::Status close(std::string_view path);

 private:
  int fd_ = -1;
};

// The file manager of one session. Construction starts the worker task; the manager then serves
// every event put into in() until the session token ends or the manager is destroyed, which also
// ends every download task and drops every unfinished upload (its temporary file is deleted).
//
// Threads: in() is fed by the host connection's reader task; everything else runs on the
// manager's own worker task and download tasks. The destructor may run on any thread other than
// those tasks and waits for them to end. `out` must outlive the manager.
class FileMgr {
 public:
  // Starts a download's thread; throws std::system_error when none can be started, as
  // std::jthread's constructor does.
  using ThreadStarter = std::function<std::jthread(std::function<void()>)>;

  // `startThread` empty: std::jthread.
  FileMgr(std::stop_token session, base::BoundedQueue<Message>& out, base::Clock& clock,
          ThreadStarter startThread = {});
  ~FileMgr();
  FileMgr(const FileMgr&) = delete;
  FileMgr& operator=(const FileMgr&) = delete;

  // Incoming kinds 23 and 24 as InEvent, capacity kFileInCapacity; producers wait for room.
  base::BoundedQueue<InEvent>& in() { return in_; }

 private:
  // One incoming transfer; see startUpload.
  struct Upload {
    FileHandle f;      // the temporary file, write only
    std::string tmp;   // dest + kPartSuffix
    std::string dest;  // final path, chosen by freeName
    int64_t size = 0;  // announced, never negative
    int64_t got = 0;
    std::optional<base::Clock::time_point> lastRep;  // none counts as long ago
    base::Clock::time_point lastData;                // start, then each chunk
    // What was asked for: the base of another free name when `dest` is taken at the end.
    std::string dir, name;
  };
  // One outgoing transfer, shared by its sending task and the worker task.
  struct Download {
    Download(std::stop_token session, base::Clock& clock);
    int64_t acked = 0;     // guarded by FileMgr::mu_
    base::ChildStop stop;  // ends the transfer: cancel, replacement, end of the session
    std::shared_ptr<base::WaitSet> wake;
    base::BoundedQueue<char> sig{1};  // a pending "ack" wake-up
  };
  struct DownloadTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void loop(std::stop_token st);
  void request(const FileReq& req);
  // Encodes `members` as a reply (keys in byte order; nested values as given) and queues it,
  // waiting for room. False when the session ended first and the reply was dropped.
  bool reply(const base::json::Record& members);
  // A reply of operation `op` for transfer `id` that carries only `error`.
  void replyError(std::string_view op, uint32_t id, const std::string& text);
  void cleanup();

  // Browsing (files_browse.cpp).
  void list(const std::string& path);
  void makeDir(const FileReq& req);

  // Uploads (files_upload.cpp); worker task only.
  void startUpload(const FileReq& req);
  void chunk(std::span<const uint8_t> payload);
  void finishUpload(uint32_t id);
  void dropUpload(uint32_t id);
  // Drops the uploads idle for kUploadIdle; the time the next one would be, or max().
  base::Clock::time_point dropIdleUploads();

  // Downloads (files_download.cpp).
  void startDownload(const FileReq& req);
  void sendFile(std::shared_ptr<Download> d, uint32_t id, FileHandle f, int64_t size,
                std::string path);
  void ack(uint32_t id, int64_t bytes);
  void cancel(uint32_t id);
  void reapDownloads();

  base::ChildStop life_;
  base::BoundedQueue<Message>& out_;
  base::Clock& clock_;
  ThreadStarter startThread_;
  base::BoundedQueue<InEvent> in_{kFileInCapacity};

  std::map<uint32_t, Upload> ups_;  // worker task only

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Download>> downs_;  // guarded by mu_
  std::vector<DownloadTask> tasks_;                      // worker task (and destructor) only

  std::jthread worker_;  // last: starts after everything above exists
};

// Creates the manager of one session and starts its worker task. `out` is the file outgoing
// queue (capacity 4) and must outlive the manager.
std::unique_ptr<FileMgr> newFileMgr(std::stop_token session, base::BoundedQueue<Message>& out,
                                    base::Clock& clock = base::Clock::real());

}  // namespace remote
