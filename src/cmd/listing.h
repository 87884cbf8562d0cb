// The provisioned-domain listing that follows "ok" after a successful provision.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace cmd {

// The domains named in the broker's `data`: only an object is examined; its exactly
// named "domains" member decides whenever it is present, else "provisioned". Of that
// array, the string elements that are not blank, unchanged and in order. Any other
// shape yields an empty list.
std::vector<std::string> extractDomains(const std::optional<boost::json::value>& data);

// The lines printed after "ok": "Provisioned domains:\n" and "- %s\n" per domain, or
// nothing when the list is empty.
std::vector<std::string> listingLines(const std::vector<std::string>& domains);

}  // namespace cmd
