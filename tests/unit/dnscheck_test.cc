#include <gtest/gtest.h>

#include <atomic>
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
constexpr int kNXDOMAIN = 3, kSERVFAIL = 2, kREFUSED = 5;

TEST(PropagationVerdict, RuleAndMessage) {
  struct Case {
    std::string name;
    std::vector<Target> targets;
    dnscheck::Verdict want;
    std::string message;  // for 30 s
  };
  const auto t = [](std::string name, std::string address, State state) {
    return Target{std::move(name), std::move(address), state};
  };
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

TEST(PropagationVerdict, ValuesAndNames) {
  EXPECT_TRUE(dnscheck::servesValue({"other", "abc"}, "abc"));
  EXPECT_FALSE(dnscheck::servesValue({"abc "}, "abc"));
  EXPECT_FALSE(dnscheck::servesValue({"ABC"}, "abc"));
  EXPECT_FALSE(dnscheck::servesValue({}, "abc"));
  EXPECT_TRUE(dnscheck::sameName("Example.ORG.", "example.org"));
  EXPECT_FALSE(dnscheck::sameName("example.org", "example.org.uk"));
  EXPECT_EQ(dnscheck::parentName("_acme-challenge.example.org."), "example.org");
  EXPECT_EQ(dnscheck::parentName("org"), "");
}

const std::string kName = "_acme-challenge.example.test";
const std::string kValue = "4wEo4ohUdHsNQ_token-value";

DNSAnswer txt(const std::string& owner, std::vector<std::string> strings) {
  DNSAnswer a;
  a.records.push_back(DNSRecord{owner, kTXT, testing_support::txtData(strings)});
  return a;
}
DNSAnswer rcode(int code) {
  DNSAnswer a;
  a.rcode = code;
  return a;
}
DNSAnswer cname(const std::string& owner, const std::string& target) {
  DNSAnswer a;
  a.records.push_back(DNSRecord{owner, kCNAME, testing_support::encodeName(target)});
  return a;
}
DNSAnswer dropped() {
  DNSAnswer a;
  a.drop = true;
  return a;
}

// Serves the value at `name` (no CNAME there).
DNSAnswer serving(const DNSQuestion& q, const std::string& name = kName) {
  if (q.type == kTXT && q.name == name) return txt(name, {kValue});
  return DNSAnswer{};
}

struct PollCase {
  std::string name;
  std::vector<FakeDNSServer::Handler> servers;  // each on its own port of 127.0.0.1
  std::vector<std::string> extraEntries;        // configured entries that are no server
  bool wantServed;
  std::string wantMessage;          // the whole message; "PORT0" stands for the first port
  std::vector<bool> wantPerServer;  // "served" per address asked, in order
  std::function<void(const std::vector<std::vector<DNSQuestion>>&)> check;
};

// The poll against configured servers: each case's servers run as fake servers on
// loopback, the check asks them with short rounds.
TEST(PropagationPoll, AgainstFakeServers) {
  const FakeDNSServer::Handler serves = [](const DNSQuestion& q) { return serving(q); };
  const auto lagging = [](const DNSQuestion& q) {
    // Serves from its third TXT question on: two rounds without the record.
    if (q.type == kTXT && q.count >= 3) return txt(kName, {kValue});
    return DNSAnswer{};
  };
  const auto chain = [](const DNSQuestion& q) {
    if (q.type == kCNAME && q.name == kName) return cname(kName, "step1.other.test");
    if (q.type == kCNAME && q.name == "step1.other.test")
      return cname("step1.other.test", "final.other.test");
    return serving(q, "final.other.test");
  };
  const PollCase cases[] = {
      {"all serve", {serves, serves}, {}, true, "", {true, true}, nullptr},
      {"one lags, then serves",
       {serves, lagging},
       {},
       true,
       "",
       {true, true},
       [](const auto& asked) {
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
         a.truncate = true;
         return a;
       }},
       {},
       true,
       "",
       {true},
       [](const auto& asked) {
         bool udp = false, tcp = false;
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
           EXPECT_TRUE(q.recursionDesired);
           if (q.type == kTXT) {
             EXPECT_EQ(q.name, "final.other.test");
           }
         }
       }},
      {"CNAME to a name outside the host name characters",
       {[](const DNSQuestion& q) {
         if (q.name == kName) return cname(kName, "a$b.example.test");
         return serving(q, "a$b.example.test");
       }},
       {},
       false,
       "propagation check failed: CNAME query for \"a\\\\$b.example.test\": Misformatted domain "
       "name",
       {},
       [](const auto& asked) {
         // c-ares 1.18 would send the name and 1.34 would not: neither does.
         for (const auto& q : asked[0]) EXPECT_EQ(q.name, kName);
       }},
      {"CNAME loop",
       {[](const DNSQuestion& q) {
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
      {"value split into character-strings",
       {[](const DNSQuestion& q) {
         if (q.type != kTXT) return DNSAnswer{};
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
      {"an address the host cannot send to is skipped",
       {serves},
       {"fe80::1"},  // link-local without an interface: the send fails at once
       true,
       "",
       {true},
       nullptr},
      {"only addresses the host cannot send to",
       {},
       {"fe80::1"},
       false,
       // The CNAME step, which goes to the same servers, fails first.
       "propagation check failed: CNAME query for \"" + kName + "\": Could not contact DNS servers",
       {},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakeDNSServer>> servers;
    dnscheck::Request request;
    request.fqdn = kName + ".";
    request.value = kValue;
    request.timeoutSeconds = 1;
    request.roundInterval = std::chrono::milliseconds(200);
    request.queryTimeout = std::chrono::milliseconds(300);
    std::string message = c.wantMessage;
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      servers.push_back(std::make_unique<FakeDNSServer>(c.servers[i]));
      const std::string port = std::to_string(servers.back()->port());
      ASSERT_NE(servers.back()->port(), 0);
      request.nameservers.push_back({"127.0.0.1:" + port, "127.0.0.1", servers.back()->port()});
      const std::string mark = "PORT" + std::to_string(i);
      if (const auto at = message.find(mark); at != std::string::npos) {
        message.replace(at, mark.size(), port);
      }
    }
    for (const std::string& entry : c.extraEntries)
      request.nameservers.push_back({entry, entry, 53});

    const dnscheck::Outcome outcome = dnscheck::checkPropagation(request);
    EXPECT_EQ(outcome.served, c.wantServed);
    EXPECT_EQ(outcome.message, message);
    std::vector<bool> perServer;
    for (const auto& s : outcome.servers) perServer.push_back(s.served);
    EXPECT_EQ(perServer, c.wantPerServer);
    std::vector<std::vector<DNSQuestion>> asked;
    for (const auto& s : servers) asked.push_back(s->questions());
    for (const auto& questions : asked) {
      // No EDNS, as with c-ares 1.18; 1.34 adds an OPT record unless told otherwise.
      for (const auto& q : questions) EXPECT_FALSE(q.additional) << q.name;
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
  ASSERT_NE(ns1.port(), 0);
  FakeDNSServer ns2(
      [](const DNSQuestion& q) {
        if (q.type == kTXT && q.count >= 2) return serving(q);
        return DNSAnswer{};
      },
      "127.0.0.2", ns1.port());
  if (ns2.port() == 0) {
    GTEST_SKIP() << "this system cannot bind a second loopback address (127.0.0.2) to the "
                    "same port: Wine cannot; Windows and Linux can";
  }
  ASSERT_EQ(ns2.port(), ns1.port());
  FakeDNSServer resolver([](const DNSQuestion& q) {
    DNSAnswer a;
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
    a.delay = std::chrono::milliseconds(500);
    return a;
  });
  ASSERT_NE(server.port(), 0);
  dnscheck::Request request;
  request.fqdn = kName;
  request.value = kValue;
  request.timeoutSeconds = 4;
  request.roundInterval = std::chrono::milliseconds(50);
  request.queryTimeout = std::chrono::milliseconds(900);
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
  request.timeoutSeconds = 10;
  request.roundInterval = std::chrono::milliseconds(200);
  request.queryTimeout = std::chrono::milliseconds(300);
  request.resolvers.push_back({"silent", "127.0.0.1", silent.port()});
  request.resolvers.push_back({"resolver", "127.0.0.1", resolver.port()});
  request.authoritativePort = ns1.port();
  const dnscheck::Outcome outcome = dnscheck::checkPropagation(request);
  EXPECT_TRUE(outcome.served) << outcome.message;
  const auto key = [](const DNSQuestion& q) { return q.name + "/" + std::to_string(q.type); };
  std::set<std::string> first, second;
  for (const auto& q : silent.questions()) first.insert(key(q));
  for (const auto& q : resolver.questions()) second.insert(key(q));
  EXPECT_EQ(first, second);
  EXPECT_GE(second.size(), 5u);  // CNAME, SOA twice, NS, A and AAAA
}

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
