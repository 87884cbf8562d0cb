// The propagation check after a successful present: asks DNS servers for the TXT
// records of the challenge name until every one of them serves the value, or the
// check's own time limit runs out.
//
// The check runs in rounds: the first at once, then about every 2 s. Each round finds
// the name's CNAME chain again (at most 8 steps), since a record published meanwhile can
// end it elsewhere, then asks the servers where the chain ends for the TXT records.
// Without configured servers, each name of the chain is asked for its CNAME at the
// authoritative servers of the zone that holds it, without recursion, so that no cache
// stands in between; where they disagree, a CNAME from any of them counts. The zone and
// its servers are found once per check through the system's resolvers (recursion
// desired): the SOA of the name and then of each parent, its NS names (at most 16, more
// fails the check) and their A and AAAA addresses (at most 32 in all, port 53, taken
// round-robin so that every NS name has one). With configured servers there is no
// discovery: the CNAME step and the polls go to those servers, with recursion desired.
// Every query carries EDNS(0) with a 1232-byte UDP buffer, goes over UDP with TCP on
// truncation, and waits at most 2 s.
//
// Trouble that can pass (a timeout, SERVFAIL, REFUSED from some servers, no answer) is
// tried again each round, and is the cause when the wait ends on it; a definite answer
// (no zone, no NS records, an NS name without address, a CNAME loop or too long a
// chain, an unsupported name in an answer, too many NS names, every server refusing)
// ends the check at once.
//
// Everything runs on the calling thread with c-ares; nothing is printed. The outcome
// carries the message for the caller to print and one result per address asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dnscheck {

struct Server {
  std::string name;     // shown in messages and the log (a configured entry as written)
  std::string address;  // IPv4 or IPv6, no brackets
  std::uint16_t port = 53;
};

struct Request {
  std::string fqdn;
  std::string value;
  std::int64_t timeoutSeconds = 0;  // positive
  std::vector<Server> nameservers;  // empty: discover the zone's servers
  // Discovery only: the resolvers to ask instead of the system's, and the port of the
  // zone's servers. Tests point both at loopback; the tool leaves them alone.
  std::vector<Server> resolvers;
  std::uint16_t authoritativePort = 53;
  std::chrono::milliseconds roundInterval{2000};
  std::chrono::milliseconds queryTimeout{2000};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

struct AddressResult {
  std::string name;
  std::string address;
  bool served = false;
};

struct Outcome {
  bool served = false;
  // When not served, the whole message: "record not served: ..." or "propagation
  // check failed: <cause>".
  std::string message;
  // One entry per address asked where the chain ended in the latest round, in discovery
  // order (skipped addresses are not asked).
  std::vector<AddressResult> servers;
};

Outcome checkPropagation(const Request& request);

}  // namespace dnscheck
