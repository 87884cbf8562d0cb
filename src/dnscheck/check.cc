#include "dnscheck/check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "dnscheck/resolver.h"
#include "dnscheck/verdict.h"
#include "text/quote.h"

namespace dnscheck {
namespace {

using resolver::Clock;
using resolver::Reply;

constexpr std::size_t kMaxCNAMESteps = 8;
constexpr std::size_t kMaxNSNames = 16;
constexpr std::size_t kMaxAddresses = 32;

// Why a step found nothing. A definite answer ends the wait at once; any other trouble
// may pass, and the next round tries again.
struct Trouble {
  std::string cause;
  bool definite = false;
};

template <typename T>
using Found = std::variant<T, Trouble>;

std::string cause(std::string_view what, std::string_view name, int status) {
  return std::string(what) + " query for " + text::quote(name) + ": " + resolver::describe(status);
}

Trouble unsupportedName(std::string_view asked) {
  return Trouble{"unsupported name in the answer for " + text::quote(asked), true};
}

// Where the CNAME chain ends in one round, and the servers to ask there.
struct End {
  std::string name;
  std::vector<Server> servers;
};

// What one reply to the TXT question says about the value.
Target::State judgeReply(const Reply& reply, std::string_view value, bool listed) {
  // A listed entry was named to be asked: one that cannot be is not serving. A
  // discovered address the host cannot send to is left to a CA elsewhere.
  if (reply.sendFailed) return listed ? Target::State::lacking : Target::State::skipped;
  if (resolver::isRefused(reply.status)) return Target::State::refused;
  if (!resolver::isSuccess(reply.status)) return Target::State::lacking;
  return servesValue(resolver::txtRecords(reply.bytes), value) ? Target::State::served
                                                               : Target::State::lacking;
}

// The addresses to ask of each NS name, up to kMaxAddresses in all: the first address of
// every name before the second of any, so that no name goes unasked for lack of room.
// Kept in the order of the names, each name's own addresses in their order.
std::vector<Server> pickAddresses(const std::vector<std::string>& names,
                                  const std::vector<std::vector<std::string>>& found,
                                  std::uint16_t port) {
  std::vector<std::size_t> taken(names.size(), 0);
  std::size_t total = 0;
  for (std::size_t depth = 0; total < kMaxAddresses; ++depth) {
    bool more = false;
    for (std::size_t i = 0; i < names.size() && total < kMaxAddresses; ++i) {
      if (depth >= found[i].size()) continue;
      ++taken[i];
      ++total;
      more = true;
    }
    if (!more) break;
  }
  std::vector<Server> servers;
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = 0; j < taken[i]; ++j)
      servers.push_back(Server{names[i], found[i][j], port});
  }
  return servers;
}

class Check {
 public:
  Check(const Request& request, Clock::time_point until)
      : request_(request),
        until_(until),
        listed_(!request.nameservers.empty()),
        // Discovery asks the resolvers with recursion desired; c-ares moves on to the
        // next resolver when one fails.
        resolver_{request.resolvers, 0, request.queryTimeout, 2} {}

  Outcome run();

 private:
  Found<End> followChain();
  Found<std::optional<std::string>> cnameOf(const std::string& name,
                                            const std::vector<Server>& servers);
  Found<std::string> zoneOf(const std::string& name);
  Found<std::vector<Server>> serversOf(const std::string& zone);
  Verdict poll(const std::string& name);
  std::vector<AddressResult> results() const;
  Outcome failed(const std::string& why) const;

  const Request& request_;
  const Clock::time_point until_;
  const bool listed_;
  const resolver::ChannelSettings resolver_;
  // Discovery's findings, kept for the rest of the check: where zones begin and which
  // servers they have does not change while a record is published.
  std::map<std::string, std::string> zones_;
  std::map<std::string, std::vector<Server>> zoneServers_;
  // The end of the chain the latest poll asked about, and its servers' states.
  std::string end_;
  std::vector<Server> servers_;
  std::vector<Target> targets_;
};

std::string key(std::string_view name) {
  std::string lowered(bareName(name));
  for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return lowered;
}

Found<std::string> Check::zoneOf(const std::string& name) {
  if (const auto at = zones_.find(key(name)); at != zones_.end()) return at->second;
  for (std::string_view n = name; !n.empty(); n = parentName(n)) {
    const std::string asked(n);
    const Reply reply = resolver::ask(resolver_, asked, resolver::kTypeSOA, until_, request_.now);
    if (resolver::isNoData(reply.status)) continue;
    if (!resolver::isSuccess(reply.status)) return Trouble{cause("SOA", asked, reply.status)};
    for (const resolver::Record& r : resolver::answers(reply.bytes)) {
      if (r.type == resolver::kTypeSOA && sameName(r.owner, asked)) {
        zones_[key(name)] = asked;
        return asked;
      }
    }
  }
  return Trouble{"no SOA found for " + text::quote(name), true};
}

Found<std::vector<Server>> Check::serversOf(const std::string& zone) {
  if (const auto at = zoneServers_.find(key(zone)); at != zoneServers_.end()) return at->second;
  const Reply nsReply = resolver::ask(resolver_, zone, resolver::kTypeNS, until_, request_.now);
  if (resolver::isNoData(nsReply.status)) {
    return Trouble{"no NS records for " + text::quote(zone), true};
  }
  if (!resolver::isSuccess(nsReply.status)) return Trouble{cause("NS", zone, nsReply.status)};
  std::vector<std::string> names;
  for (const resolver::Record& r : resolver::answers(nsReply.bytes)) {
    if (r.type != resolver::kTypeNS || !sameName(r.owner, zone)) continue;
    auto target = resolver::targetOf(nsReply.bytes, r);
    if (!target) return unsupportedName(zone);
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& s) { return sameName(s, *target); })) {
      names.push_back(std::move(*target));
    }
  }
  if (names.empty()) return Trouble{"no NS records for " + text::quote(zone), true};
  if (names.size() > kMaxNSNames) {
    return Trouble{text::quote(zone) + " has " + std::to_string(names.size()) +
                       " name servers, more than 16: list the ones to ask in "
                       "DNS_KESTRAN_PROPAGATION_NAMESERVERS",
                   true};
  }

  // Every name's A and AAAA at once: one round trip rather than one per question.
  std::vector<resolver::Question> questions;
  for (const std::string& name : names) {
    questions.push_back({name, resolver::kTypeA});
    questions.push_back({name, resolver::kTypeAAAA});
  }
  const std::vector<Reply> replies = resolver::askAll(resolver_, questions, until_, request_.now);
  std::vector<std::vector<std::string>> found(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Reply& a = replies[i * 2];
    const Reply& aaaa = replies[i * 2 + 1];
    found[i] = resolver::addresses(a.bytes, resolver::kTypeA);
    for (std::string& address : resolver::addresses(aaaa.bytes, resolver::kTypeAAAA)) {
      found[i].push_back(std::move(address));
    }
    if (!found[i].empty()) continue;
    const int status = !resolver::isSuccess(a.status) ? a.status : aaaa.status;
    // Only an answer that there is no address is definite; a timeout may pass.
    const auto settled = [](int s) { return resolver::isSuccess(s) || resolver::isNoData(s); };
    return Trouble{"name server " + text::quote(names[i]) + " has no address (" +
                       resolver::describe(status) + ")",
                   settled(a.status) && settled(aaaa.status)};
  }
  auto servers = pickAddresses(names, found, request_.authoritativePort);
  zoneServers_[key(zone)] = servers;
  return servers;
}

// The target of `name`'s CNAME as `servers` answer it, nullopt when it has none. A CNAME
// from any server counts: where they disagree, the change is not everywhere yet.
Found<std::optional<std::string>> Check::cnameOf(const std::string& name,
                                                 const std::vector<Server>& servers) {
  std::vector<std::optional<Reply>> replies(servers.size());
  resolver::askEach(
      servers, std::vector<bool>(servers.size(), true), resolver::oneServerFlags(listed_),
      request_.queryTimeout, name, resolver::kTypeCNAME, until_, request_.now,
      [&replies](std::size_t i, const Reply& reply) { replies[i] = reply; }, [] { return false; });
  std::optional<std::string> target;
  bool settled = false;  // a server answered that there is no CNAME
  std::size_t asked = 0, refused = 0, unsent = 0;
  std::optional<int> trouble;
  for (const std::optional<Reply>& got : replies) {
    const Reply reply = got.value_or(resolver::timedOut());
    // A discovered address the host cannot send to is left out, as in the poll.
    if (reply.sendFailed && !listed_) continue;
    ++asked;
    if (reply.sendFailed) {
      ++unsent;
      if (!trouble) trouble = reply.status;
      continue;
    }
    if (resolver::isNoData(reply.status)) {
      settled = true;
    } else if (resolver::isRefused(reply.status)) {
      ++refused;
    } else if (!resolver::isSuccess(reply.status)) {
      if (!trouble) trouble = reply.status;
    } else {
      bool here = false;
      for (const resolver::Record& r : resolver::answers(reply.bytes)) {
        if (r.type != resolver::kTypeCNAME || !sameName(r.owner, name)) continue;
        auto to = resolver::targetOf(reply.bytes, r);
        if (!to) return unsupportedName(name);
        if (!target) target = std::move(to);
        here = true;
        break;
      }
      if (!here) settled = true;
    }
  }
  if (target) return target;
  if (settled) return std::optional<std::string>{};
  if (asked == 0) return Trouble{"no name server address can be reached", true};
  // No listed entry could be sent to: nothing is known of a CNAME, and the poll of the
  // name as it stands names the entries as not serving.
  if (listed_ && unsent == asked) return std::optional<std::string>{};
  if (refused == asked) {
    return Trouble{"every name server refused the query for " + text::quote(name), true};
  }
  return Trouble{cause("CNAME", name, trouble.value_or(resolver::timedOut().status))};
}

Found<End> Check::followChain() {
  std::vector<std::string> seen{std::string(bareName(request_.fqdn))};
  while (true) {
    const std::string name = seen.back();
    std::vector<Server> servers = request_.nameservers;
    if (!listed_) {
      auto zone = zoneOf(name);
      if (auto* t = std::get_if<Trouble>(&zone)) return *t;
      auto found = serversOf(std::get<std::string>(zone));
      if (auto* t = std::get_if<Trouble>(&found)) return *t;
      servers = std::move(std::get<std::vector<Server>>(found));
    }
    auto step = cnameOf(name, servers);
    if (auto* t = std::get_if<Trouble>(&step)) return *t;
    const std::optional<std::string>& target = std::get<std::optional<std::string>>(step);
    if (!target) return End{name, std::move(servers)};
    for (const std::string& earlier : seen) {
      if (sameName(earlier, *target)) {
        return Trouble{"CNAME loop at " + text::quote(*target), true};
      }
    }
    if (seen.size() > kMaxCNAMESteps) {
      return Trouble{"more than 8 CNAME steps from " + text::quote(seen.front()), true};
    }
    seen.push_back(*target);
  }
}

// One round of TXT questions to every address of the end that has not served yet.
Verdict Check::poll(const std::string& name) {
  std::vector<bool> asked(targets_.size());
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    Target& target = targets_[i];
    asked[i] = target.state != Target::State::served && target.state != Target::State::skipped;
    if (asked[i]) target.state = Target::State::pending;
  }
  resolver::askEach(
      servers_, asked, resolver::oneServerFlags(listed_), request_.queryTimeout, name,
      resolver::kTypeTXT, until_, request_.now,
      [this](std::size_t i, const Reply& reply) {
        targets_[i].state = judgeReply(reply, request_.value, listed_);
      },
      [this] { return judge(targets_) == Verdict::served; });
  return judge(targets_);
}

std::vector<AddressResult> Check::results() const {
  std::vector<AddressResult> list;
  for (const Target& t : targets_) {
    if (t.state == Target::State::skipped) continue;
    list.push_back(AddressResult{t.name, t.address, t.state == Target::State::served});
  }
  return list;
}

Outcome Check::failed(const std::string& why) const {
  Outcome outcome;
  outcome.message = "propagation check failed: " + why;
  outcome.servers = results();
  return outcome;
}

// Rounds until the rule holds, a definite answer ends the wait, or `until` comes. Each
// round finds the chain again, since a record published meanwhile can end it elsewhere
// (a name that now exists is no longer covered by a wildcard CNAME).
Outcome Check::run() {
  std::optional<std::string> trouble;  // the cause that ended the latest round early
  bool polled = false;
  while (true) {
    const Clock::time_point roundStart = request_.now();
    auto chain = followChain();
    if (auto* t = std::get_if<Trouble>(&chain)) {
      if (t->definite) return failed(t->cause);
      // Cut short by the end of the wait: the round before stands.
      if (request_.now() >= until_ && (polled || trouble)) break;
      trouble = t->cause;
    } else {
      End& end = std::get<End>(chain);
      if (!polled || !sameName(end.name, end_)) {
        // Another end: what its servers served before counts no more.
        end_ = std::move(end.name);
        servers_ = std::move(end.servers);
        targets_.clear();
        for (const Server& s : servers_) {
          targets_.push_back(Target{s.name, s.address, Target::State::pending});
        }
      }
      trouble.reset();
      polled = true;
      const Verdict verdict = poll(end_);
      if (verdict == Verdict::served) {
        Outcome outcome;
        outcome.served = true;
        outcome.servers = results();
        return outcome;
      }
      if (verdict == Verdict::noneReachable) return failed("no name server address can be reached");
      if (verdict == Verdict::allRefused) {
        return failed("every name server refused the query for " + text::quote(end_));
      }
    }
    const Clock::time_point next = std::min(roundStart + request_.roundInterval, until_);
    resolver::waitUntil(next, request_.now);
    if (request_.now() >= until_) break;
  }
  if (trouble) return failed(*trouble);
  Outcome outcome;
  outcome.message = notServedMessage(targets_, request_.timeoutSeconds);
  outcome.servers = results();
  return outcome;
}

}  // namespace

Outcome checkPropagation(const Request& request) {
  const Clock::time_point start = request.now();
  // Beyond ten years the limit makes no difference, and the sum stays in range.
  const std::int64_t seconds = std::clamp<std::int64_t>(request.timeoutSeconds, 0, 315'360'000);
  const Clock::time_point until = start + std::chrono::seconds(seconds);

  Outcome setUpFailed;
  const resolver::Library library;
  if (!library.ok()) {
    setUpFailed.message = "propagation check failed: DNS set-up failed";
    return setUpFailed;
  }
  // Checked before any question: a server list c-ares does not take, and a name that
  // cannot be asked at all, fail at once.
  const bool discovery = request.nameservers.empty();
  const std::string error = resolver::channelError(
      {discovery ? request.resolvers : request.nameservers, 0, request.queryTimeout, 1});
  if (!error.empty()) {
    setUpFailed.message = "propagation check failed: " + error;
    return setUpFailed;
  }
  if (!resolver::askable(request.fqdn)) {
    setUpFailed.message = "propagation check failed: " +
                          cause("CNAME", bareName(request.fqdn), resolver::badNameStatus());
    return setUpFailed;
  }
  return Check(request, until).run();
}

}  // namespace dnscheck
