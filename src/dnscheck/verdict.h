// The decisions of the propagation check, apart from any network: which servers
// serve the value, whether the record counts as served everywhere, and the message
// when it does not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dnscheck {

// One address asked, under the name of its server (an NS name, or a configured
// entry as written).
struct Target {
  enum class State {
    pending,  // not answered yet
    served,   // a TXT record equals the value; stays so for the rest of the check
    lacking,  // answered, timed out or failed without the value
    refused,  // answered REFUSED in the latest round
    skipped,  // the send failed at once (no route): left out of every rule
  };
  std::string name;
  std::string address;
  State state = State::pending;
};

enum class Verdict {
  served,        // every server has at least one address that serves the value
  waiting,       // not yet
  allRefused,    // every address asked refused the query
  noneReachable  // every address was skipped
};

// Applies the rule by server name: a name counts once one of its addresses serves the
// value; a name whose addresses were all skipped is left out; `waiting` also while any
// address is still pending, unless the rule already holds.
Verdict judge(const std::vector<Target>& targets);

// "record not served: ns1.example.net (192.0.2.1) and 2 more, after 30 s": the first
// server name that does not serve the value, with its first address asked, and the
// number of further such names ("and N more" left out for none).
std::string notServedMessage(const std::vector<Target>& targets, std::int64_t timeoutSeconds);

// True when one of the TXT records, its character-strings joined, equals `value`.
bool servesValue(const std::vector<std::string>& joinedRecords, std::string_view value);

// DNS names compared without their final dot and without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b);
// The name without its final dot, if any. Names are in text form: a dot escaped as
// "\." or "\046" belongs to its label and ends nothing.
std::string_view bareName(std::string_view name);
// The name one label up ("b.example" for "a.b.example"); empty from a single label.
std::string_view parentName(std::string_view name);

}  // namespace dnscheck
