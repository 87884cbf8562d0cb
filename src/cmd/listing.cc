#include "cmd/listing.h"

#include <new>
#include <string>

#include "text/quote.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace cmd {
namespace {

// Most names need no escaping: they are then written without a copy (a name may be tens of
// MiB).
bool needsEscaping(std::string_view name) {
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) return true;
  }
  return false;
}

// `name` escaped as escapeControls does, in pieces of about 64 KiB cut between code points.
void writeEscapedInPieces(std::string_view name,
                          const std::function<void(std::string_view)>& write) {
  if (!needsEscaping(name)) {
    write(name);
    return;
  }
  constexpr std::size_t kPiece = std::size_t{64} * 1024;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = start;
    while (end < name.size() && end - start < kPiece) end += text::decodeRune(name, end).width;
    write(text::escapeControls(name.substr(start, end - start)));
    start = end;
  }
}

}  // namespace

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
    // A name from the broker cannot start a second line or carry a terminal's controls.
    try {
      line.assign("- ");
      if (needsEscaping(domain)) {
        line += text::escapeControls(domain);
      } else {
        line.append(domain);
      }
      line.push_back('\n');
    } catch (const std::bad_alloc&) {
      // A name of tens of MiB may not fit twice in what the process may use: the same
      // bytes then go out in several writes instead of one, never an abort halfway.
      line = std::string();
      write("- ");
      writeEscapedInPieces(domain, write);
      write("\n");
      continue;
    }
    write(line);
  }
}

}  // namespace cmd
