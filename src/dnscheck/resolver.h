// The DNS plumbing of the propagation check: questions sent with c-ares and waited for
// on the calling thread, and the few parts of a reply the check reads, taken from the
// reply's bytes by this code for every c-ares version.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dnscheck/check.h"

namespace dnscheck::resolver {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

// Record types and the one class asked for.
inline constexpr int kClassIN = 1;
inline constexpr int kTypeA = 1;
inline constexpr int kTypeNS = 2;
inline constexpr int kTypeCNAME = 5;
inline constexpr int kTypeSOA = 6;
inline constexpr int kTypeTXT = 16;
inline constexpr int kTypeAAAA = 28;

// c-ares's process-wide set-up (Winsock on Windows) for the length of one check.
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

struct Reply {
  int status = 0;  // an ARES_ status
  std::vector<unsigned char> bytes;
  // The query ended inside the send itself: the socket could not even be opened
  // towards the address (no route, an address family the host lacks).
  bool sendFailed = false;
};

// A reply that never came: the wait ended first.
Reply timedOut();
// The status of a name that cannot be asked (see askable).
int badNameStatus();

bool isSuccess(int status);
bool isRefused(int status);
// NXDOMAIN or NOERROR without data: a definite "no such record".
bool isNoData(int status);
// The ARES_ status in words ("Timeout while contacting DNS servers").
std::string describe(int status);

// How the channels of one kind of question ask: `servers` (empty: the system's
// resolvers) with `flags` (ARES_FLAG_ values), each query waiting `timeout` per try.
struct ChannelSettings {
  std::vector<Server> servers;
  int flags = 0;
  std::chrono::milliseconds timeout{0};
  int tries = 1;
};

// Flags for servers asked one by one: their REFUSED and SERVFAIL are answers, not a
// reason to ask another; `recursion` false adds "no recursion desired".
int oneServerFlags(bool recursion);

// Empty when a channel can be made with `settings` (the server list parses), else why.
std::string channelError(const ChannelSettings& settings);

// One question on a channel of its own, waited for; timedOut() when `until` comes.
Reply ask(const ChannelSettings& settings, const std::string& name, int type,
          Clock::time_point until, const Now& now);

struct Question {
  std::string name;
  int type = 0;
};

// Every question at once on one channel of `settings`; a reply per question, timedOut()
// for those still open when `until` comes.
std::vector<Reply> askAll(const ChannelSettings& settings, const std::vector<Question>& questions,
                          Clock::time_point until, const Now& now);

// The same question to each server whose `asked` entry is true, each on a channel of its
// own with `flags`, all at once. `onReply(i, reply)` runs as server i's reply comes in;
// the wait ends when every one has come, when `enough()` holds, or at `until`. Servers
// that had no reply by then get none.
void askEach(const std::vector<Server>& servers, const std::vector<bool>& asked, int flags,
             std::chrono::milliseconds timeout, const std::string& name, int type,
             Clock::time_point until, const Now& now,
             const std::function<void(std::size_t, const Reply&)>& onReply,
             const std::function<bool()>& enough);

// Waits until `until`, asking nothing.
void waitUntil(Clock::time_point until, const Now& now);

// Whether `name` (a final dot allowed) is one the check asks for: labels of letters,
// digits, '-', '_', '*' and '/', at most 63 characters each and 253 in all. c-ares 1.34
// sends nothing else, while 1.18 also sent other characters and read backslash escapes
// its own way; a name outside the rule fails the same on both.
bool askable(std::string_view name);

// One resource record of a reply's answer section.
struct Record {
  // The owner as a plain name (see plainNameAt); empty when it is not one, which then
  // matches no name asked.
  std::string owner;
  int type = 0;
  int dnsClass = 0;
  std::size_t rdata = 0;  // offset into the reply
  std::size_t rdlength = 0;
};

// The answer section; a malformed reply yields the records read before the fault, and
// `whole` (if given) tells whether the section was read to its end.
std::vector<Record> answers(const std::vector<unsigned char>& reply, bool* whole = nullptr);

// The name in a CNAME or NS record's data when every label holds only A-Z a-z 0-9 '-'
// and '_' (dotted, no final dot); nullopt for any other name, a malformed one, or the
// root. A NUL byte or a dot inside a label would make the name, written out, read as
// another one: such a name is never followed.
std::optional<std::string> targetOf(const std::vector<unsigned char>& reply, const Record& r);

// The TXT records of a reply, each one's character-strings joined: the IN TXT records of
// the answer section whatever their owner, and none at all from a reply that is
// malformed there.
std::vector<std::string> txtRecords(const std::vector<unsigned char>& reply);

// The addresses in the A (`type` kTypeA) or AAAA records of a reply, as text.
std::vector<std::string> addresses(const std::vector<unsigned char>& reply, int type);

}  // namespace dnscheck::resolver
