// Uploads: files sent by the viewer ("put", then upload chunks of kind 24) arrive in a temporary
// file beside their destination and get their final, free name only when complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "remote/files/file_handle.h"
#include "remote/files/reply.h"
#include "remote/protocol/protocol.h"

namespace remote {

// An upload that receives nothing for this long is dropped, its temporary file deleted.
inline constexpr auto kUploadIdle = std::chrono::minutes(10);

// A destination in `dir` for the upload name `name` (already one element) such that neither it
// nor its temporary file exists: "name", then "stem (2).ext", "stem (3).ext", ... A dangling link
// counts as taken. Fails when the folder cannot be searched (a status query fails for another
// reason than non-existence), since no candidate could then ever be proven free.
base::Result<std::string> freeName(const std::string& dir, const std::string& name);

// The incoming transfers of one session, at most kMaxTransfers at once, each known by the id the
// viewer gave it. Replies ("put", "progress", "done", "error") go through `replies`.
//
// Threads: the file manager's worker task only. `replies` and `clock` must outlive the uploads.
// Unfinished uploads are left to dropAll(); destruction alone keeps their temporary files.
class Uploads {
 public:
  Uploads(Replier& replies, base::Clock& clock) : replies_(replies), clock_(clock) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // "put": creates the temporary file of upload `req.id` for `req.name` in `req.dir`; an empty
  // upload is finished at once.
  void start(const FileReq& req);
  // An upload chunk (kind 24 payload); chunks of unknown ids and undecodable ones are ignored.
  void chunk(std::span<const uint8_t> payload);
  // "cancel": drops upload `id`, if any, without a reply (the log says so).
  void cancel(uint32_t id);
  // Drops the uploads idle for kUploadIdle; the time the next one would be, or max().
  base::Clock::time_point dropIdle();
  // Drops every upload (the session ended).
  void dropAll();

 private:
  // One incoming transfer; see start.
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

  void finish(uint32_t id);
  void drop(uint32_t id);

  Replier& replies_;
  base::Clock& clock_;
  std::map<uint32_t, Upload> ups_;
};

}  // namespace remote
