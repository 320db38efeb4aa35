#include "base/trust.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
