#include "cmd/listing.h"

#include <string>

#include "text/unicode.h"

namespace cmd {

std::vector<std::string_view> extractDomains(const std::optional<boost::json::value>& data) {
  std::vector<std::string_view> domains;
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
    domains.push_back(name);
  }
  return domains;
}

void writeListing(const std::vector<std::string_view>& domains,
                  const std::function<void(std::string_view)>& write) {
  if (domains.empty()) return;
  write("Provisioned domains:\n");
  std::string line;
  for (const std::string_view domain : domains) {
    line.assign("- ").append(domain).push_back('\n');
    write(line);
  }
}

}  // namespace cmd
