// The propagation check after a successful present: asks DNS servers for the TXT
// records of the challenge name until every one of them serves the value, or the
// check's own time limit runs out.
//
// Without configured servers the zone's authoritative servers are found through the
// system's resolvers (recursion desired): the name's CNAME chain (at most 8 steps),
// the zone by asking for the SOA of the name and then of each parent, its NS names
// (at most 10) and their A and AAAA addresses (at most 20 in all, port 53). Each
// address is then asked without recursion, over UDP with TCP on truncation, once at
// once and then about every 2 s, each query waiting at most 2 s. With configured
// servers there is no discovery: the CNAME step and the polls go to those servers,
// with recursion desired.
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
  // One entry per address asked, in discovery order (skipped addresses are not asked).
  std::vector<AddressResult> servers;
};

Outcome checkPropagation(const Request& request);

}  // namespace dnscheck
