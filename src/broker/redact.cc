#include "broker/broker.h"

namespace broker {

std::string redactURL(std::string_view url) {
  // The authority follows "scheme://", or "//" at the start of a reference (a
  // Location header may name another host that way).
  std::size_t authorityBegin = 2;
  if (!url.starts_with("//")) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::string(url);
    authorityBegin = schemeEnd + 3;
  }
  const std::size_t authorityEnd = url.find_first_of("/?#", authorityBegin);
  const std::string_view authority =
      url.substr(authorityBegin,
                 authorityEnd == std::string_view::npos ? url.npos : authorityEnd - authorityBegin);
  // The user information ends at the last "@" of the authority; its password starts
  // after the first ":" in it.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authorityBegin + colon + 1));
  out += "***";
  out += url.substr(authorityBegin + at);
  return out;
}

}  // namespace broker
