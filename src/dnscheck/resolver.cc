#include "dnscheck/resolver.h"

#include <ares.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "dnscheck/cares.h"
#include "dnscheck/verdict.h"
#include "platform/platform.h"
#include "text/quote.h"

namespace dnscheck::resolver {

using std::chrono::milliseconds;

Library::Library() : ok_(ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS) {}

Library::~Library() {
  if (ok_) ares_library_cleanup();
}

Reply timedOut() { return Reply{ARES_ETIMEOUT, {}, false}; }
int badNameStatus() { return ARES_EBADNAME; }

bool isSuccess(int status) { return status == ARES_SUCCESS; }
bool isRefused(int status) { return status == ARES_EREFUSED; }
bool isNoData(int status) { return status == ARES_ENOTFOUND || status == ARES_ENODATA; }
std::string describe(int status) { return ares_strerror(status); }

int oneServerFlags(bool recursion) {
  return ARES_FLAG_NOCHECKRESP | (recursion ? 0 : ARES_FLAG_NORECURSE);
}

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

namespace {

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

// A new channel for `settings`. Each question gets a channel of its own: c-ares 1.32 and
// later learn from a channel's earlier replies, shortening its wait below `timeout`
// and sending later queries to the server that failed least, where 1.18 waited the
// whole time and began with the first server every time.
std::unique_ptr<Channel> makeChannel(const ChannelSettings& settings, std::string& error) {
  ares_options options{};
  // EDNS is set in cares::pinBehaviour. No ARES_FLAG_DNS0x20: names go out as written.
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

}  // namespace

std::string channelError(const ChannelSettings& settings) {
  std::string error;
  if (!makeChannel(settings, error)) return error.empty() ? "DNS set-up failed" : error;
  return {};
}

Reply ask(const ChannelSettings& settings, const std::string& name, int type,
          Clock::time_point until, const Now& now) {
  return askAll(settings, {Question{name, type}}, until, now).front();
}

std::vector<Reply> askAll(const ChannelSettings& settings, const std::vector<Question>& questions,
                          Clock::time_point until, const Now& now) {
  std::vector<Reply> replies(questions.size(), timedOut());
  std::string error;
  const std::unique_ptr<Channel> channel = makeChannel(settings, error);
  // The same settings made a channel before the first question: only a lack of memory
  // or sockets ends up here.
  if (!channel) {
    for (Reply& reply : replies) reply.status = ARES_ENOMEM;
    return replies;
  }
  std::size_t open = questions.size();
  for (std::size_t i = 0; i < questions.size(); ++i) {
    channel->query(questions[i].name, questions[i].type, [&, i](const Reply& reply) {
      --open;
      replies[i] = reply;
    });
  }
  drive(
      {channel.get()}, [&open] { return open == 0; }, until, now);
  return replies;
}

void waitUntil(Clock::time_point until, const Now& now) {
  drive(
      {}, [] { return false; }, until, now);
}

void askEach(const std::vector<Server>& servers, const std::vector<bool>& asked, int flags,
             milliseconds timeout, const std::string& name, int type, Clock::time_point until,
             const Now& now, const std::function<void(std::size_t, const Reply&)>& onReply,
             const std::function<bool()>& enough) {
  // Each address on a channel of its own, so that it is asked whatever c-ares thinks of
  // the others; new ones for every question, see makeChannel.
  std::vector<std::unique_ptr<Channel>> owned;
  std::vector<Channel*> channels;
  std::size_t open = 0;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!asked[i]) continue;
    std::string error;
    owned.push_back(makeChannel({{servers[i]}, flags, timeout, 1}, error));
    if (!owned.back()) {
      owned.pop_back();
      onReply(i, Reply{ARES_ENOMEM, {}, false});
      continue;
    }
    channels.push_back(owned.back().get());
    ++open;
    channels.back()->query(name, type, [&open, &onReply, i](const Reply& reply) {
      --open;
      onReply(i, reply);
    });
  }
  drive(
      channels, [&] { return open == 0 || enough(); }, until, now);
}

namespace {

std::uint16_t read16(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The labels of the (possibly compressed) name at `at`, read here rather than by c-ares:
// its text form escapes a dot or a NUL byte inside a label, which would have to be
// undone before every comparison. `end` gets the offset just past the name where it
// starts. nullopt for a malformed name.
std::optional<std::vector<std::string>> labelsAt(const std::vector<unsigned char>& reply,
                                                 std::size_t at, std::size_t& end) {
  std::vector<std::string> labels;
  std::size_t length = 0;
  bool jumped = false;
  // Each pointer must lead further back than the one before: no loop, and at most as
  // many jumps as the reply has bytes.
  std::size_t limit = at;
  while (true) {
    if (at >= reply.size()) return std::nullopt;
    const unsigned size = reply[at];
    if ((size & 0xc0) == 0xc0) {
      if (at + 1 >= reply.size()) return std::nullopt;
      if (!jumped) end = at + 2;
      jumped = true;
      const std::size_t to = ((size & 0x3f) << 8) | reply[at + 1];
      if (to >= limit) return std::nullopt;
      limit = to;
      at = to;
      continue;
    }
    if ((size & 0xc0) != 0) return std::nullopt;  // extended label types: none defined
    if (size == 0) {
      if (!jumped) end = at + 1;
      return labels;
    }
    length += size + 1;
    if (at + 1 + size > reply.size() || length > 255) return std::nullopt;
    labels.emplace_back(reinterpret_cast<const char*>(reply.data()) + at + 1, size);
    at += 1 + size;
  }
}

bool plainLabel(std::string_view label) {
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The name at `at` dotted, when it has a label and every label is plain.
std::optional<std::string> plainNameAt(const std::vector<unsigned char>& reply, std::size_t at,
                                       std::size_t& end) {
  const auto labels = labelsAt(reply, at, end);
  if (!labels || labels->empty()) return std::nullopt;
  std::string name;
  for (const std::string& label : *labels) {
    if (!plainLabel(label)) return std::nullopt;
    if (!name.empty()) name += '.';
    name += label;
  }
  return name;
}

}  // namespace

std::vector<Record> answers(const std::vector<unsigned char>& reply, bool* whole) {
  std::vector<Record> records;
  if (whole != nullptr) *whole = false;
  if (reply.size() < 12) return records;
  const std::size_t questions = read16(reply, 4);
  const std::size_t count = read16(reply, 6);
  std::size_t at = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    std::size_t end = 0;
    if (!labelsAt(reply, at, end)) return records;
    at = end + 4;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t end = 0;
    if (!labelsAt(reply, at, end)) return records;
    Record r;
    r.owner = plainNameAt(reply, at, end).value_or("");
    at = end;
    if (at + 10 > reply.size()) return records;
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

std::optional<std::string> targetOf(const std::vector<unsigned char>& reply, const Record& r) {
  std::size_t end = 0;
  auto name = plainNameAt(reply, r.rdata, end);
  // A name running past its record's data belongs to no record.
  if (name && end > r.rdata + r.rdlength) return std::nullopt;
  return name;
}

std::vector<std::string> addresses(const std::vector<unsigned char>& reply, int type) {
  std::vector<std::string> found;
  const std::size_t size = type == kTypeA ? 4 : 16;
  for (const Record& r : answers(reply)) {
    if (r.type != type || r.rdlength != size) continue;
    char text[64] = {};
    if (ares_inet_ntop(type == kTypeA ? AF_INET : AF_INET6, reply.data() + r.rdata, text,
                       sizeof text) != nullptr) {
      found.emplace_back(text);
    }
  }
  return found;
}

// Read here for every c-ares version (its TXT parser is deprecated from 1.22), with what
// its parser did.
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

}  // namespace dnscheck::resolver
