#include "base/trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/error.h"
#include "base/log.h"

namespace base {

std::string extraTrustBundle(const char* certFileEnv, const char* systemBundle) {
  if (certFileEnv != nullptr && certFileEnv[0] != '\0') return {};
  return systemBundle != nullptr ? systemBundle : "";
}

void reportUnreadableCertFile(const char* certFileEnv) {
  if (certFileEnv == nullptr || certFileEnv[0] == '\0') return;
  int fd = ::open(certFileEnv, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  const int err = errno;
  // Every reconnect dials again; the log should say it once, not every few seconds.
  static std::mutex mu;
  static std::string reported;
  {
    std::lock_guard lock(mu);
    if (reported == certFileEnv) return;
    reported = certFileEnv;
  }
  logf("SSL_CERT_FILE %s cannot be read (%v): its certificates are not trusted", certFileEnv,
       Error::sys(err, "open"));
}

}  // namespace base
