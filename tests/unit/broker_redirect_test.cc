// What the request after a redirect carries: method and body, Referer, and whether
// the API key goes along.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "broker/redirect.h"

namespace {

broker::RequestURL url(const std::string& text) {
  auto parsed = broker::parseRequestURL(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed.value() : broker::RequestURL{};
}

TEST(NextHop, MethodRefererAndKey) {
  const broker::RequestURL original = url("https://broker.example/v1/acme/present");
  struct Case {
    const char* name;
    int status;
    bool post;      // the answered request was a POST
    bool sawHTTPS;  // an earlier request used https
    std::string current;
    std::string next;
    bool wantPost;
    std::optional<std::string> wantReferer;
    bool wantKey;
  };
  const Case cases[] = {
      {"302 turns a POST into a GET", 302, true, false, "https://broker.example/v1/acme/present",
       "https://broker.example/v2/present", false, "https://broker.example/v1/acme/present", true},
      {"301 and 303 alike", 303, true, false, "https://broker.example/a",
       "https://broker.example/b", false, "https://broker.example/a", true},
      {"307 repeats the POST", 307, true, false, "https://broker.example/a",
       "https://broker.example/b", true, "https://broker.example/a", true},
      {"308 after a GET stays a GET", 308, false, false, "https://broker.example/a",
       "https://broker.example/b", false, "https://broker.example/a", true},
      {"another port of the same host gets the key", 307, true, false, "https://broker.example/a",
       "https://BROKER.example:8443/b", true, "https://broker.example/a", true},
      {"a subdomain gets the key", 307, true, false, "https://broker.example/a",
       "https://eu.broker.example/b", true, "https://broker.example/a", true},
      {"another host does not", 307, true, false, "https://broker.example/a",
       "https://evil.example/b", true, "https://broker.example/a", false},
      {"a name ending in the host is no subdomain", 307, true, false, "https://broker.example/a",
       "https://evilbroker.example/b", true, "https://broker.example/a", false},
      {"KELVIN SIGN is not k", 307, true, false, "https://broker.example/a",
       "https://bro\xe2\x84\xaa"
       "er.example/b",
       true, "https://broker.example/a", false},
      {"https to http: no Referer, no key", 307, true, false, "https://broker.example/a",
       "http://broker.example/b", true, std::nullopt, false},
      {"http after an earlier https: no key", 307, true, true, "http://broker.example/a",
       "http://broker.example/b", true, "http://broker.example/a", false},
      {"the Referer has no user information", 302, true, false,
       "https://u:secret@broker.example/a?q=1", "https://broker.example/b", false,
       "https://broker.example/a?q=1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const broker::RequestURL current = url(c.current);
    const broker::RequestURL next = url(c.next);
    broker::Hop hop;
    hop.post = c.post;
    const auto got = broker::nextHop({c.status, 2, c.sawHTTPS, hop, original, current, next});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got.value().post, c.wantPost);
    EXPECT_EQ(got.value().referer, c.wantReferer);
    EXPECT_EQ(got.value().sendKey, c.wantKey);
  }
}

TEST(NextHop, StopsAfterTenRequests) {
  const broker::RequestURL first = url("http://broker.example/a");
  const broker::RequestURL next = url("http://broker.example/b");
  EXPECT_TRUE(broker::nextHop({302, broker::kMaxRequests - 1, false, {}, first, first, next}));
  const auto stopped = broker::nextHop({302, broker::kMaxRequests, false, {}, first, first, next});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stopped after 10 redirects");
  // The same limit, asked before the tenth answer's Location is read.
  EXPECT_FALSE(broker::redirectLimit(broker::kMaxRequests - 1));
  const auto limit = broker::redirectLimit(broker::kMaxRequests);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->message(), "stopped after 10 redirects");
}

TEST(IsFollowedRedirect, OnlyRedirectsWithALocation) {
  for (const int status : {301, 302, 303, 307, 308}) {
    EXPECT_TRUE(broker::isFollowedRedirect(status, "/x")) << status;
    EXPECT_FALSE(broker::isFollowedRedirect(status, "")) << status;
  }
  for (const int status : {200, 300, 304, 305, 306, 309, 404}) {
    EXPECT_FALSE(broker::isFollowedRedirect(status, "/x")) << status;
  }
}

}  // namespace
