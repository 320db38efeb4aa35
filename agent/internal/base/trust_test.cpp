#include "base/trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"

namespace base {
namespace {

TEST(Trust, ExtraBundleChoice) {
  constexpr const char* kMac = "/etc/ssl/cert.pem";
  struct Case {
    const char* certFileEnv;
    const char* systemBundle;
    const char* want;
  } cases[] = {
      {nullptr, kMac, kMac},           // a Mac without SSL_CERT_FILE: the system's roots
      {"", kMac, kMac},                // set but empty: as unset
      {"/tmp/test-ca.pem", kMac, ""},  // the named bundle alone
      {nullptr, nullptr, ""},          // default paths are the system's store
      {"/tmp/test-ca.pem", nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extraTrustBundle(c.certFileEnv, c.systemBundle), c.want)
        << (c.certFileEnv ? c.certFileEnv : "(unset)") << " / "
        << (c.systemBundle ? c.systemBundle : "(none)");
  }
}

// What reportUnreadableCertFile logs for each call in `values`.
std::string logged(const std::vector<const char*>& values) {
  char path[] = "/tmp/trust-log-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  int old = setLogStderrFd(fd);
  for (const char* v : values) reportUnreadableCertFile(v);
  setLogStderrFd(old);
  ::close(fd);
  std::ifstream in(path);
  std::string text(std::istreambuf_iterator<char>(in), {});
  ::unlink(path);
  return text;
}

TEST(Trust, AnUnreadableCertFileIsNamedOnce) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string missing = (dir / ("fehlt-" + std::to_string(::getpid()) + ".pem")).string();
  const std::string readable = (dir / ("da-" + std::to_string(::getpid()) + ".pem")).string();
  std::ofstream(readable) << "-----BEGIN CERTIFICATE-----\n";

  std::string text = logged({missing.c_str(), missing.c_str(), readable.c_str(), "", nullptr});
  std::filesystem::remove(readable);
  EXPECT_NE(text.find("SSL_CERT_FILE " + missing + " cannot be read"), std::string::npos) << text;
  EXPECT_EQ(text.find(missing), text.rfind(missing)) << "logged more than once:\n" << text;
  EXPECT_EQ(text.find(readable), std::string::npos) << text;
}

}  // namespace
}  // namespace base
