#include "velkor/client/identity.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/json.h"
#include "base/os/system.h"

namespace velkor {

namespace {

constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// Fills `buf` from the system's secure random source. Without one the process cannot make a
// key or a password that anybody should trust, so it stops.
void secureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    size_t chunk = n < 256 ? n : 256;  // getentropy's largest request
    if (::getentropy(p, chunk) != 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    p += chunk;
    n -= chunk;
  }
}

// An index in [0, 31) without modulo bias: bytes of 248 and above (248 = 8 * 31) are redrawn.
size_t passwordIndex() {
  for (;;) {
    unsigned char b;
    secureRandom(&b, 1);
    if (b < 248) return b % kPasswordAlphabet.size();
  }
}

}  // namespace

std::string storePath() {
  std::filesystem::path rel = std::filesystem::path("Quorvane") / "Handreach" / "device.json";
  std::string dir = base::os::userConfigDir();
  if (dir.empty()) return rel.string();
  return (std::filesystem::path(dir) / rel).string();
}

std::string newPassword() {
  std::string pw;
  for (int i = 0; i < 8; ++i) pw += kPasswordAlphabet[passwordIndex()];
  return pw;
}

std::string newDeviceKey() {
  unsigned char raw[32];
  secureRandom(raw, sizeof raw);
  return base::base64UrlEncodeUnpadded(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

DeviceFile readDeviceFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return decodeDeviceFile(ss.str());
}

DeviceFile decodeDeviceFile(std::string_view bytes) {
  DeviceFile f;
  auto v = base::json::parseObject(bytes);
  if (!v) return f;
  // Each field on its own: a key of the wrong type leaves only that field empty.
  std::string key, id;
  if (base::json::readString(*v, "deviceKey", key)) f.deviceKey = key;
  if (base::json::readString(*v, "deviceId", id)) f.deviceId = id;
  return f;
}

std::string encodeDeviceFile(const DeviceFile& f) {
  base::json::Record r;
  r["deviceKey"] = f.deviceKey;
  r["deviceId"] = f.deviceId;
  return base::json::compact(r);
}

void writeDeviceFile(const std::string& path, const DeviceFile& f) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) {
    // Created one level at a time so that every new directory gets 0700 (umask permitting).
    std::filesystem::path dir;
    for (const auto& part : p.parent_path()) {
      dir /= part;
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
  }
  // The new contents go to a temporary file beside the old one and replace it only once they are
  // on disk, so a crash at any moment leaves either the old file or the new one, never a torn key.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());  // 0600
  if (fd < 0) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::string data = encodeDeviceFile(f);
  const char* q = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, q, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    q += n;
    left -= static_cast<size_t>(n);
  }
  bool written = left == 0 && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace velkor
