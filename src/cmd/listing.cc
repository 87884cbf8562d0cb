#include "cmd/listing.h"

#include <new>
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
    try {
      line.assign("- ").append(domain).push_back('\n');
    } catch (const std::bad_alloc&) {
      // A name of tens of MiB may not fit twice in what the process may use: the same
      // bytes then go out in three writes instead of one, never an abort halfway.
      line = std::string();
      write("- ");
      write(domain);
      write("\n");
      continue;
    }
    write(line);
  }
}

}  // namespace cmd
