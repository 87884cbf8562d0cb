#include "dnscheck/check.h"

#include <ares.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "dnscheck/cares.h"
#include "dnscheck/verdict.h"
#include "platform/platform.h"
#include "text/quote.h"

namespace dnscheck {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Record types and the one class asked for.
constexpr int kClassIN = 1;
constexpr int kTypeA = 1;
constexpr int kTypeNS = 2;
constexpr int kTypeCNAME = 5;
constexpr int kTypeSOA = 6;
constexpr int kTypeTXT = 16;
constexpr int kTypeAAAA = 28;

constexpr std::size_t kMaxCNAMESteps = 8;
constexpr std::size_t kMaxNSNames = 10;
constexpr std::size_t kMaxAddresses = 20;

// c-ares's process-wide set-up (Winsock on Windows) for the length of one check.
class Library {
 public:
  Library() : ok_(ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS) {}
  ~Library() {
    if (ok_) ares_library_cleanup();
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

struct Reply {
  int status = ARES_ETIMEOUT;
  std::vector<unsigned char> bytes;
  // The query ended inside the send itself: the socket could not even be opened
  // towards the address (no route, an address family the host lacks).
  bool sendFailed = false;
};

// Whether `name` (a final dot allowed) is one the check asks for: labels of letters,
// digits, '-', '_', '*' and '/', at most 63 characters each and 253 in all. c-ares 1.34
// sends nothing else, while 1.18 also sent other characters and read backslash escapes
// its own way; a name outside the rule fails the same on both.
bool askable(std::string_view name) {
  name = bareName(name);
  if (name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 && !name.empty()) return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*' || c == '/';
    if (!allowed || ++label > 63) return false;
  }
  return true;
}

class Channel;

struct PendingQuery {
  Channel* channel;
  std::function<void(const Reply&)> done;
};

// A socket of a channel and what c-ares waits for on it.
struct SocketInterest {
  ares_socket_t socket;
  bool read;
  bool write;
};

// One c-ares channel with the queries sent through it.
class Channel {
 public:
  Channel() = default;
  // Ends every query still open; their callbacks see ARES_EDESTRUCTION and are dropped.
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Fills in the options that tell this object about the channel's sockets; `adopt`
  // then takes the channel made with them.
  void watchSockets(ares_options& options, int& mask) {
    mask |= ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &Channel::onSocketState;
    options.sock_state_cb_data = this;
  }
  void adopt(ares_channel channel) { channel_ = channel; }
  // Every query fails at once, as a send to an address the host cannot reach does.
  void markUnreachable() { unreachable_ = true; }

  ares_channel get() const { return channel_; }
  const std::vector<SocketInterest>& sockets() const { return sockets_; }

  // Sends one IN query; `done` gets its reply once, unless the channel is cancelled
  // or destroyed first.
  void query(const std::string& name, int type, std::function<void(const Reply&)> done) {
    auto* pending = new PendingQuery{this, std::move(done)};
    sending_ = true;
    if (!askable(name)) {
      onReply(pending, ARES_EBADNAME, nullptr, 0);
    } else if (unreachable_) {
      onReply(pending, ARES_ECONNREFUSED, nullptr, 0);
    } else {
      cares::query(channel_, name.c_str(), type, &Channel::onReply, pending);
    }
    sending_ = false;
  }

 private:
  static void onReply(void* arg, int status, const unsigned char* abuf, int alen) {
    const std::unique_ptr<PendingQuery> pending(static_cast<PendingQuery*>(arg));
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    Reply reply;
    reply.status = status;
    if (abuf != nullptr && alen > 0) reply.bytes.assign(abuf, abuf + alen);
    reply.sendFailed = pending->channel->sending_;
    pending->done(reply);
  }

  static void onSocketState(void* data, ares_socket_t socket, int readable, int writable) {
    auto& sockets = static_cast<Channel*>(data)->sockets_;
    const auto at = std::find_if(sockets.begin(), sockets.end(),
                                 [socket](const SocketInterest& s) { return s.socket == socket; });
    if (readable == 0 && writable == 0) {
      if (at != sockets.end()) sockets.erase(at);
    } else if (at != sockets.end()) {
      at->read = readable != 0;
      at->write = writable != 0;
    } else {
      sockets.push_back(SocketInterest{socket, readable != 0, writable != 0});
    }
  }

  ares_channel channel_ = nullptr;
  bool sending_ = false;
  bool unreachable_ = false;
  std::vector<SocketInterest> sockets_;
};

// How the channels of one kind of question ask: `servers` (empty: the system's
// resolvers) with `flags`, each query waiting `timeout` per try.
struct ChannelSettings {
  std::vector<Server> servers;
  int flags = 0;
  milliseconds timeout{0};
  int tries = 1;
};

// A new channel for `settings`. Each question gets a channel of its own: c-ares 1.32 and
// later learn from a channel's earlier replies, shortening its wait below `timeout`
// and sending later queries to the server that failed least, where 1.18 waited the
// whole time and began with the first server every time.
std::unique_ptr<Channel> makeChannel(const ChannelSettings& settings, std::string& error) {
  ares_options options{};
  // No ARES_FLAG_EDNS: queries carry no OPT record, as with 1.18, where 1.34 adds one
  // unless the flags are given. No ARES_FLAG_DNS0x20 either: names go out as written.
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NOROTATE;
  options.flags = settings.flags;
  options.timeout = static_cast<int>(settings.timeout.count());
  options.tries = settings.tries;
  cares::pinBehaviour(options, mask);
  auto channel = std::make_unique<Channel>();
  channel->watchSockets(options, mask);
  in_addr placeholder{};
  if (!settings.servers.empty()) {
    // Naming a server here keeps c-ares from reading the system's; the real list,
    // with ports and IPv6, follows.
    mask |= ARES_OPT_SERVERS;
    options.servers = &placeholder;
    options.nservers = 1;
  }
  ares_channel raw = nullptr;
  const int status = ares_init_options(&raw, &options, mask);
  if (status != ARES_SUCCESS) {
    error = std::string("DNS set-up: ") + ares_strerror(status);
    return nullptr;
  }
  channel->adopt(raw);
  if (settings.servers.empty()) return channel;
  std::string list;
  for (const Server& server : settings.servers) {
    const char* address = server.address.c_str();
    unsigned char parsed[16] = {};
    std::string entry;
    if (ares_inet_pton(AF_INET, address, parsed) == 1) {
      entry = server.address;
    } else if (ares_inet_pton(AF_INET6, address, parsed) == 1) {
      // A link-local address without an interface (an address here has none) cannot be
      // sent to: c-ares 1.18 failed the send, 1.34 leaves it out of the list. Left out
      // here for both.
      if (parsed[0] == 0xfe && (parsed[1] & 0xc0) == 0x80) continue;
      entry = "[" + server.address + "]";
    } else {
      error = "not an address: " + text::quote(server.address);
      return nullptr;
    }
    if (!list.empty()) list += ',';
    list += entry + ":" + std::to_string(server.port);
  }
  if (list.empty()) {
    channel->markUnreachable();
    return channel;
  }
  const int set = ares_set_servers_ports_csv(raw, list.c_str());
  if (set != ARES_SUCCESS) {
    error = std::string("DNS set-up: ") + ares_strerror(set);
    return nullptr;
  }
  return channel;
}

// Runs the channels' I/O until `finished` holds or `until` has come.
void drive(const std::vector<Channel*>& channels, const std::function<bool()>& finished,
           Clock::time_point until, const std::function<Clock::time_point()>& now) {
  while (!finished()) {
    const Clock::time_point t = now();
    if (t >= until) return;
    milliseconds wait = std::chrono::ceil<milliseconds>(until - t);
    std::vector<platform::SocketWait> waits;
    std::vector<Channel*> owners;
    for (Channel* channel : channels) {
      for (const SocketInterest& socket : channel->sockets()) {
        platform::SocketWait w;
        w.handle = static_cast<std::intptr_t>(socket.socket);
        w.wantRead = socket.read;
        w.wantWrite = socket.write;
        waits.push_back(w);
        owners.push_back(channel);
      }
      timeval most{};
      most.tv_sec = static_cast<decltype(most.tv_sec)>(wait.count() / 1000);
      most.tv_usec = static_cast<decltype(most.tv_usec)>((wait.count() % 1000) * 1000);
      timeval next{};
      if (const timeval* due = ares_timeout(channel->get(), &most, &next)) {
        wait = std::min(wait, milliseconds(std::int64_t{due->tv_sec} * 1000 +
                                           (std::int64_t{due->tv_usec} + 999) / 1000));
      }
    }
    platform::waitForSockets(waits, wait);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (!waits[i].readable && !waits[i].writable) continue;
      const auto socket = static_cast<ares_socket_t>(waits[i].handle);
      ares_process_fd(owners[i]->get(), waits[i].readable ? socket : ARES_SOCKET_BAD,
                      waits[i].writable ? socket : ARES_SOCKET_BAD);
    }
    // Expired queries: retried or ended with ARES_ETIMEOUT.
    for (Channel* channel : channels)
      ares_process_fd(channel->get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
}

// One question asked on a channel of its own and waited for; a reply with ARES_ETIMEOUT
// when `until` comes.
Reply ask(const ChannelSettings& settings, const std::string& name, int type,
          Clock::time_point until, const std::function<Clock::time_point()>& now) {
  std::string error;
  const std::unique_ptr<Channel> channel = makeChannel(settings, error);
  Reply got;
  // The same settings made a channel before the first question: only a lack of memory
  // or sockets ends up here.
  if (!channel) {
    got.status = ARES_ENOMEM;
    return got;
  }
  bool done = false;
  channel->query(name, type, [&](const Reply& r) {
    got = r;
    done = true;
  });
  drive(
      {channel.get()}, [&done] { return done; }, until, now);
  return done ? got : Reply{};
}

// One resource record of a reply's answer section.
struct Record {
  std::string owner;
  int type = 0;
  int dnsClass = 0;
  std::size_t rdata = 0;  // offset into the reply
  std::size_t rdlength = 0;
};

std::uint16_t read16(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// A (possibly compressed) name at `at`; its encoded length goes to `length`.
std::optional<std::string> nameAt(const std::vector<unsigned char>& reply, std::size_t at,
                                  long& length) {
  char* name = nullptr;
  if (at >= reply.size() ||
      ares_expand_name(reply.data() + at, reply.data(), static_cast<int>(reply.size()), &name,
                       &length) != ARES_SUCCESS) {
    return std::nullopt;
  }
  std::string out(name);
  ares_free_string(name);
  return out;
}

// The answer section; a malformed reply yields the records read before the fault, and
// `whole` (if given) tells whether the section was read to its end.
std::vector<Record> answers(const std::vector<unsigned char>& reply, bool* whole = nullptr) {
  std::vector<Record> records;
  if (whole != nullptr) *whole = false;
  if (reply.size() < 12) return records;
  const std::size_t questions = read16(reply, 4);
  const std::size_t count = read16(reply, 6);
  std::size_t at = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    long length = 0;
    if (!nameAt(reply, at, length)) return records;
    at += static_cast<std::size_t>(length) + 4;
  }
  for (std::size_t i = 0; i < count; ++i) {
    long length = 0;
    auto owner = nameAt(reply, at, length);
    if (!owner) return records;
    at += static_cast<std::size_t>(length);
    if (at + 10 > reply.size()) return records;
    Record r;
    r.owner = std::move(*owner);
    r.type = read16(reply, at);
    r.dnsClass = read16(reply, at + 2);
    r.rdlength = read16(reply, at + 8);
    r.rdata = at + 10;
    if (r.rdata + r.rdlength > reply.size()) return records;
    at = r.rdata + r.rdlength;
    records.push_back(std::move(r));
  }
  if (whole != nullptr) *whole = true;
  return records;
}

// The name in a CNAME or NS record's data.
std::optional<std::string> targetOf(const std::vector<unsigned char>& reply, const Record& r) {
  long length = 0;
  return nameAt(reply, r.rdata, length);
}

// The TXT records of a reply, each one's character-strings joined. Read here for every
// c-ares version (its TXT parser is deprecated from 1.22), with what its parser did:
// the IN TXT records of the answer section whatever their owner, and none at all from a
// reply that is malformed there.
std::vector<std::string> txtRecords(const std::vector<unsigned char>& reply) {
  std::vector<std::string> records;
  bool whole = false;
  const std::vector<Record> all = answers(reply, &whole);
  if (!whole) return {};
  for (const Record& r : all) {
    if (r.type != kTypeTXT || r.dnsClass != kClassIN || r.rdlength == 0) continue;
    std::string joined;
    for (std::size_t at = r.rdata; at < r.rdata + r.rdlength;) {
      const std::size_t length = reply[at];
      if (at + 1 + length > r.rdata + r.rdlength) return {};
      joined.append(reinterpret_cast<const char*>(reply.data()) + at + 1, length);
      at += 1 + length;
    }
    records.push_back(std::move(joined));
  }
  return records;
}

std::string cause(std::string_view what, std::string_view name, int status) {
  return std::string(what) + " query for " + text::quote(name) + ": " + ares_strerror(status);
}

bool noSuchData(int status) { return status == ARES_ENOTFOUND || status == ARES_ENODATA; }

// The name at the end of `fqdn`'s CNAME chain, or the cause of failure.
base::Result<std::string> followCNAMEs(const ChannelSettings& resolver, const std::string& fqdn,
                                       Clock::time_point until,
                                       const std::function<Clock::time_point()>& now) {
  std::vector<std::string> seen{std::string(bareName(fqdn))};
  while (true) {
    const std::string& name = seen.back();
    const Reply reply = ask(resolver, name, kTypeCNAME, until, now);
    if (noSuchData(reply.status)) return name;
    if (reply.status != ARES_SUCCESS) return base::Error(cause("CNAME", name, reply.status));
    std::optional<std::string> target;
    for (const Record& r : answers(reply.bytes)) {
      if (r.type == kTypeCNAME && sameName(r.owner, name)) target = targetOf(reply.bytes, r);
      if (target) break;
    }
    if (!target) return name;
    for (const std::string& earlier : seen) {
      if (sameName(earlier, *target)) {
        return base::Error("CNAME loop at " + text::quote(bareName(*target)));
      }
    }
    if (seen.size() > kMaxCNAMESteps) {
      return base::Error("more than 8 CNAME steps from " + text::quote(seen.front()));
    }
    seen.emplace_back(bareName(*target));
  }
}

// The zone's servers and their addresses, in discovery order, or the cause of failure.
base::Result<std::vector<Target>> discoverServers(const ChannelSettings& resolver,
                                                  const std::string& name, std::uint16_t port,
                                                  Clock::time_point until,
                                                  const std::function<Clock::time_point()>& now,
                                                  std::vector<Server>& servers) {
  std::string zone;
  for (std::string_view n = name; !n.empty() && zone.empty(); n = parentName(n)) {
    const std::string asked(n);
    const Reply reply = ask(resolver, asked, kTypeSOA, until, now);
    if (noSuchData(reply.status)) continue;
    if (reply.status != ARES_SUCCESS) return base::Error(cause("SOA", asked, reply.status));
    for (const Record& r : answers(reply.bytes)) {
      if (r.type == kTypeSOA && sameName(r.owner, asked)) zone = asked;
    }
  }
  if (zone.empty()) return base::Error("no SOA found for " + text::quote(name));

  const Reply nsReply = ask(resolver, zone, kTypeNS, until, now);
  if (nsReply.status != ARES_SUCCESS) return base::Error(cause("NS", zone, nsReply.status));
  std::vector<std::string> names;
  for (const Record& r : answers(nsReply.bytes)) {
    if (r.type != kTypeNS || !sameName(r.owner, zone) || names.size() == kMaxNSNames) continue;
    auto target = targetOf(nsReply.bytes, r);
    if (target && std::none_of(names.begin(), names.end(),
                               [&](const std::string& s) { return sameName(s, *target); })) {
      names.emplace_back(bareName(*target));
    }
  }
  if (names.empty()) return base::Error("no NS records for " + text::quote(zone));

  // Every name's A and AAAA at once: one round trip rather than twenty.
  std::vector<std::vector<std::string>> found(names.size() * 2);
  std::vector<int> statuses(names.size() * 2, ARES_ETIMEOUT);
  std::size_t open = 0;
  std::string error;
  const std::unique_ptr<Channel> channel = makeChannel(resolver, error);
  if (!channel) return base::Error(error);
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (const int type : {kTypeA, kTypeAAAA}) {
      const std::size_t slot = i * 2 + (type == kTypeA ? 0 : 1);
      ++open;
      channel->query(names[i], type, [&, slot, type](const Reply& reply) {
        --open;
        statuses[slot] = reply.status;
        for (const Record& r : answers(reply.bytes)) {
          const std::size_t size = type == kTypeA ? 4 : 16;
          if (r.type != type || r.rdlength != size) continue;
          char text[64] = {};
          if (ares_inet_ntop(type == kTypeA ? AF_INET : AF_INET6, reply.bytes.data() + r.rdata,
                             text, sizeof text) != nullptr) {
            found[slot].emplace_back(text);
          }
        }
      });
    }
  }
  drive(
      {channel.get()}, [&open] { return open == 0; }, until, now);
  if (open != 0) ares_cancel(channel->get());

  std::vector<Target> targets;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (found[i * 2].empty() && found[i * 2 + 1].empty()) {
      const int status = statuses[i * 2] != ARES_SUCCESS ? statuses[i * 2] : statuses[i * 2 + 1];
      return base::Error("name server " + text::quote(names[i]) + " has no address (" +
                         ares_strerror(status) + ")");
    }
    for (const auto& list : {found[i * 2], found[i * 2 + 1]}) {
      for (const std::string& address : list) {
        if (targets.size() == kMaxAddresses) break;
        targets.push_back(Target{names[i], address, Target::State::pending});
        servers.push_back(Server{names[i], address, port});
      }
    }
  }
  return targets;
}

}  // namespace

namespace {

// What one reply says about the value.
Target::State judgeReply(const Reply& reply, std::string_view value) {
  if (reply.sendFailed) return Target::State::skipped;
  if (reply.status == ARES_EREFUSED) return Target::State::refused;
  if (reply.status != ARES_SUCCESS) return Target::State::lacking;
  return servesValue(txtRecords(reply.bytes), value) ? Target::State::served
                                                     : Target::State::lacking;
}

Outcome failed(const std::string& cause) {
  Outcome outcome;
  outcome.message = "propagation check failed: " + cause;
  return outcome;
}

// Asks every target in rounds until the rule holds, every address refuses or is out
// of reach, or `until` comes.
Outcome poll(std::vector<Target>& targets, const std::vector<Server>& servers,
             const std::string& name, const Request& request, bool recursion,
             Clock::time_point until) {
  // A server's REFUSED or SERVFAIL is its answer, not a reason to ask another.
  const int flags = ARES_FLAG_NOCHECKRESP | (recursion ? 0 : ARES_FLAG_NORECURSE);

  const auto results = [&targets] {
    std::vector<AddressResult> list;
    for (const Target& t : targets) {
      if (t.state == Target::State::skipped) continue;
      list.push_back(AddressResult{t.name, t.address, t.state == Target::State::served});
    }
    return list;
  };
  Outcome outcome;
  while (true) {
    const Clock::time_point roundStart = request.now();
    // Each address on a channel of its own, so that it is asked whatever c-ares thinks
    // of the others; new ones each round, see makeChannel.
    std::vector<std::unique_ptr<Channel>> owned;
    std::vector<Channel*> channels;
    for (const Server& server : servers) {
      std::string error;
      owned.push_back(makeChannel({{server}, flags, request.queryTimeout, 1}, error));
      if (!owned.back()) return failed(error);
      channels.push_back(owned.back().get());
    }
    std::size_t open = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      Target& target = targets[i];
      if (target.state == Target::State::served || target.state == Target::State::skipped) {
        continue;
      }
      target.state = Target::State::pending;
      ++open;
      channels[i]->query(name, kTypeTXT, [&open, &target, &request](const Reply& reply) {
        --open;
        target.state = judgeReply(reply, request.value);
      });
    }
    drive(
        channels, [&] { return open == 0 || judge(targets) == Verdict::served; }, until,
        request.now);
    const Verdict verdict = judge(targets);
    if (verdict == Verdict::served) {
      outcome.served = true;
      outcome.servers = results();
      return outcome;
    }
    if (verdict == Verdict::noneReachable) {
      return failed("no name server address can be reached");
    }
    if (verdict == Verdict::allRefused) {
      outcome = failed("every name server refused the query for " + text::quote(name));
      outcome.servers = results();
      return outcome;
    }
    const Clock::time_point next = std::min(roundStart + request.roundInterval, until);
    drive(
        {}, [] { return false; }, next, request.now);
    if (request.now() >= until) break;
  }
  outcome.message = notServedMessage(targets, request.timeoutSeconds);
  outcome.servers = results();
  return outcome;
}

}  // namespace

Outcome checkPropagation(const Request& request) {
  const Clock::time_point start = request.now();
  // Beyond ten years the limit makes no difference, and the sum stays in range.
  const std::int64_t seconds = std::clamp<std::int64_t>(request.timeoutSeconds, 0, 315'360'000);
  const Clock::time_point until = start + std::chrono::seconds(seconds);

  const Library library;
  if (!library.ok()) return failed("DNS set-up failed");

  const bool discovery = request.nameservers.empty();
  std::string error;
  // The CNAME step and discovery ask with recursion desired; c-ares moves on to the
  // next server when one fails.
  const ChannelSettings resolver{discovery ? request.resolvers : request.nameservers, 0,
                                 request.queryTimeout, 2};
  // Made once here only to find a server list c-ares does not take, before any question.
  if (!makeChannel(resolver, error)) return failed(error);

  auto name = followCNAMEs(resolver, request.fqdn, until, request.now);
  if (!name) return failed(name.error().message());

  std::vector<Target> targets;
  std::vector<Server> servers;
  if (discovery) {
    auto found = discoverServers(resolver, name.value(), request.authoritativePort, until,
                                 request.now, servers);
    if (!found) return failed(found.error().message());
    targets = std::move(found.value());
  } else {
    servers = request.nameservers;
    for (const Server& server : servers) {
      targets.push_back(Target{server.name, server.address, Target::State::pending});
    }
  }
  return poll(targets, servers, name.value(), request, !discovery, until);
}

}  // namespace dnscheck
