#include "cmd/listing.h"

#include "text/unicode.h"

namespace cmd {

std::vector<std::string> extractDomains(const std::optional<boost::json::value>& data) {
  std::vector<std::string> domains;
  if (!data || !data->is_object()) return domains;
  const boost::json::object& object = data->get_object();
  const boost::json::value* source = object.if_contains("domains");
  if (source == nullptr) source = object.if_contains("provisioned");
  if (source == nullptr || !source->is_array()) return domains;

  const boost::json::array& elements = source->get_array();
  domains.reserve(elements.size());
  for (const boost::json::value& element : elements) {
    if (!element.is_string()) continue;
    const std::string_view name = element.get_string();
    if (text::trimSpace(name).empty()) continue;
    domains.emplace_back(name);
  }
  return domains;
}

std::vector<std::string> listingLines(const std::vector<std::string>& domains) {
  std::vector<std::string> lines;
  if (domains.empty()) return lines;
  lines.reserve(domains.size() + 1);
  lines.emplace_back("Provisioned domains:\n");
  for (const std::string& domain : domains) lines.push_back("- " + domain + "\n");
  return lines;
}

}  // namespace cmd
