/*
 * Checks which service addresses are accepted and that environment variables win over the
 * compiled-in defaults.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Settings, ServiceUrlForm) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://support.example.com", true}, {"https://127.0.0.1:8443", true},
      {"https://[::1]:8443", true},          {"https://support.example.com/", false},
      {"https://host/api", false},           {"http://host", false},
      {"wss://host", false},                 {"https://user@host", false},
      {"https://host?x=1", false},           {"https://", false},
      {"host:443", false},                   {"", false},
      {"https://host:", false},
  };
  // An ok Status has a value, so has_value() is compared with the expected outcome directly.
  for (const auto& c : cases) EXPECT_EQ(checkServiceUrl(c.url).has_value(), c.ok) << c.url;
}

TEST(Settings, EnvironmentOverridesDefaults) {
  setenv("QUORVANE_SERVICE_URL", "https://override:1", 1);
  setenv("QUORVANE_SUPPORT_PHONE", "0800 1", 1);
  auto s = loadSettings();
  EXPECT_EQ(s.serviceUrl, "https://override:1");
  EXPECT_EQ(s.supportPhone, "0800 1");
  // The environment belongs to the whole process, so the overrides must go before the defaults are
  // read below and before other tests run.
  unsetenv("QUORVANE_SERVICE_URL");
  unsetenv("QUORVANE_SUPPORT_PHONE");
  EXPECT_FALSE(loadSettings().serviceUrl.empty());
}

}  // namespace
}  // namespace base
