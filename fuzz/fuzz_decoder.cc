// The answer decoder, for any body fed whole or in pieces of any size:
//   - it decodes to the same answer either way, without crashing, however deep or
//     broken the body is;
//   - it finds a complete answer exactly when the body starts with a well-formed
//     object no deeper than the nesting cap, as a plain grammar check here says
//     (unpaired surrogate escapes and numbers of any size included);
//   - the data kept for the listing lists what the whole data lists, as long as the
//     bound on the names held cannot have been passed, and keeping no data changes
//     nothing else;
//   - with the bound lowered, the listing is either that same list or nothing, and
//     nothing whenever the names it would list pass the bound on their own; status
//     and error stay the same;
//   - status and error are valid UTF-8 of at most the cap plus " [cut]";
//   - where Boost.JSON itself accepts the first value, the prepass changes nothing
//     that the parser computes from it.
#include <boost/json/stream_parser.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/decode.h"
#include "broker/json_prepass.h"
#include "cmd/listing.h"
#include "text/utf8.h"

namespace {

namespace json = boost::json;

bool sameAnswer(const broker::APIResponse& a, const broker::APIResponse& b) {
  return a.Status == b.Status && a.Error == b.Error && a.Data.has_value() == b.Data.has_value() &&
         (!a.Data || *a.Data == *b.Data);
}

// A plain check of JSON syntax: does `s` start (after white space) with a
// well-formed object that nests no deeper than `maxDepth`? Anything may follow it.
bool startsWithObject(std::string_view s, std::size_t maxDepth) {
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  const auto isDigit = [&](std::size_t at) {
    return at < s.size() && s[at] >= '0' && s[at] <= '9';
  };
  const auto literal = [&](std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  const auto string = [&] {
    ++i;  // the opening quote
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i >= s.size()) return false;
      const char e = s[i++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i) {
          if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  };
  const auto number = [&] {
    if (s[i] == '-') ++i;
    if (!isDigit(i)) return false;
    if (s[i++] != '0') {
      while (isDigit(i)) ++i;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!isDigit(i)) return false;
      while (isDigit(i)) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!isDigit(i)) return false;
      while (isDigit(i)) ++i;
    }
    return true;
  };

  skipSpace();
  if (i >= s.size() || s[i] != '{') return false;
  // The open containers: true for an object. After a value inside a container comes
  // a comma or its end; inside an object each value comes after a key and a colon.
  std::vector<bool> open;
  bool expectValue = true;
  for (;;) {
    skipSpace();
    if (i >= s.size()) return false;
    if (expectValue) {
      const char c = s[i];
      if (c == '{' || c == '[') {
        open.push_back(c == '{');
        if (open.size() > maxDepth) return false;
        ++i;
        skipSpace();
        if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
          ++i;
          open.pop_back();
          if (open.empty()) return true;
          expectValue = false;
          continue;
        }
        if (c == '{') {
          if (i >= s.size() || s[i] != '"' || !string()) return false;
          skipSpace();
          if (i >= s.size() || s[i++] != ':') return false;
        }
        continue;
      }
      bool ok = false;
      if (c == '"') {
        ok = string();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        ok = number();
      } else {
        ok = literal("true") || literal("false") || literal("null");
      }
      if (!ok) return false;
      expectValue = false;
      continue;
    }
    const char c = s[i++];
    if (c == ',') {
      if (open.back()) {
        skipSpace();
        if (i >= s.size() || s[i] != '"' || !string()) return false;
        skipSpace();
        if (i >= s.size() || s[i++] != ':') return false;
      }
      expectValue = true;
    } else if (c == (open.back() ? '}' : ']')) {
      open.pop_back();
      if (open.empty()) return true;
    } else {
      return false;
    }
  }
}

// The first JSON value of `s` as Boost.JSON parses it, or nothing when it refuses.
std::optional<json::value> strictFirstValue(std::string_view s) {
  json::parse_options options;
  options.max_depth = broker::kMaxAnswerDepth;
  options.allow_invalid_utf8 = true;
  json::stream_parser parser({}, options);
  json::error_code ec;
  parser.write_some(s.data(), s.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return std::nullopt;
  return parser.release();
}

// Equal, where the parser's NaN for a zero with a huge exponent may have become 0.
bool sameParsedValue(const json::value& strict, const json::value& repaired) {
  if (strict.is_double() && repaired.is_double()) {
    const double a = strict.get_double();
    const double b = repaired.get_double();
    return a == b || (std::isnan(a) && b == 0.0);
  }
  if (strict.kind() != repaired.kind()) return false;
  if (const auto* array = strict.if_array()) {
    const auto& other = repaired.get_array();
    if (array->size() != other.size()) return false;
    for (std::size_t k = 0; k < array->size(); ++k) {
      if (!sameParsedValue((*array)[k], other[k])) return false;
    }
    return true;
  }
  if (const auto* object = strict.if_object()) {
    const auto& other = repaired.get_object();
    if (object->size() != other.size()) return false;
    for (const auto& member : *object) {
      const json::value* match = other.if_contains(member.key());
      if (match == nullptr || !sameParsedValue(member.value(), *match)) return false;
    }
    return true;
  }
  return strict == repaired;
}

bool isValidText(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const text::DecodedRune rune = text::decodeRune(s, pos);
    if (!rune.valid) return false;
    pos += rune.width;
  }
  return s.size() <= broker::kMaxAnswerTextBytes + 6;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size for the split feeding.
  const std::size_t pieceSize = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  broker::AnswerDecoder whole(broker::DataUse::whole);
  if (whole.feed(body)) whole.finish();
  const bool complete = whole.complete();
  broker::APIResponse wholeAnswer = whole.take();

  broker::AnswerDecoder decoder(broker::DataUse::whole);
  bool wantsMore = true;
  for (std::size_t pos = 0; wantsMore && pos < body.size(); pos += pieceSize) {
    wantsMore = decoder.feed(body.substr(pos, pieceSize));
  }
  if (wantsMore) decoder.finish();
  broker::APIResponse split = decoder.take();
  check(sameAnswer(wholeAnswer, split));

  check(complete == startsWithObject(body, broker::kMaxAnswerDepth));
  check(isValidText(wholeAnswer.Status) && isValidText(wholeAnswer.Error));

  const broker::APIResponse listing = broker::decodeAnswer(body, broker::DataUse::listing);
  check(listing.Status == wholeAnswer.Status && listing.Error == wholeAnswer.Error);
  const std::vector<std::string_view> domains = cmd::extractDomains(wholeAnswer.Data);
  // Each name counts at most 3 bytes per byte of its text (an invalid byte becomes
  // U+FFFD) plus 16, and takes at least 3 bytes of the body: below this size the
  // default bound cannot be passed.
  if (body.size() < broker::kMaxListingBytes / 9) {
    check(cmd::extractDomains(listing.Data) == domains);
  }
  const std::size_t lowBound = std::size_t{data[0]} * 4;
  const broker::APIResponse bounded =
      broker::decodeAnswer(body, broker::DataUse::listing, lowBound);
  check(bounded.Status == wholeAnswer.Status && bounded.Error == wholeAnswer.Error);
  const std::vector<std::string_view> boundedDomains = cmd::extractDomains(bounded.Data);
  check(boundedDomains.empty() || boundedDomains == domains);
  std::size_t listed = 0;
  for (const std::string_view name : domains) listed += name.size() + broker::kListingNameOverhead;
  if (listed > lowBound) check(boundedDomains.empty());
  const broker::APIResponse none = broker::decodeAnswer(body, broker::DataUse::none);
  check(none.Status == wholeAnswer.Status && none.Error == wholeAnswer.Error && !none.Data);

  if (std::optional<json::value> strict = strictFirstValue(body)) {
    broker::JSONPrepass prepass;
    std::string repaired;
    prepass.write(body, repaired);
    prepass.finish(repaired);
    std::optional<json::value> parsed = strictFirstValue(repaired);
    check(parsed.has_value() && sameParsedValue(*strict, *parsed));
    broker::destroyIteratively(std::move(*strict));
    broker::destroyIteratively(std::move(*parsed));
  }

  if (wholeAnswer.Data) broker::destroyIteratively(std::move(*wholeAnswer.Data));
  if (split.Data) broker::destroyIteratively(std::move(*split.Data));
  return 0;
}
