// The records the broker exchange speaks in: the request body of present and
// cleanup, the broker's answer as the tool keeps it, and how much of its "data" a
// run keeps.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace broker {

// The body of present and cleanup: {"fqdn":...,"value":...}.
struct ACMERequest {
  std::string FQDN;
  std::string Value;
};

// The broker's answer. Status and Error hold at most kMaxAnswerTextBytes of the
// broker's text, then " [cut]" (see decode.h). Data holds the "data" value as far as
// the caller reads it (DataUse); nullopt when absent or null.
struct APIResponse {
  std::string Status;
  std::string Error;
  std::optional<boost::json::value> Data;
};

// How much of the answer's "data" the caller reads, and so how much of it is kept in
// memory while the answer is read.
enum class DataUse {
  // Nothing: Data stays empty.
  none,
  // Exactly what the provisioned-domain listing reads. An object keeps only its
  // "domains" member and, while no "domains" member has come, its "provisioned"
  // member (the last of each): an array as its string elements that are not blank,
  // any other value as an empty value of its kind (null stays null). Any other value
  // of "data" is kept as an empty value of its kind. The names held are bounded:
  // when they would pass kMaxListingBytes (decode.h), Data is left without a value.
  listing,
  // The whole value.
  whole,
};

}  // namespace broker
