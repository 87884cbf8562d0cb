// Following the broker's redirects: where a Location leads, and what the next
// request carries.
//
// A 301, 302, 303, 307 or 308 answer with a Location is followed; any other answer is
// final. At most kMaxRequests requests go out in all. 301-303 turn the request into a
// GET without a body, 307 and 308 repeat it. Every follow-up carries a Referer (the
// previous URL without user information), except from https to http. The API key
// goes only to the first request's host or a subdomain of it, on any port, and never
// over http once the chain has used https; host names compare as name resolution
// compares them (ASCII letters without regard to case, every other byte exactly, one
// final dot ignored), IP literals only to the same address in the same zone, never as
// a name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "broker/request_url.h"

namespace broker {

// Every request of a call, the first included.
inline constexpr int kMaxRequests = 10;

// Whether an answer with `status` and `location` (empty when there is none) is
// followed.
bool isFollowedRedirect(int status, std::string_view location);

// The URL a redirect leads to: `location` resolved against `base` (RFC 3986, 5.2),
// dot segments removed and never climbing above the root; an escaped dot is never
// turned into a literal one. A Location that does not parse fails with
// `failed to parse Location header "LOC": parse "LOC": cause`.
base::Result<std::string> resolveLocation(const RequestURL& base, std::string_view location);

// The Referer header for a request that follows `previous`: its URL without user
// information or fragment.
std::string refererFor(const RequestURL& previous);

// True when `host` is `original` or a subdomain of it, as the header comment says. A
// final dot makes no difference: "broker.test." is broker.test.
bool isSameHostOrSubdomain(std::string_view host, std::string_view original);

// What one request of the chain sends beyond its URL.
struct Hop {
  bool post = true;     // POST with the body; otherwise GET without one
  bool sendKey = true;  // X-Api-Key goes along
  std::optional<std::string> referer;
};

// A redirect answer and where it leads.
struct RedirectStep {
  int status = 0;
  int sent = 0;           // requests sent so far, this one included
  bool sawHTTPS = false;  // an earlier request of the chain used https
  Hop hop;                // what the request that got this answer carried
  const RequestURL& original;
  const RequestURL& current;
  const RequestURL& next;
};

// "stopped after 10 redirects" once `sent` requests have used up kMaxRequests: checked
// before the Location is even read, so that the limit is what a tenth redirect meets.
std::optional<base::Error> redirectLimit(int sent);

// The request that follows, or the redirect limit's error once kMaxRequests have gone
// out.
base::Result<Hop> nextHop(const RedirectStep& step);

}  // namespace broker
