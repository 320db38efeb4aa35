/*
 * Builds the settings from the environment over compiled-in defaults, and checks that a service
 * address is a bare https origin.
 */
#include "settings.h"

#include <cstdlib>

#include <boost/url/parse.hpp>

namespace base {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return (v && *v) ? std::string(v) : std::string(fallback);
}

}  // namespace

Settings loadSettings() {
  return Settings{
      envOr("QUORVANE_SERVICE_URL", AGENT_SERVICE_URL),
      envOr("QUORVANE_DOWNLOAD_URL", AGENT_DOWNLOAD_URL),
      envOr("QUORVANE_SUPPORT_PHONE", AGENT_SUPPORT_PHONE),
  };
}

Status checkServiceUrl(const std::string& url) {
  auto bad = Error("Dienstadresse ungültig (erwartet https://host[:port] ohne Pfad): " + url);
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return bad;
  if (u->scheme() != "https" || !u->has_authority() || u->host().empty() || u->has_userinfo() ||
      !u->encoded_path().empty() || u->has_query() || u->has_fragment())
    return bad;
  if (u->has_port() && (u->port().empty() || u->port_number() == 0)) return bad;
  return {};
}

}  // namespace base
