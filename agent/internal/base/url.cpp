/*
 * Turns an http or https base into its ws or wss counterpart and extends its path, reporting
 * failure as an Error value.
 */
#include "url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace base {

Result<std::string> webSocketUrl(std::string_view base, std::string_view path) {
  namespace urls = boost::urls;
  auto parsed = urls::parse_uri(boost::core::string_view(base.data(), base.size()));
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) {
    return Error("Adresse ungültig: " + std::string(base));
  }
  urls::url u(*parsed);
  switch (u.scheme_id()) {
    case urls::scheme::https:
      u.set_scheme_id(urls::scheme::wss);
      break;
    case urls::scheme::http:
      u.set_scheme_id(urls::scheme::ws);
      break;
    case urls::scheme::wss:
    case urls::scheme::ws:
      break;
    default:
      return Error("Adresse ungültig: " + std::string(base));
  }
  const auto oldPath = u.encoded_path();
  // A copy, since oldPath views u's own buffer, which set_encoded_path rewrites; "/prefix//" is
  // trimmed to "/prefix" first.
  std::string joined(oldPath.data(), oldPath.size());
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined += path;
  u.set_encoded_path(joined);
  return std::string(u.buffer().data(), u.buffer().size());
}

}  // namespace base
