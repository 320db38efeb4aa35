#include "remote/files/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/os/files.h"
#include "remote/files/paths.h"

namespace remote {
namespace {

constexpr int64_t kProgressStep = 262144;
constexpr auto kProgressPause = std::chrono::milliseconds(300);

// The file-creation mask can only be read by setting it, which would race with threads creating
// files meanwhile; so it is read once here, while the process is still single-threaded, and a
// finished upload gets the mode a file created directly would have had.
const mode_t kFinishedMode = [] {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<mode_t>(0644 & ~mask);
}();

// True when nothing exists under `path` (a dangling link counts as existing).
base::Result<bool> absent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return base::Error::sys(errno, "lstat " + path);
}

base::Status writeAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Error::sys(errno, "write " + path);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Gives the complete file `tmp` the name `dest`, or the next free one for `name` in `dir` when
// something took `dest` meanwhile: a file is never replaced. The final path.
base::Result<std::string> moveToFreeName(const std::string& tmp, std::string dest,
                                         const std::string& dir, const std::string& name) {
  // Each round finds a name that was free a moment ago; only a folder that keeps filling up as
  // fast as it is searched exhausts them.
  for (int round = 0; round < 100; ++round) {
    int err = base::os::renameNoReplace(tmp.c_str(), dest.c_str());
    if (err == EINVAL || err == ENOTSUP || err == ENOSYS) {
      // A file system without that kind of rename: a hard link fails as well when the name is
      // taken.
      err = ::link(tmp.c_str(), dest.c_str()) == 0 ? 0 : errno;
      if (err == 0) ::unlink(tmp.c_str());
    }
    if (err == 0) return dest;
    if (err != EEXIST) return base::Error::sys(err, "rename " + tmp + " " + dest);
    auto next = freeName(dir, name);
    if (!next) return next.error();
    dest = *next;
  }
  return base::Error::sys(EEXIST, "rename " + tmp + " " + dest);
}

}  // namespace

base::Result<std::string> freeName(const std::string& dir, const std::string& name) {
  std::string stem = name, ext;
  for (size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i) {
    if (name[i - 1] == '.') {
      stem = name.substr(0, i - 1);
      ext = name.substr(i - 1);
      break;
    }
  }
  std::string candidate = joinPath(dir, name);
  for (int64_t n = 2;; ++n) {
    // A status query that fails for another reason than non-existence would fail for every
    // candidate alike; give up at once instead of counting for ever.
    auto free = absent(candidate);
    if (!free) return free.error();
    if (*free) {
      auto tmpFree = absent(candidate + std::string(kPartSuffix));
      if (!tmpFree) return tmpFree.error();
      if (*tmpFree) return candidate;
    }
    candidate = joinPath(dir, base::format("%s (%d)%s", stem, n, ext));
  }
}

void Uploads::start(const FileReq& req) {
  const std::string folder = resolvePath(req.dir);
  std::string name = req.name;
  std::replace(name.begin(), name.end(), '\\', '/');
  const std::string elem = lastElement(name);

  auto fail = [&](const std::string& text) { replies_.replyError("put", req.id, text); };
  if (folder.empty() || elem == "." || elem == ".." || req.size < 0 || hasNul(folder) ||
      hasNul(elem)) {
    fail("ungültiges Ziel");
    return;
  }
  if (ups_.contains(req.id)) {
    fail("Übertragung läuft bereits");
    return;
  }
  if (ups_.size() >= kMaxTransfers) {
    fail(std::string(kTooManyTransfers));
    return;
  }
  auto dest = freeName(folder, elem);
  if (!dest) {
    fail(errText(dest.error()));
    return;
  }
  Upload up;
  up.dest = *dest;
  up.tmp = up.dest + std::string(kPartSuffix);
  up.size = req.size;
  up.dir = folder;
  up.name = elem;
  // Private until complete: nobody else reads a half-received file.
  int fd = ::open(up.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    fail(errText(base::Error::sys(errno, "open " + up.tmp)));
    return;
  }
  up.f = FileHandle(fd);
  up.lastData = clock_.now();
  const std::string path = up.dest;
  ups_.emplace(req.id, std::move(up));

  base::json::Record r = base::json::Record::object();
  r["op"] = "put";
  r["id"] = req.id;
  r["path"] = path;
  (void)replies_.reply(r);
  if (req.size == 0) finish(req.id);
}

void Uploads::chunk(std::span<const uint8_t> payload) {
  auto decoded = decodeUploadChunk(payload);
  if (!decoded) return;
  const uint32_t id = decoded->id;
  const Bytes data = decoded->data;
  auto it = ups_.find(id);
  if (it == ups_.end()) return;
  Upload& up = it->second;

  auto fail = [&](const std::string& text) {
    drop(id);
    replies_.replyError("error", id, text);
  };
  const auto len = static_cast<int64_t>(data.size());
  if (len > up.size - up.got) {
    fail("Mehr Daten als angekündigt");
    return;
  }
  if (auto st = writeAll(up.f.get(), data.data(), data.size(), up.tmp); !st) {
    fail(errText(st.error()));
    return;
  }
  up.got += len;
  up.lastData = clock_.now();
  if (up.got == up.size) {
    finish(id);
    return;
  }
  const auto now = clock_.now();
  if (up.got % kProgressStep < len || !up.lastRep || now - *up.lastRep > kProgressPause) {
    up.lastRep = now;
    base::json::Record r = base::json::Record::object();
    r["op"] = "progress";
    r["id"] = id;
    r["bytes"] = up.got;
    (void)replies_.reply(r);
  }
}

void Uploads::finish(uint32_t id) {
  auto node = ups_.extract(id);
  if (node.empty()) return;
  Upload& up = node.mapped();
  base::Status st;
  if (::fchmod(up.f.get(), kFinishedMode) != 0) st = base::Error::sys(errno, "chmod " + up.tmp);
  if (st) st = up.f.close(up.tmp);
  if (st) {
    auto dest = moveToFreeName(up.tmp, up.dest, up.dir, up.name);
    if (dest) {
      up.dest = *dest;
    } else {
      st = dest.error();
    }
  }
  if (!st) {
    ::unlink(up.tmp.c_str());
    replies_.replyError("error", id, errText(st));
    return;
  }
  base::logf("Dateiübertragung: %s empfangen (%d Bytes)", up.dest, up.size);
  base::json::Record r = base::json::Record::object();
  r["op"] = "done";
  r["id"] = id;
  r["path"] = up.dest;
  r["bytes"] = up.size;
  (void)replies_.reply(r);
}

base::Clock::time_point Uploads::dropIdle() {
  const auto now = clock_.now();
  auto next = base::Clock::time_point::max();
  for (auto it = ups_.begin(); it != ups_.end();) {
    const uint32_t id = it->first;
    const auto due = it->second.lastData + kUploadIdle;
    ++it;
    if (due > now) {
      next = std::min(next, due);
      continue;
    }
    base::logf("Dateiübertragung: Hochladen von %s abgebrochen", ups_.at(id).dest);
    drop(id);
    replies_.replyError("error", id, "Zeitüberschreitung");
  }
  return next;
}

void Uploads::drop(uint32_t id) {
  auto node = ups_.extract(id);
  if (node.empty()) return;
  Upload& up = node.mapped();
  (void)up.f.close(up.tmp);
  ::unlink(up.tmp.c_str());
}

void Uploads::cancel(uint32_t id) {
  auto it = ups_.find(id);
  if (it == ups_.end()) return;
  std::string dest = it->second.dest;
  drop(id);
  base::logf("Dateiübertragung: Hochladen von %s abgebrochen", dest);
}

void Uploads::dropAll() {
  while (!ups_.empty()) drop(ups_.begin()->first);
}

}  // namespace remote
