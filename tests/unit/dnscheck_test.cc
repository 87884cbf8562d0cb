/*
 * Tests of the dnscheck code in two layers: its pure functions on literal data, then
 * checkPropagation run against fake DNS servers on loopback. In the second layer a test starts
 * servers whose handlers map a DNSQuestion to a DNSAnswer, puts their ports into a Request, and
 * compares the Outcome and often the questions the servers recorded. Handlers change their
 * behaviour by q.count, which numbers the repeats of one question, so expected results follow from
 * which round asks. kName and kValue are the record looked for throughout the server tests. A
 * server must be running, with a port other than 0, before its port goes into a request, and
 * discovery needs its authoritative servers on one common port.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "dnscheck/check.h"
#include "dnscheck/verdict.h"
#include "fake_dns_server.h"

namespace {

using dnscheck::Target;
using State = dnscheck::Target::State;
using testing_support::DNSAnswer;
using testing_support::DNSQuestion;
using testing_support::DNSRecord;
using testing_support::FakeDNSServer;

constexpr int kA = 1, kNS = 2, kCNAME = 5, kSOA = 6, kTXT = 16;
// These are plain ints that overlap the record types above: 2 is both kNS and kSERVFAIL, 5 both
// kCNAME and kREFUSED. The compiler cannot catch a mix-up, so types belong in comparisons with
// q.type and these codes in rcode().
constexpr int kNXDOMAIN = 3, kSERVFAIL = 2, kREFUSED = 5;

// Each row feeds one list of targets to both judge and notServedMessage. Targets with the same
// name are addresses of one name server, and the rule works per name: one served address is enough
// for its name, and skipped addresses drop out before names are counted.
TEST(PropagationVerdict, RuleAndMessage) {
  struct Case {
    std::string name;
    std::vector<Target> targets;
    dnscheck::Verdict want;
    // Empty means the message is not compared, as in the rows whose verdict is served. The row
    // without a reachable address does compare it and expects an empty gap where the name would
    // stand.
    std::string message;  // for 30 s
  };
  // Arguments are name, address, state. The order of targets within a row matters, because the
  // message names the first one that counts as unserved.
  const auto t = [](std::string name, std::string address, State state) {
    return Target{std::move(name), std::move(address), state};
  };
  // In the row with four names, ns1 lacks, ns3 refused and ns4 is pending, so three names are
  // unserved: the message gives ns1 and "2 more". Refused and pending thus count like lacking
  // there. The verdict allRefused needs every address that is not skipped to have refused.
  const Case cases[] = {
      {"every name served by one address",
       {t("ns1", "192.0.2.1", State::served), t("ns1", "2001:db8::1", State::lacking),
        t("ns2", "192.0.2.2", State::served)},
       dnscheck::Verdict::served,
       ""},
      {"one name lacks",
       {t("ns1", "192.0.2.1", State::served), t("ns2", "192.0.2.2", State::lacking)},
       dnscheck::Verdict::waiting,
       "record not served: ns2 (192.0.2.2), after 30 s"},
      {"the first lacking name and how many more",
       {t("ns1", "192.0.2.1", State::lacking), t("ns2", "192.0.2.2", State::served),
        t("ns3", "192.0.2.3", State::refused), t("ns4", "192.0.2.4", State::pending)},
       dnscheck::Verdict::waiting,
       "record not served: ns1 (192.0.2.1) and 2 more, after 30 s"},
      {"a skipped address is neither named nor waited for",
       {t("ns1", "2001:db8::1", State::skipped), t("ns1", "192.0.2.1", State::lacking),
        t("ns2", "2001:db8::2", State::skipped), t("ns3", "192.0.2.3", State::served)},
       dnscheck::Verdict::waiting,
       "record not served: ns1 (192.0.2.1), after 30 s"},
      {"a name with only skipped addresses is left out",
       {t("ns1", "2001:db8::1", State::skipped), t("ns2", "192.0.2.2", State::served)},
       dnscheck::Verdict::served,
       ""},
      {"every address refused",
       {t("ns1", "192.0.2.1", State::refused), t("ns2", "2001:db8::2", State::skipped)},
       dnscheck::Verdict::allRefused,
       "record not served: ns1 (192.0.2.1), after 30 s"},
      {"nothing reachable",
       {t("ns1", "2001:db8::1", State::skipped)},
       dnscheck::Verdict::noneReachable,
       "record not served: , after 30 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dnscheck::judge(c.targets), c.want);
    if (!c.message.empty()) {
      EXPECT_EQ(dnscheck::notServedMessage(c.targets, 30), c.message);
    }
  }
}

// Values must match a whole string exactly, trailing space and case included, while names are
// compared without regard to case or a final root dot. Backslashes are doubled by C++, so "a\\.b"
// is the text a\.b.
TEST(PropagationVerdict, ValuesAndNames) {
  EXPECT_TRUE(dnscheck::servesValue({"other", "abc"}, "abc"));
  EXPECT_FALSE(dnscheck::servesValue({"abc "}, "abc"));
  EXPECT_FALSE(dnscheck::servesValue({"ABC"}, "abc"));
  EXPECT_FALSE(dnscheck::servesValue({}, "abc"));
  EXPECT_TRUE(dnscheck::sameName("Example.ORG.", "example.org"));
  EXPECT_FALSE(dnscheck::sameName("example.org", "example.org.uk"));
  // The final dot is dropped along with the first label, and a name of one label has the empty
  // string as its parent. A climb towards the root can therefore stop on an empty result.
  EXPECT_EQ(dnscheck::parentName("_acme-challenge.example.org."), "example.org");
  EXPECT_EQ(dnscheck::parentName("org"), "");
  // An escaped dot belongs to its label.
  EXPECT_EQ(dnscheck::parentName("a\\.b.example.org"), "example.org");
  // \046 is the decimal escape for a dot, so it stays inside the label just as \. does.
  EXPECT_EQ(dnscheck::parentName("a\\046b.example.org"), "example.org");
  // Here the text is a\\.example.org: the first backslash escapes the second, which leaves the dot
  // free to separate labels. Looking only at the character before a dot would get this wrong.
  EXPECT_EQ(dnscheck::parentName("a\\\\.example.org"), "example.org");
  // The only dot is escaped, so the whole text is one label and has no parent.
  EXPECT_EQ(dnscheck::parentName("a\\.b"), "");
  // bareName strips a final dot only if it is the root dot. In a\. the dot is part of the label
  // and stays; in a\\. and a\046. the escape is complete before the dot, which therefore goes.
  EXPECT_EQ(dnscheck::bareName("a\\."), "a\\.");
  EXPECT_EQ(dnscheck::bareName("a\\\\."), "a\\\\");
  EXPECT_EQ(dnscheck::bareName("a\\046."), "a\\046");
  // Stripping the escaped dot would make these two different names look alike.
  EXPECT_FALSE(dnscheck::sameName("a\\.", "a"));
}

// The name is kept without its final dot, the form in which handlers see q.name and in which
// messages quote it.
const std::string kName = "_acme-challenge.example.test";
const std::string kValue = "4wEo4ohUdHsNQ_token-value";

// The strings become the character-strings of a single TXT record. Separate values need separate
// records, pushed onto the answer by the caller.
DNSAnswer txt(const std::string& owner, std::vector<std::string> strings) {
  DNSAnswer a;
  a.records.push_back(DNSRecord{owner, kTXT, testing_support::txtData(strings)});
  return a;
}
// The answer holds no records, so the code alone tells the asker the outcome.
DNSAnswer rcode(int code) {
  DNSAnswer a;
  a.rcode = code;
  return a;
}
// The target is encoded from text, where each dot parts two labels. A label that itself contains a
// dot or a NUL byte has to go through cnameRaw.
DNSAnswer cname(const std::string& owner, const std::string& target) {
  DNSAnswer a;
  a.records.push_back(DNSRecord{owner, kCNAME, testing_support::encodeName(target)});
  return a;
}
// A CNAME whose target is given as encoded bytes, for names that text cannot carry.
DNSAnswer cnameRaw(const std::string& owner, const std::string& encodedTarget) {
  DNSAnswer a;
  a.records.push_back(DNSRecord{owner, kCNAME, encodedTarget});
  return a;
}
// The server records the question but sends no reply, so the asker runs into its query timeout.
DNSAnswer dropped() {
  DNSAnswer a;
  a.drop = true;
  return a;
}

// Serves the value at `name` (no CNAME there).
DNSAnswer serving(const DNSQuestion& q, const std::string& name = kName) {
  // Everything but the TXT question at this name falls through to an answer without data. For a
  // CNAME question that means there is no alias here, which is how a chain comes to its end in
  // these tests.
  if (q.type == kTXT && q.name == name) return txt(name, {kValue});
  return DNSAnswer{};
}

// One row of the table below. The servers come first in the request and the extra entries after
// them, and wantPerServer follows that same order.
struct PollCase {
  std::string name;
  std::vector<FakeDNSServer::Handler> servers;  // each on its own port of 127.0.0.1
  std::vector<std::string> extraEntries;        // configured entries that are no server
  bool wantServed;
  std::string wantMessage;          // the whole message; "PORT0" stands for the first port
  // Empty where the check fails in the CNAME step, before there are addresses to report on.
  std::vector<bool> wantPerServer;  // "served" per address asked, in order
  // Receives the recorded questions, with asked[i] belonging to servers[i]; null when the outcome
  // alone decides the case.
  std::function<void(const std::vector<std::vector<DNSQuestion>>&)> check;
};

// The poll against configured servers: each case's servers run as fake servers on
// loopback, the check asks them with short rounds.
TEST(PropagationPoll, AgainstFakeServers) {
  const FakeDNSServer::Handler serves = [](const DNSQuestion& q) { return serving(q); };
  // With rounds 200 ms apart, the third question falls at about 400 ms, inside the limit of 1 s.
  const auto lagging = [](const DNSQuestion& q) {
    // Serves from its third TXT question on: two rounds without the record.
    if (q.type == kTXT && q.count >= 3) return txt(kName, {kValue});
    return DNSAnswer{};
  };
  // Two steps lead from kName over step1.other.test to final.other.test. The CNAME question there
  // gets no data from serving, which ends the chain, and the TXT record exists at that last name
  // only.
  const auto chain = [](const DNSQuestion& q) {
    if (q.type == kCNAME && q.name == kName) return cname(kName, "step1.other.test");
    if (q.type == kCNAME && q.name == "step1.other.test")
      return cname("step1.other.test", "final.other.test");
    return serving(q, "final.other.test");
  };
  // An expected message that mentions PORTn is completed in the loop below, since the ports are
  // known only once the servers run.
  const PollCase cases[] = {
      {"all serve", {serves, serves}, {}, true, "", {true, true}, nullptr},
      {"one lags, then serves",
       {serves, lagging},
       {},
       true,
       "",
       {true, true},
       [](const auto& asked) {
         // Only TXT questions are counted, because the same server also gets CNAME questions. Two
         // answers without the record and one with it make 3.
         int txtQuestions = 0;
         for (const auto& q : asked[1]) txtQuestions += q.type == kTXT ? 1 : 0;
         EXPECT_EQ(txtQuestions, 3);
         // A server that has served is not asked again.
         int first = 0;
         for (const auto& q : asked[0]) first += q.type == kTXT ? 1 : 0;
         EXPECT_EQ(first, 1);
       }},
      {"one never serves",
       {serves, [](const DNSQuestion&) { return DNSAnswer{}; }},
       {},
       false,
       "record not served: 127.0.0.1:PORT1 (127.0.0.1), after 1 s",
       {true, false},
       nullptr},
      {"truncated over UDP, then TCP",
       {[](const DNSQuestion& q) {
         DNSAnswer a = serving(q);
         // The flag is set on the answer to the CNAME question as well, so that step has to cope
         // with truncation too.
         a.truncate = true;
         return a;
       }},
       {},
       true,
       "",
       {true},
       [](const auto& asked) {
         bool udp = false, tcp = false;
         // The conditional picks which of the two flags to update, and other question types add
         // false to it. Both flags end up true only if the TXT question itself came over both
         // transports.
         for (const auto& q : asked[0]) (q.tcp ? tcp : udp) |= q.type == kTXT;
         EXPECT_TRUE(udp);
         EXPECT_TRUE(tcp);
       }},
      {"CNAME chain followed, final name polled with recursion",
       {chain},
       {},
       true,
       "",
       {true},
       [](const auto& asked) {
         for (const auto& q : asked[0]) {
           // Configured servers may be resolvers, so recursion is requested from them. Servers
           // found by discovery are asked without it, as the discovery tests check.
           EXPECT_TRUE(q.recursionDesired);
           if (q.type == kTXT) {
             EXPECT_EQ(q.name, "final.other.test");
           }
         }
       }},
      {"CNAME to a name outside the host name characters",
       {[](const DNSQuestion& q) {
         // The handler would serve the value at the target, so a check that followed this CNAME
         // would report success instead of the expected error.
         if (q.name == kName) return cname(kName, "a$b.example.test");
         return serving(q, "a$b.example.test");
       }},
       {},
       false,
       "propagation check failed: unsupported name in the answer for \"" + kName + "\"",
       {},
       [](const auto& asked) {
         // c-ares 1.18 would send the name and 1.34 would not: neither does.
         for (const auto& q : asked[0]) EXPECT_EQ(q.name, kName);
       }},
      // Written out, "a\.b" or "a\000b" would be asked, or split, as another name.
      {"CNAME to a name with a dot inside a label",
       {[](const DNSQuestion& q) {
         // The bytes are a label of length 3 holding "a.b", a label of length 4 holding "test",
         // and the root: 4 + 5 + 1 = 10. The length is passed because the string constructor would
         // otherwise stop at the first zero byte and lose the root. The next line serves the value
         // at the name one gets by reading that dot as a separator, which would turn a misreading
         // into a success.
         if (q.name == kName) return cnameRaw(kName, std::string("\3a.b\4test\0", 10));
         return serving(q, "a.b.test");
       }},
       {},
       false,
       "propagation check failed: unsupported name in the answer for \"" + kName + "\"",
       {},
       [](const auto& asked) {
         for (const auto& q : asked[0]) EXPECT_EQ(q.name, kName);
       }},
      {"CNAME to a name with a NUL byte in a label",
       {[](const DNSQuestion& q) {
         // The first label is the three bytes a, NUL, b. Handled as a C string the name would end
         // after "a", so the value is served at "a" to expose such a cut.
         if (q.name == kName) return cnameRaw(kName, std::string("\3a\0b\4test\0", 10));
         return serving(q, "a");
       }},
       {},
       false,
       "propagation check failed: unsupported name in the answer for \"" + kName + "\"",
       {},
       [](const auto& asked) {
         for (const auto& q : asked[0]) EXPECT_EQ(q.name, kName);
       }},
      {"CNAME loop",
       {[](const DNSQuestion& q) {
         // kName points to b.example.test and that points back to kName, whatever type is asked.
         // Without a memory of the names passed, the check would end with the message about too
         // many steps instead.
         if (q.name == kName) return cname(kName, "b.example.test");
         return cname("b.example.test", kName);
       }},
       {},
       false,
       "propagation check failed: CNAME loop at \"" + kName + "\"",
       {},
       nullptr},
      {"CNAME chain longer than 8 steps",
       {[](const DNSQuestion& q) {
         // kName leads to s1, s1 to s2 and so on without end, so the check's own limit has to stop
         // it. Only one digit is read: s9 still leads to s10, but s10 would be taken for step 1. A
         // limit raised past 9 needs a handler that reads the whole number.
         const int step = q.name == kName ? 0 : q.name[1] - '0';
         // Appended, not "s" + std::to_string(...): g++ 12 at -O3 reports a false
         // overlap (-Wrestrict) in the inlined operator+ of a literal and a temporary.
         std::string target = "s";
         target += std::to_string(step + 1);
         target += ".example.test";
         return cname(q.name, target);
       }},
       {},
       false,
       "propagation check failed: more than 8 CNAME steps from \"" + kName + "\"",
       {},
       nullptr},
      // 1130 bytes in all: over 512, within EDNS's 1232.
      {"a large answer from a server that answers only over UDP",
       {[](const DNSQuestion& q) {
         DNSAnswer a = serving(q);
         // The flag also covers the CNAME question. If the check fell back to TCP at any point, it
         // would get no answer there.
         a.udpOnly = true;
         if (q.type != kTXT) return a;
         // Each filler fits in one character-string, whose limit is 255 bytes. With the 30-byte
         // owner name written out in every record, the sum is 12 for the header, 34 for the
         // question, 2 x 254 and 2 x 255 for the fillers and 66 for the real record: 1130.
         for (const std::size_t size : {213, 213, 214, 214}) {
           // Inserting at the front leaves the record with the value last, so it is found only if
           // the whole answer arrives and is read to its end.
           a.records.insert(
               a.records.begin(),
               DNSRecord{kName, kTXT, testing_support::txtData({std::string(size, 'x')})});
         }
         return a;
       }},
       {},
       true,
       "",
       {true},
       [](const auto& asked) {
         for (const auto& q : asked[0]) EXPECT_FALSE(q.tcp);
       }},
      {"value split into character-strings",
       {[](const DNSQuestion& q) {
         if (q.type != kTXT) return DNSAnswer{};
         // An unrelated record comes first, so the match must look beyond the first one. The next
         // record carries the value as two strings, "4wEo4" and the rest, which equal kValue only
         // when joined without a separator. Strings of different records must not be joined.
         DNSAnswer a = txt(kName, {"other"});
         a.records.push_back(DNSRecord{
             kName, kTXT, testing_support::txtData({kValue.substr(0, 5), kValue.substr(5)})});
         return a;
       }},
       {},
       true,
       "",
       {true},
       nullptr},
      {"wrong value",
       {[](const DNSQuestion& q) {
         // The served text begins with the wanted value, so a comparison by prefix or substring
         // would wrongly pass.
         return q.type == kTXT ? txt(kName, {kValue + "x"}) : DNSAnswer{};
       }},
       {},
       false,
       "record not served: 127.0.0.1:PORT0 (127.0.0.1), after 1 s",
       {false},
       nullptr},
      {"NXDOMAIN, SERVFAIL and a timeout count as not serving",
       {[](const DNSQuestion& q) { return q.type == kTXT ? rcode(kNXDOMAIN) : DNSAnswer{}; },
        [](const DNSQuestion& q) { return q.type == kTXT ? rcode(kSERVFAIL) : DNSAnswer{}; },
        [](const DNSQuestion& q) { return q.type == kTXT ? dropped() : DNSAnswer{}; }, serves},
       {},
       false,
       "record not served: 127.0.0.1:PORT0 (127.0.0.1) and 2 more, after 1 s",
       {false, false, false, true},
       nullptr},
      {"every server refuses",
       {[](const DNSQuestion& q) { return q.type == kTXT ? rcode(kREFUSED) : DNSAnswer{}; }},
       {},
       false,
       "propagation check failed: every name server refused the query for \"" + kName + "\"",
       {false},
       nullptr},
      {"every server refuses the CNAME question",
       {[](const DNSQuestion&) { return rcode(kREFUSED); },
        [](const DNSQuestion&) { return rcode(kREFUSED); }},
       {},
       false,
       "propagation check failed: every name server refused the query for \"" + kName + "\"",
       {},
       nullptr},
      {"SERVFAIL to the CNAME question is tried again",
       {[](const DNSQuestion& q) {
         // The first two CNAME questions fail and the third gets an answer without data, after
         // which the TXT poll can begin. An error in this step must therefore not end the check
         // while time is left.
         if (q.type == kCNAME && q.count <= 2) return rcode(kSERVFAIL);
         return serving(q);
       }},
       {},
       true,
       "",
       {true},
       nullptr},
      {"a timeout of the CNAME question is tried again",
       {[](const DNSQuestion& q) {
         // Unlike SERVFAIL, silence costs the full query timeout for each try, so this row uses up
         // much more of its one second before the poll begins.
         if (q.type == kCNAME && q.count <= 2) return dropped();
         return serving(q);
       }},
       {},
       true,
       "",
       {true},
       nullptr},
      {"a CNAME question that always times out is the cause at the end",
       {[](const DNSQuestion& q) { return q.type == kCNAME ? dropped() : serving(q); }},
       {},
       false,
       "propagation check failed: CNAME query for \"" + kName +
           "\": Timeout while contacting DNS servers",
       {},
       [](const auto& asked) {
         // Asked again round after round, not given up after the first.
         EXPECT_GE(asked[0].size(), 3u);
       }},
      // The first server names a CNAME in the first round only, and serves its target:
      // once the chain ends at the name itself, that counts no more.
      {"the end of the chain changes: what was served there counts no more",
       {[](const DNSQuestion& q) {
          // In the first round the chain ends at old.other.test, where this server has the value
          // and the second has none. From the second round on it ends at kName, where only the
          // second server has it. Keeping the first round's result would make both count as
          // served, hence the expected {false, true}.
          if (q.type == kCNAME && q.name == kName && q.count == 1) {
            return cname(kName, "old.other.test");
          }
          return serving(q, "old.other.test");
        },
        [](const DNSQuestion& q) { return serving(q); }},
       {},
       false,
       "record not served: 127.0.0.1:PORT0 (127.0.0.1), after 1 s",
       {false, true},
       nullptr},
      {"a listed address the host cannot send to does not serve",
       {serves},
       {"fe80::1"},  // link-local without an interface: the send fails at once
       false,
       "record not served: fe80::1 (fe80::1), after 1 s",
       {true, false},
       nullptr},
      {"only addresses the host cannot send to",
       {},
       {"fe80::1"},
       false,
       "record not served: fe80::1 (fe80::1), after 1 s",
       {false},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case has new servers whose question counts start at 1.
    // Holding them by pointer keeps a running server in place when the vector grows.
    std::vector<std::unique_ptr<FakeDNSServer>> servers;
    dnscheck::Request request;
    // The final dot is added on purpose: the expected messages and the handlers use the name
    // without it, so the check has to strip it.
    request.fqdn = kName + ".";
    request.value = kValue;
    // Failing cases run until this limit, so it sets most of the table's running time. It must
    // still leave room for the third round that the lagging server needs.
    request.timeoutSeconds = 1;
    request.roundInterval = std::chrono::milliseconds(200);
    request.queryTimeout = std::chrono::milliseconds(300);
    std::string message = c.wantMessage;
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      // The server has to start here, before the request is filled, because its port becomes part
      // of the entry's name and thus of the expected message.
      servers.push_back(std::make_unique<FakeDNSServer>(c.servers[i]));
      const std::string port = std::to_string(servers.back()->port());
      ASSERT_NE(servers.back()->port(), 0);
      request.nameservers.push_back({"127.0.0.1:" + port, "127.0.0.1", servers.back()->port()});
      const std::string mark = "PORT" + std::to_string(i);
      // Marks are replaced per server, and only the first occurrence of each. A message without
      // the mark stays as it is.
      if (const auto at = message.find(mark); at != std::string::npos) {
        message.replace(at, mark.size(), port);
      }
    }
    // These come after the fake servers, so their results are the last in wantPerServer. The entry
    // serves as both name and address, which is why messages show it twice.
    for (const std::string& entry : c.extraEntries)
      request.nameservers.push_back({entry, entry, 53});

    const dnscheck::Outcome outcome = dnscheck::checkPropagation(request);
    EXPECT_EQ(outcome.served, c.wantServed);
    EXPECT_EQ(outcome.message, message);
    std::vector<bool> perServer;
    for (const auto& s : outcome.servers) perServer.push_back(s.served);
    // Comparing whole vectors checks the number of addresses as well as their order and result.
    EXPECT_EQ(perServer, c.wantPerServer);
    std::vector<std::vector<DNSQuestion>> asked;
    // Read after checkPropagation has returned, so the lists cover the entire run.
    for (const auto& s : servers) asked.push_back(s->questions());
    for (const auto& questions : asked) {
      // EDNS(0) with a 1232-byte buffer on every query, with c-ares 1.18 and 1.34 alike.
      for (const auto& q : questions) EXPECT_EQ(q.ednsSize, 1232) << q.name;
    }
    if (c.check) c.check(asked);
  }
}

// Discovery: a resolver names the zone and its servers; the servers are asked on
// their own, without recursion.
TEST(PropagationPoll, DiscoversTheZoneServers) {
  const auto authoritative = [](const DNSQuestion& q) { return serving(q); };
  // Two authoritative servers at two loopback addresses on one port.
  FakeDNSServer ns1(authoritative, "127.0.0.1");
  // Port 0 stands for a server that could not bind. Stopping here matters because the next server
  // is told to use this very port.
  ASSERT_NE(ns1.port(), 0);
  FakeDNSServer ns2(
      [](const DNSQuestion& q) {
        // The first TXT question finds no record at this server, so the check succeeds only if a
        // second round still knows the discovered servers.
        if (q.type == kTXT && q.count >= 2) return serving(q);
        return DNSAnswer{};
      },
      "127.0.0.2", ns1.port());
  if (ns2.port() == 0) {
    GTEST_SKIP() << "this system cannot bind a second loopback address (127.0.0.2) to the "
                    "same port: Wine cannot; Windows and Linux can";
  }
  // A request has a single authoritativePort for all discovered servers, so both must listen on
  // the same one and differ by address.
  ASSERT_EQ(ns2.port(), ns1.port());
  FakeDNSServer resolver([](const DNSQuestion& q) {
    DNSAnswer a;
    // For the CNAME question NXDOMAIN means that the chain ends at kName, since the record may not
    // be published yet. For the SOA question it makes the search go on to the parent,
    // example.test.
    if (q.name == kName) return rcode(kNXDOMAIN);  // the resolver has not seen it yet
    if (q.name == "example.test" && q.type == kSOA) {
      a.records.push_back(DNSRecord{q.name, kSOA, testing_support::soaData(q.name)});
    } else if (q.name == "example.test" && q.type == kNS) {
      a.records.push_back(DNSRecord{q.name, kNS, testing_support::encodeName("ns1.example.test")});
      a.records.push_back(DNSRecord{q.name, kNS, testing_support::encodeName("ns2.example.test")});
    } else if (q.name == "ns1.example.test" && q.type == kA) {
      a.records.push_back(DNSRecord{q.name, kA, testing_support::aData("127.0.0.1")});
    } else if (q.name == "ns2.example.test" && q.type == kA) {
      a.records.push_back(DNSRecord{q.name, kA, testing_support::aData("127.0.0.2")});
    }
    // An answer without records covers the remaining questions, among them AAAA for the two
    // servers, so they have IPv4 addresses only.
    return a;
  });
  ASSERT_NE(resolver.port(), 0);

  dnscheck::Request request;
  request.fqdn = kName;
  request.value = kValue;
  request.timeoutSeconds = 5;
  request.roundInterval = std::chrono::milliseconds(200);
  request.queryTimeout = std::chrono::milliseconds(300);
  request.resolvers.push_back({"resolver", "127.0.0.1", resolver.port()});
  request.authoritativePort = ns1.port();
  const dnscheck::Outcome outcome = dnscheck::checkPropagation(request);
  EXPECT_TRUE(outcome.served) << outcome.message;
  // Asserted rather than expected, since the lines below index the vector. They also fix the
  // order: servers appear as the NS answer lists them.
  ASSERT_EQ(outcome.servers.size(), 2u);
  EXPECT_EQ(outcome.servers[0].name, "ns1.example.test");
  EXPECT_EQ(outcome.servers[0].address, "127.0.0.1");
  EXPECT_EQ(outcome.servers[1].name, "ns2.example.test");
  EXPECT_EQ(outcome.servers[1].address, "127.0.0.2");
  for (const auto& q : ns2.questions()) EXPECT_FALSE(q.recursionDesired);
  for (const auto& q : resolver.questions()) EXPECT_TRUE(q.recursionDesired);
}

// c-ares 1.32 and later shorten a channel's wait to a few times the replies it has had
// (at least 250 ms): a server that answered quickly and is then slow, within the query
// timeout, must still be waited for, as 1.18 did.
TEST(PropagationPoll, SlowAnswerAfterQuickOnesIsWaitedFor) {
  FakeDNSServer server([](const DNSQuestion& q) {
    if (q.type != kTXT) return DNSAnswer{};
    if (q.count <= 4) return DNSAnswer{};  // quick, without the record
    DNSAnswer a = serving(q);
    // The delay of 500 ms lies above the 250 ms floor and below the query timeout of 900 ms. A
    // shortened wait would give up on every one of these answers, while the configured one
    // receives the first.
    a.delay = std::chrono::milliseconds(500);
    return a;
  });
  ASSERT_NE(server.port(), 0);
  dnscheck::Request request;
  request.fqdn = kName;
  request.value = kValue;
  request.timeoutSeconds = 4;
  // Short rounds get the four quick answers over with early, leaving most of the 4 s for the slow
  // one.
  request.roundInterval = std::chrono::milliseconds(50);
  request.queryTimeout = std::chrono::milliseconds(900);
  request.nameservers.push_back({"fake", "127.0.0.1", server.port()});
  const dnscheck::Outcome outcome = dnscheck::checkPropagation(request);
  EXPECT_TRUE(outcome.served) << outcome.message;
}

// A listed server that answers SERVFAIL to everything for its first 3 s, as one that
// is loading its zones does, and then serves the record: SERVFAIL means "not yet", in
// the CNAME step as much as in the poll.
TEST(PropagationPoll, ServfailForAWhileThenServed) {
  // The handler keeps state across calls. The lock keeps that state sound whichever thread the
  // fake server calls from.
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> first;
  FakeDNSServer server([&](const DNSQuestion& q) {
    const auto now = std::chrono::steady_clock::now();
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // The 3 s run from the first question and not from the start of the test, so a slow start
      // cannot use them up.
      if (!first) first = now;
      if (now - *first < std::chrono::seconds(3)) return rcode(kSERVFAIL);
    }
    return serving(q);
  });
  ASSERT_NE(server.port(), 0);
  dnscheck::Request request;
  request.fqdn = kName;
  request.value = kValue;
  // Leaves about 5 s after the server recovers. A limit near 3 s would make the result depend on
  // timing.
  request.timeoutSeconds = 8;
  request.roundInterval = std::chrono::milliseconds(200);
  request.queryTimeout = std::chrono::milliseconds(300);
  request.nameservers.push_back({"fake", "127.0.0.1", server.port()});
  const dnscheck::Outcome outcome = dnscheck::checkPropagation(request);
  EXPECT_TRUE(outcome.served) << outcome.message;
}

// With several resolvers, every question goes to the first one before the next, even
// after the first has failed to answer: c-ares 1.34 would send later questions only to
// the one that has answered.
TEST(PropagationPoll, EveryQuestionBeginsWithTheFirstResolver) {
  FakeDNSServer silent([](const DNSQuestion&) { return dropped(); });
  FakeDNSServer ns1([](const DNSQuestion& q) { return serving(q); });
  FakeDNSServer resolver([&ns1](const DNSQuestion& q) {
    DNSAnswer a;
    if (q.name == kName) return rcode(kNXDOMAIN);
    if (q.name == "example.test" && q.type == kSOA) {
      a.records.push_back(DNSRecord{q.name, kSOA, testing_support::soaData(q.name)});
    } else if (q.name == "example.test" && q.type == kNS) {
      a.records.push_back(DNSRecord{q.name, kNS, testing_support::encodeName("ns1.example.test")});
    } else if (q.name == "ns1.example.test" && q.type == kA) {
      a.records.push_back(DNSRecord{q.name, kA, testing_support::aData("127.0.0.1")});
    }
    return a;
  });
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(ns1.port(), 0);
  ASSERT_NE(resolver.port(), 0);
  dnscheck::Request request;
  request.fqdn = kName;
  request.value = kValue;
  // Each resolver question first has to wait for the silent server, at 300 ms or more a time, so
  // this limit is generous.
  request.timeoutSeconds = 10;
  request.roundInterval = std::chrono::milliseconds(200);
  request.queryTimeout = std::chrono::milliseconds(300);
  // The order of these two entries is what the test is about: the silent one must come first.
  request.resolvers.push_back({"silent", "127.0.0.1", silent.port()});
  request.resolvers.push_back({"resolver", "127.0.0.1", resolver.port()});
  request.authoritativePort = ns1.port();
  const dnscheck::Outcome outcome = dnscheck::checkPropagation(request);
  EXPECT_TRUE(outcome.served) << outcome.message;
  const auto key = [](const DNSQuestion& q) { return q.name + "/" + std::to_string(q.type); };
  std::set<std::string> first, second;
  for (const auto& q : silent.questions()) first.insert(key(q));
  for (const auto& q : resolver.questions()) second.insert(key(q));
  // The second resolver answers at once, so a question sent to it first would never reach the
  // silent one and would be missing from its set. Equal sets therefore show that each question
  // began with the first resolver. Questions to ns1 are in neither set.
  EXPECT_EQ(first, second);
  // Guards against two empty or nearly empty sets comparing equal.
  EXPECT_GE(second.size(), 5u);  // CNAME, SOA twice, NS, A and AAAA
}

// A zone as the resolver knows it: its NS names with their IPv4 addresses.
struct ZoneSetup {
  std::string zone;
  // Pairs of NS name and addresses, in the order in which the NS and A answers list them.
  std::vector<std::pair<std::string, std::vector<std::string>>> servers;
};

// A resolver that answers the SOA and NS of each zone and the A records of their NS
// names, NXDOMAIN for anything else; `first` may answer a question before it.
FakeDNSServer::Handler resolverOf(
    std::vector<ZoneSetup> zones,
    std::function<std::optional<DNSAnswer>(const DNSQuestion&)> first = nullptr) {
  // Both parameters are moved into the closure, so the handler owns its data and may outlive
  // whatever the caller built them from.
  return [zones = std::move(zones), first = std::move(first)](const DNSQuestion& q) {
    if (first) {
      // An empty optional hands the question on to the zones. A returned answer is final, even one
      // that has no records.
      if (auto answer = first(q)) return *answer;
    }
    for (const ZoneSetup& z : zones) {
      DNSAnswer a;
      if (q.name == z.zone && q.type == kSOA) {
        a.records.push_back(DNSRecord{q.name, kSOA, testing_support::soaData(q.name)});
        return a;
      }
      if (q.name == z.zone && q.type == kNS) {
        for (const auto& server : z.servers) {
          a.records.push_back(DNSRecord{q.name, kNS, testing_support::encodeName(server.first)});
        }
        return a;
      }
      // Reached for questions that are not the zone's SOA or NS. A known server name with a type
      // other than A, such as AAAA, gets an answer without data: the name exists, it only lacks
      // that type. NXDOMAIN would deny the name altogether.
      for (const auto& server : z.servers) {
        if (q.name != server.first) continue;
        if (q.type == kA) {
          for (const std::string& address : server.second) {
            a.records.push_back(DNSRecord{q.name, kA, testing_support::aData(address)});
          }
        }
        return a;
      }
    }
    return rcode(kNXDOMAIN);
  };
}

// Common request for the discovery tests. It lists resolvers and no nameservers, which makes the
// check find the zone's servers by itself. The port parameters are both plain 16-bit numbers,
// resolver first, so swapped arguments would still compile.
dnscheck::Request discoveryRequest(std::uint16_t resolverPort, std::uint16_t authoritativePort,
                                   std::int64_t seconds) {
  dnscheck::Request request;
  request.fqdn = kName;
  request.value = kValue;
  request.timeoutSeconds = seconds;
  request.roundInterval = std::chrono::milliseconds(200);
  request.queryTimeout = std::chrono::milliseconds(300);
  request.resolvers.push_back({"resolver", "127.0.0.1", resolverPort});
  request.authoritativePort = authoritativePort;
  return request;
}

// Which NS names and addresses are asked: every NS name, up to 16, with up to 32
// addresses taken round-robin. 127.0.0.1 to .4 serve the value, 127.0.0.5 does not, and
// nothing listens at .6 to .8.
TEST(PropagationDiscovery, EveryNameServerIsAsked) {
  const auto serves = [](const DNSQuestion& q) { return serving(q); };
  const auto lacks = [](const DNSQuestion&) { return DNSAnswer{}; };
  FakeDNSServer first(serves, "127.0.0.1");
  ASSERT_NE(first.port(), 0);
  std::vector<std::unique_ptr<FakeDNSServer>> others;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    // The two lambdas have different types; the conditional compiles because neither captures
    // anything and both convert to the same function pointer. Giving either a capture would break
    // it.
    others.push_back(std::make_unique<FakeDNSServer>(
        std::string(address) == "127.0.0.5" ? lacks : serves, address, first.port()));
    if (others.back()->port() != first.port()) {
      GTEST_SKIP() << "this system cannot bind further loopback addresses to one port";
    }
  }
  const std::vector<std::string> serving4{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  const std::vector<std::string> lacking4{"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"};
  // `count` NS names of `serving` addresses each, the last one's `last`.
  const auto names = [](std::size_t count, const std::vector<std::string>& serving,
                        const std::vector<std::string>& last) {
    // Only the last name gets the addresses in `last`. If the check cut the list short, the one
    // failing server would go unasked and the run would report success.
    ZoneSetup zone{"example.test", {}};
    for (std::size_t i = 1; i <= count; ++i) {
      zone.servers.push_back(
          {"ns" + std::to_string(i) + ".example.test", i == count ? last : serving});
    }
    return zone;
  };
  struct Case {
    std::string name;
    ZoneSetup zone;
    std::string wantMessage;
    std::size_t wantAddresses;  // in the outcome
  };
  // Six names of four addresses make 24, all of them asked. Nine make 36: three full turns take
  // 27, and the remaining five places go to the fourth addresses of ns1 to ns5, so ns9 keeps
  // three. Taking the addresses name by name would fill 32 places with ns1 to ns8 and never reach
  // ns9. The row with seventeen names fails on the count alone, though every address in it serves
  // the value.
  const Case cases[] = {
      {"six names of four addresses: the sixth is asked", names(6, serving4, lacking4),
       "record not served: ns6.example.test (127.0.0.5), after 1 s", 24},
      {"nine names of four addresses: 32 taken round-robin, the ninth among them",
       names(9, serving4, lacking4), "record not served: ns9.example.test (127.0.0.5), after 1 s",
       32},
      {"eleven names: the eleventh is asked", names(11, {"127.0.0.1"}, {"127.0.0.5"}),
       "record not served: ns11.example.test (127.0.0.5), after 1 s", 11},
      {"sixteen names are asked", names(16, {"127.0.0.1"}, {"127.0.0.5"}),
       "record not served: ns16.example.test (127.0.0.5), after 1 s", 16},
      {"seventeen names are more than can be asked", names(17, {"127.0.0.1"}, {"127.0.0.1"}),
       "propagation check failed: \"example.test\" has 17 name servers, more than 16: list the "
       "ones to ask in DNS_KESTRAN_PROPAGATION_NAMESERVERS",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDNSServer resolver(resolverOf({c.zone}));
    ASSERT_NE(resolver.port(), 0);
    const dnscheck::Outcome outcome =
        dnscheck::checkPropagation(discoveryRequest(resolver.port(), first.port(), 1));
    EXPECT_FALSE(outcome.served);
    EXPECT_EQ(outcome.message, c.wantMessage);
    EXPECT_EQ(outcome.servers.size(), c.wantAddresses);
    std::set<std::string> asked;
    for (const auto& server : outcome.servers) asked.insert(server.name);
    // Checks that no name was lost when addresses were cut to 32. Where discovery itself fails,
    // the outcome lists no servers.
    EXPECT_EQ(asked.size(), c.wantAddresses == 0 ? 0 : c.zone.servers.size());
  }
}

// Separates trouble that ends the check at once from trouble that may pass. Each row's `first`
// disturbs one question, and the rest of a small working zone comes from resolverOf, so the row's
// effect stands alone.
TEST(PropagationDiscovery, DefiniteAndPassingTrouble) {
  FakeDNSServer ns1([](const DNSQuestion& q) { return serving(q); }, "127.0.0.1");
  ASSERT_NE(ns1.port(), 0);
  const ZoneSetup zone{"example.test", {{"ns1.example.test", {"127.0.0.1"}}}};
  struct Case {
    std::string name;
    std::function<std::optional<DNSAnswer>(const DNSQuestion&)> first;
    bool wantServed;
    std::string wantMessage;
    bool definite;  // ends the check at once: no question asked in a second round
  };
  const Case cases[] = {
      {"an NS name with a dot inside a label",
       [](const DNSQuestion& q) -> std::optional<DNSAnswer> {
         if (q.name != "example.test" || q.type != kNS) return std::nullopt;
         DNSAnswer a;
         // This first NS record is sound: 4 + 8 + 5 + 1 = 18 bytes. One bad name beside it is
         // still enough to fail the check, rather than being left out.
         a.records.push_back(DNSRecord{q.name, kNS, std::string("\3ns1\7example\4test\0", 18)});
         a.records.push_back(
             DNSRecord{q.name, kNS, std::string("\10ns1.evil\7example\4test\0", 23)});
         return a;
       },
       false, "propagation check failed: unsupported name in the answer for \"example.test\"",
       true},
      {"the SOA question times out at first, then is answered",
       [](const DNSQuestion& q) -> std::optional<DNSAnswer> {
         // The resolver is asked twice within one round, so failing the counts 1 and 2 spoils the
         // whole first round. The success expected here must come from a later one.
         if (q.name == "example.test" && q.type == kSOA && q.count <= 2) return dropped();
         return std::nullopt;
       },
       true, "", false},
      {"SERVFAIL from the resolver at first, then an answer",
       [](const DNSQuestion& q) -> std::optional<DNSAnswer> {
         if (q.name == "example.test" && q.type == kNS && q.count <= 2) return rcode(kSERVFAIL);
         return std::nullopt;
       },
       true, "", false},
      {"the SOA question always times out: the cause at the end",
       [](const DNSQuestion& q) -> std::optional<DNSAnswer> {
         if (q.name == "example.test" && q.type == kSOA) return dropped();
         return std::nullopt;
       },
       false,
       "propagation check failed: SOA query for \"example.test\": Timeout while contacting DNS "
       "servers",
       false},
      {"an NS name without address is definite",
       [](const DNSQuestion& q) -> std::optional<DNSAnswer> {
         // Answers both the A and the AAAA question without data, as opposed to an error or
         // silence. That the reply is definite is why the check does not wait for another round.
         if (q.name == "ns1.example.test") return DNSAnswer{};
         return std::nullopt;
       },
       false,
       "propagation check failed: name server \"ns1.example.test\" has no address (DNS server "
       "returned answer with no data)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDNSServer resolver(resolverOf({zone}, c.first));
    ASSERT_NE(resolver.port(), 0);
    const dnscheck::Outcome outcome =
        dnscheck::checkPropagation(discoveryRequest(resolver.port(), ns1.port(), 2));
    EXPECT_EQ(outcome.served, c.wantServed);
    EXPECT_EQ(outcome.message, c.wantMessage);
    if (c.definite) {
      // The resolver's channel tries each question twice; a later round would ask more.
      for (const auto& q : resolver.questions()) EXPECT_LE(q.count, 2) << q.name;
    }
  }
}

// A wildcard CNAME covers the name until the record is published there; a resolver
// keeps giving the CNAME it cached. The chain is found again each round at the zone's
// own servers, and the run ends where the record now is.
TEST(PropagationDiscovery, ChainFoundAgainAtTheZoneServers) {
  // 127.0.0.1 serves example.test, where the wildcard covers the name for the first two
  // CNAME questions; 127.0.0.2 serves cdn.test, whose lb.cdn.test never has the value.
  FakeDNSServer zoneServer(
      [](const DNSQuestion& q) {
        // The zone's own server gives the wildcard's CNAME twice. From the third CNAME question
        // on, serving returns no data and the chain ends at kName.
        if (q.type == kCNAME && q.name == kName && q.count <= 2) {
          return cname(kName, "lb.cdn.test");
        }
        // The first TXT question at kName still fails, so one more round is needed after the chain
        // has changed. The second is answered with the value.
        if (q.type == kTXT && q.name == kName && q.count <= 1) return rcode(kNXDOMAIN);
        return serving(q);
      },
      "127.0.0.1");
  ASSERT_NE(zoneServer.port(), 0);
  FakeDNSServer cdnServer([](const DNSQuestion&) { return DNSAnswer{}; }, "127.0.0.2",
                          zoneServer.port());
  if (cdnServer.port() != zoneServer.port()) {
    GTEST_SKIP() << "this system cannot bind a second loopback address to the same port";
  }
  FakeDNSServer resolver(resolverOf({{"example.test", {{"ns1.example.test", {"127.0.0.1"}}}},
                                     {"cdn.test", {{"ns.cdn.test", {"127.0.0.2"}}}}},
                                    [](const DNSQuestion& q) -> std::optional<DNSAnswer> {
                                      // The resolver never stops giving the old CNAME. A check
                                      // that took the chain from here each round would stay at
                                      // lb.cdn.test until the time ran out.
                                      if (q.name == kName && q.type == kCNAME)
                                        return cname(kName, "lb.cdn.test");
                                      return std::nullopt;
                                    }));
  ASSERT_NE(resolver.port(), 0);
  const dnscheck::Outcome outcome =
      dnscheck::checkPropagation(discoveryRequest(resolver.port(), zoneServer.port(), 5));
  EXPECT_TRUE(outcome.served) << outcome.message;
  // Only the servers of the last round's zone are reported; ns.cdn.test, asked earlier, must be
  // gone from the outcome.
  ASSERT_EQ(outcome.servers.size(), 1u);
  EXPECT_EQ(outcome.servers[0].name, "ns1.example.test");
  EXPECT_TRUE(outcome.servers[0].served);
  bool cdnAsked = false;
  for (const auto& q : cdnServer.questions()) cdnAsked |= q.type == kTXT;
  EXPECT_TRUE(cdnAsked);  // the first rounds did end at the wildcard's target
  for (const auto& q : zoneServer.questions()) EXPECT_FALSE(q.recursionDesired);
}

// NXDOMAIN to every question means that the climb from kName through its parents finds no zone.
// The message quotes the name asked for, not the parent where the search stopped.
TEST(PropagationPoll, NoSOAFound) {
  FakeDNSServer resolver([](const DNSQuestion&) { return rcode(kNXDOMAIN); });
  dnscheck::Request request;
  request.fqdn = kName;
  request.value = kValue;
  request.timeoutSeconds = 5;
  request.queryTimeout = std::chrono::milliseconds(300);
  request.resolvers.push_back({"resolver", "127.0.0.1", resolver.port()});
  const dnscheck::Outcome outcome = dnscheck::checkPropagation(request);
  EXPECT_FALSE(outcome.served);
  EXPECT_EQ(outcome.message, "propagation check failed: no SOA found for \"" + kName + "\"");
}

}  // namespace
