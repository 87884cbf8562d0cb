// The provisioned-domain listing that follows "ok" after a successful provision.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace cmd {

// The domains named in the broker's `data`: only an object is examined; its exactly
// named "domains" member decides whenever it is present, else "provisioned". Of that
// array, the string elements that are not blank, unchanged and in order. Any other
// shape yields an empty list. The texts are views into `data`, which must outlive
// them: a long listing is never copied.
std::vector<std::string_view> extractDomains(const std::optional<boost::json::value>& data);

// Writes the lines printed after "ok" through `write`, one call per line:
// "Provisioned domains:\n" and "- %s\n" per domain, or nothing when the list is empty.
// Each name is written as text::escapeControls gives it: as it came, unless it holds a
// control, a bidi override or isolate, or invalid UTF-8. A line that cannot be allocated
// goes out in several calls, with the same bytes.
void writeListing(const std::vector<std::string_view>& domains,
                  const std::function<void(std::string_view)>& write);

}  // namespace cmd
