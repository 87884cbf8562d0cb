/*
 * Checks how AnswerDecoder turns a JSON body into Status, Error and Data. Most tests are tables
 * whose bodies go through decode(), which feeds the decoder until it wants no more, finishes it if
 * the input ran out first, and takes the answer. Bodies are usually run under three ways of
 * feeding, so a result that depends on where the input is split shows up as a failure. Further
 * tests cover the bounds on text, names and nesting, and the teardown of deeply nested values.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>
#include <vector>

#include "broker/decode.h"

namespace {

using broker::AnswerDecoder;
using broker::APIResponse;

// Data as JSON text for comparisons; "-" when it holds no value.
std::string dataText(const APIResponse& response) {
  // A lone minus sign is not JSON, so no serialized value can be mistaken for the missing one.
  return response.Data ? boost::json::serialize(*response.Data) : "-";
}

// How the body reaches the decoder: whole, byte by byte, or in two uneven halves.
enum class Feeding { whole, byteByByte, halves };

APIResponse decode(std::string_view body, Feeding feeding,
                   broker::DataUse use = broker::DataUse::whole,
                   std::size_t listingBound = broker::kMaxListingBytes) {
  // A fresh decoder for each call, so nothing carries over between feedings of the same body.
  AnswerDecoder decoder(use, listingBound);
  bool wantsMore = true;
  switch (feeding) {
    case Feeding::whole:
      wantsMore = decoder.feed(body);
      break;
    case Feeding::byteByByte:
      // Stops at the first false, as a caller reading from a network would. An empty body is never
      // fed at all here and goes straight to finish(), while the whole feeding passes one empty
      // part.
      for (std::size_t i = 0; i < body.size() && wantsMore; ++i) {
        wantsMore = decoder.feed(body.substr(i, 1));
      }
      break;
    case Feeding::halves:
      // The split falls at a third of the body, rounded down: a 14-byte body is fed as 4 and 10
      // bytes.
      wantsMore = decoder.feed(body.substr(0, body.size() / 3));
      if (wantsMore) wantsMore = decoder.feed(body.substr(body.size() / 3));
      break;
  }
  // finish() tells the decoder that the input has ended, which matters only while it still waits
  // for more. Once feed() has returned false the answer is settled and can be taken directly.
  if (wantsMore) decoder.finish();
  return decoder.take();
}

// An empty `status` or `error` stands both for a member that never came and for one that was
// rejected; these tests do not tell the two apart.
struct Case {
  std::string name;
  std::string body;
  std::string status, error;
  std::string data;  // serialized, "-" for none
};

// Holds one body to the same result under each feeding. The number in the failure message is the
// enum value: 0 for whole, 1 for byte by byte, 2 for halves.
void expectDecodes(const Case& c) {
  for (Feeding feeding : {Feeding::whole, Feeding::byteByByte, Feeding::halves}) {
    const APIResponse got = decode(c.body, feeding);
    const std::string how = c.name + " (feeding " + std::to_string(static_cast<int>(feeding)) + ")";
    EXPECT_EQ(got.Status, c.status) << how;
    EXPECT_EQ(got.Error, c.error) << how;
    EXPECT_EQ(dataText(got), c.data) << how;
  }
}

TEST(AnswerDecoder, ReadsTheFirstObjectOnly) {
  // Whatever follows the closing brace of the first object has no effect, even an extra brace that
  // would make the whole body malformed. Members of nested objects do not count either: the
  // "status" inside "x" must not reach Status.
  const Case cases[] = {
      {"all three", R"({"status":"ok","error":"e","data":{"domains":["a.example","b.example"]}})",
       "ok", "e", R"({"domains":["a.example","b.example"]})"},
      {"white space first", " \t\r\n{ \"status\" : \"failed\" }", "failed", "", "-"},
      {"trailing text", R"({"status":"ok"}garbage<<)", "ok", "", "-"},
      {"second value ignored", R"({"status":"a"} {"status":"b"})", "a", "", "-"},
      {"broken after the value", R"({"error":"x"}})", "", "x", "-"},
      {"empty object", "{}", "", "", "-"},
      {"escapes decoded", R"({"status":"\u004fK\n\"\\\/ \ud83d\ude00"})", "OK\n\"\\/ \U0001F600",
       "", "-"},
      {"unknown members skipped",
       R"({"x":{"status":"nested"},"y":[1,{"error":"n"}],"status":"top"})", "top", "", "-"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

TEST(AnswerDecoder, StoresNothingUnlessTheBodyStartsWithACompleteObject) {
  // In the cases cut short, "status" has already been read completely, yet it must come out empty:
  // members count only once the closing brace of the object has arrived. The trailing comma shows
  // the same for an object that is closed but malformed.
  const Case cases[] = {
      {"empty body", "", "", "", "-"},
      {"only white space", "  \n ", "", "", "-"},
      {"HTML", "<html><body>502 Bad Gateway</body></html>", "", "", "-"},
      {"cut short in a string", R"({"status":"failed","error":"never compl)", "", "", "-"},
      {"cut short after a member", R"({"status":"failed","error":"x",)", "", "", "-"},
      {"cut short before the brace", R"({"status":"failed","data":[1]  )", "", "", "-"},
      {"trailing comma", R"({"status":"failed",})", "", "", "-"},
      {"single quotes", R"({'status':'failed'})", "", "", "-"},
      {"array", R"([{"status":"failed"}])", "", "", "-"},
      {"string", R"("failed")", "", "", "-"},
      {"number", "42", "", "", "-"},
      {"true", "true", "", "", "-"},
      {"null", "null", "", "", "-"},
      {"control byte in a string", "{\"status\":\"a\x01\"}", "", "", "-"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

TEST(AnswerDecoder, MatchesKeysExactlyThenWithoutCase) {
  // An exact and a folded spelling name the same field with equal rank, so the later member wins
  // in either order. The bytes C5 BF are U+017F, the long s, which folds to "s". A key that is
  // longer, shorter or has a trailing space does not match.
  const Case cases[] = {
      {"capital S", R"({"Status":"error"})", "error", "", "-"},
      {"all capitals", R"({"STATUS":"x","ERROR":"y","DATA":true})", "x", "y", "true"},
      {"Unicode folding", "{\"\xc5\xbftatus\":\"long s\"}", "long s", "", "-"},
      {"no near misses", R"({"statuses":"x","err":"y","Data ":1})", "", "", "-"},
      {"exact then folded: last wins", R"({"status":"exact","Status":"folded"})", "folded", "",
       "-"},
      {"folded then exact: last wins", R"({"Status":"folded","status":"exact"})", "exact", "", "-"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

TEST(AnswerDecoder, SkipsMembersOfTheWrongType) {
  // A member of the wrong type is passed over as if it were absent: after "a", an object and an
  // array, Error is still "a". Null is a wrong type here too, so unlike in "data" it does not
  // clear an earlier value.
  const Case cases[] = {
      {"number status", R"({"status":5,"error":"e"})", "", "e", "-"},
      {"null keeps the earlier value", R"({"status":"failed","status":null})", "failed", "", "-"},
      {"wrong type keeps the earlier value", R"({"error":"a","error":{"b":1},"error":[2]})", "",
       "a", "-"},
      {"later string wins", R"({"status":"a","status":"b"})", "b", "", "-"},
      {"bool and array", R"({"status":true,"error":["x"],"data":"d"})", "", "", R"("d")"},
      {"skipped member does not stop the rest", R"({"status":{"deep":[{}]},"error":"after"})", "",
       "after", "-"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

TEST(AnswerDecoder, DataTakesAnyValueAndNullClearsIt) {
  // Numbers are held as doubles and serialized with an exponent, so 1 comes back as 1E0.
  // 18446744073709551615 is 2^64-1, which a double cannot hold; it rounds to 2^64 and prints as
  // 1.8446744073709552E19. A null leaves Data without a value rather than holding a JSON null.
  const Case cases[] = {
      {"object", R"({"data":{"a":[1,2.5,"s",true,null,{}]}})", "", "",
       R"({"a":[1E0,2.5E0,"s",true,null,{}]})"},
      {"string", R"({"data":"s"})", "", "", R"("s")"},
      {"number as double", R"({"data":18446744073709551615})", "", "", "1.8446744073709552E19"},
      {"false", R"({"data":false})", "", "", "false"},
      {"null", R"({"data":null})", "", "", "-"},
      {"null clears", R"({"data":{"a":1},"data":null})", "", "", "-"},
      {"value after null", R"({"data":null,"data":["x"]})", "", "", R"(["x"])"},
      {"last of several", R"({"data":[1],"DATA":{"b":"c"}})", "", "", R"({"b":"c"})"},
      {"duplicate keys inside: last wins", R"({"data":{"k":1,"k":2}})", "", "", R"({"k":2E0})"},
      {"status inside data is data", R"({"data":{"status":"inner"},"status":"outer"})", "outer", "",
       R"({"status":"inner"})"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

TEST(AnswerDecoder, ReplacesInvalidUTF8InStringsAndKeys) {
  // Replacement is per byte: E2 82 without its third byte gives two U+FFFD, and the quote after it
  // must still end the string. The literals are broken before "b" and "atus" because a C++ hex
  // escape takes in every hex digit that follows it.
  const Case cases[] = {
      {"status",
       "{\"status\":\"a\xff"
       "b\"}",
       "a\xef\xbf\xbd"
       "b",
       "", "-"},
      {"split sequence stays whole", "{\"error\":\"\xc3\xa9\xe2\x82\"}", "",
       "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd", "-"},
      {"data key and value", "{\"data\":{\"k\xff\":[\"v\xc3\"]}}", "", "",
       "{\"k\xef\xbf\xbd\":[\"v\xef\xbf\xbd\"]}"},
      {"key of a member",
       "{\"st\xff"
       "atus\":\"x\"}",
       "", "", "-"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

TEST(AnswerDecoder, ReplacesUnpairedSurrogateEscapes) {
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"lone high in the error", R"({"status":"failed","error":"disk \ud83d full"})", "failed",
       "disk " + fffd + " full", "-"},
      {"lone low", R"({"error":"\udE00x"})", "", fffd + "x", "-"},
      {"reversed pair", R"({"error":"\ude00\ud83d"})", "", fffd + fffd, "-"},
      {"high at the end of the string", R"({"error":"a\uD800"})", "", "a" + fffd, "-"},
      {"high before another escape", R"({"error":"\ud800\n\ud800\u0041"})", "",
       fffd + "\n" + fffd + "A", "-"},
      {"high, then a whole pair", R"({"error":"\ud800\ud83d\ude00"})", "", fffd + "\U0001F600",
       "-"},
      {"pair still decoded", R"({"error":"\uD83D\uDE00"})", "", "\U0001F600", "-"},
      {"in a skipped member's key and value",
       R"({"\udfff":"\ud800","status":"failed","x":{"\ud800k":["\udc00"]}})", "failed", "", "-"},
      {"in a key: no match", R"({"st\ud800atus":"failed"})", "", "", "-"},
      {"in data", R"({"data":{"k\ud800":["\udc00v"]}})", "", "",
       "{\"k" + fffd + "\":[\"" + fffd + "v\"]}"},
      // Still malformed: the escapes around the surrogate are broken.
      {"high, then a bad escape", R"({"status":"failed","error":"\ud800\x"})", "", "", "-"},
      {"high, then bad hex digits", R"({"status":"failed","error":"\ud800\udc0g"})", "", "", "-"},
      {"lone low with a short escape", R"({"status":"failed","error":"\udc0"})", "", "", "-"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

// Data as a list of doubles: every number in a top-level "data" array.
std::vector<double> numbersIn(std::string_view body) {
  std::vector<double> numbers;
  const APIResponse got = decode(body, Feeding::byteByByte);
  // The cases below each expect at least two numbers, so this list of one fails the size check
  // when Data is missing or is not an array.
  if (!got.Data || !got.Data->is_array()) return {-12345};
  for (const auto& v : got.Data->as_array()) numbers.push_back(v.to_number<double>());
  return numbers;
}

TEST(AnswerDecoder, TakesNumbersOfAnySizeOrExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  // Long enough that a number's value depends on counting its digits together with its exponent,
  // since 5000 zeros alone go far beyond the range of a double.
  const std::string zeros(5000, '0');
  struct NumberCase {
    std::string name, numbers;
    std::vector<double> want;
  };
  // Digits and exponent must be weighed together. A 1 with 5000 zeros and e-5000 is exactly 1, and
  // 0.(5000 zeros)25 is 25e-5002, which e5001 brings back to 2.5. Too large a result becomes
  // infinity and too small a one zero, each keeping its sign; a zero stays zero whatever its
  // exponent.
  const NumberCase cases[] = {
      {"exponent past 32 bits",
       "1e2147483648,-1e2147483648,1E+99999999999999999999",
       {inf, -inf, inf}},
      {"negative exponent past 32 bits", "1e-2147483649,-1e-99999999999999999999", {0.0, -0.0}},
      {"zero with any exponent", "0e99999999999,-0.0e400,0e400,0.000e-5", {0.0, -0.0, 0.0, 0.0}},
      {"in range", "1.5e3,-2E-2,1e308,4.9e-324,123", {1500, -0.02, 1e308, 4.9e-324, 123}},
      {"just out of range", "1e309,-2e400,1e-400", {inf, -inf, 0.0}},
      {"many digits",
       "1" + zeros + ",-0." + zeros + "1,1" + zeros + "e-5000,0." + zeros + "25e5001",
       {inf, -0.0, 1.0, 2.5}},
      {"many digits, exponent past 32 bits",
       "1" + zeros + "e-4294967296,0." + zeros + "1e4294967296",
       {0.0, inf}},
  };
  for (const auto& c : cases) {
    const std::vector<double> got = numbersIn(R"({"status":"failed","data":[)" + c.numbers + "]}");
    // An assertion that ends the test, because the loop below indexes both lists by the size of
    // `got`.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i]) << c.name << " #" << i;
      // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(got[i]), std::signbit(c.want[i])) << c.name << " #" << i;
    }
  }
  // Where no number is kept, such numbers are skipped like any other wrong type.
  expectDecodes({"skipped", R"({"status":1e99999999999,"error":-1e-99999999999,"status":"failed"})",
                 "failed", "", "-"});
  // Malformed numbers stay malformed, however long.
  for (const std::string& bad :
       std::vector<std::string>{"1." + zeros + "e", "-" + zeros, "1" + zeros + "e+",
                                "1" + zeros + ".x", "0" + zeros, "1" + zeros + ".e5"}) {
    // "n" is a member the decoder skips, and still a malformed number there voids the object,
    // including the status read before it. The case name takes the first 12 characters to keep
    // thousands of zeros out of the failure message.
    expectDecodes({bad.substr(0, 12), R"({"status":"failed","n":)" + bad + "}", "", "", "-"});
  }
}

TEST(AnswerDecoder, CutsStatusAndErrorAt64KiB) {
  const std::size_t cap = broker::kMaxAnswerTextBytes;
  const std::string a(cap, 'a');
  const std::string cut = " [cut]";
  const std::string fffd = "\xef\xbf\xbd";
  // The cap counts decoded bytes and keeps whole characters, and the marker comes on top of it.
  // With cap-1 letters, the two bytes of U+00E9 would reach cap+1, so the character is dropped
  // entirely; with cap-2 letters it ends exactly at the cap and nothing is cut. Being cut belongs
  // to one value: a later short "error" replaces the cut one without a marker.
  const Case cases[] = {
      {"exactly the bound", R"({"status":")" + a + R"(","error":")" + a + "\"}", a, a, "-"},
      {"one byte more", R"({"status":"failed","error":")" + a + "b\"}", "failed", a + cut, "-"},
      {"much more", R"({"error":")" + a + std::string(200000, 'b') + "\"}", "", a + cut, "-"},
      {"a character across the bound", R"({"error":")" + a.substr(1) + "\xc3\xa9" + "\"}", "",
       a.substr(1) + cut, "-"},
      {"a character ending at the bound", R"({"error":")" + a.substr(2) + "\xc3\xa9" + "\"}", "",
       a.substr(2) + "\xc3\xa9", "-"},
      {"an escape across the bound", R"({"error":")" + a.substr(1) + R"(\u00e9"})", "",
       a.substr(1) + cut, "-"},
      {"invalid bytes count as replaced",
       R"({"error":")" + std::string(cap / 3 + 1, '\xff') + "\"}", "",
       [&] {
         std::string s;
         // An invalid byte costs the three bytes of its replacement, so cap/3 of them, rounded
         // down, are the most that fit; the body holds one more.
         for (std::size_t i = 0; i < cap / 3; ++i) s += fffd;
         return s + cut;
       }(),
       "-"},
      {"status too", R"({"status":")" + a + "xyz\"}", a + cut, "", "-"},
      {"a later short text replaces a cut one", R"({"error":")" + a + "b\",\"error\":\"short\"}",
       "", "short", "-"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

TEST(AnswerDecoder, KeepsOfDataOnlyWhatTheListingReads) {
  struct ListingCase {
    std::string name, body;
    std::string data;  // Data kept for the listing, serialized; "-" for none
  };
  // The listing keeps the non-blank strings of one array, "domains", or "provisioned" as long as
  // no "domains" has come in the same data. Any other kind of value keeps its kind but loses its
  // content: an object becomes {}, a string "", a number 0 and a boolean false. Names inside data
  // must match in letter case, although "data" itself is matched without it.
  const ListingCase cases[] = {
      {"unused members and elements dropped",
       R"({"data":{"other":"x","domains":["a",1,"",{"k":"v"},["b"]," c ",null],"z":[1]}})",
       R"({"domains":["a"," c "]})"},
      {"provisioned while no domains came", R"({"data":{"x":1,"provisioned":["p","\t"]}})",
       R"({"provisioned":["p"]})"},
      {"domains after provisioned drops it", R"({"data":{"provisioned":["p"],"domains":null}})",
       R"({"domains":null})"},
      {"provisioned after domains is not kept", R"({"data":{"domains":"a","provisioned":["p"]}})",
       R"({"domains":""})"},
      {"other kinds as empty values", R"({"data":{"domains":{"a":["b"]}}})", R"({"domains":{}})"},
      {"a number", R"({"data":{"provisioned":1e999}})", R"({"provisioned":0E0})"},
      {"a boolean", R"({"data":{"provisioned":true}})", R"({"provisioned":false})"},
      {"last domains wins", R"({"data":{"domains":["a"],"domains":["b"]}})",
       R"({"domains":["b"]})"},
      {"last domains wins, whatever it is", R"({"data":{"domains":["a"],"domains":{}}})",
       R"({"domains":{}})"},
      {"a later data replaces", R"({"data":{"domains":["a"]},"DATA":{"provisioned":["b"]}})",
       R"({"provisioned":["b"]})"},
      {"null clears", R"({"data":{"domains":["a"]},"Data":null})", "-"},
      {"an array", R"({"data":["a.example"]})", "[]"},
      {"a string", R"({"data":"a.example"})", R"("")"},
      {"letter case of member names matters", R"({"data":{"Domains":["a"],"PROVISIONED":["b"]}})",
       "{}"},
      {"nested data is not data", R"({"x":{"data":{"domains":["a"]}},"y":[{"domains":["b"]}]})",
       "-"},
      {"a huge key matches nothing",
       R"({"data":{")" + std::string(100000, 'd') + R"(":["a"],"domains":["b"]}})",
       R"({"domains":["b"]})"},
  };
  for (const auto& c : cases) {
    for (Feeding feeding : {Feeding::whole, Feeding::byteByByte, Feeding::halves}) {
      // Uses the default bound, which none of these small lists is meant to reach.
      const APIResponse got = decode(c.body, feeding, broker::DataUse::listing);
      EXPECT_EQ(dataText(got), c.data) << c.name;
    }
  }
}

// The names held for the listing, counted as their decoded bytes plus 16, against a
// bound lowered to 100 bytes: two names of 34 bytes fill it exactly.
TEST(AnswerDecoder, BoundsTheNamesHeldForTheListing) {
  constexpr std::size_t kBound = 100;
  // The lengths below are worked out from an overhead of 16. A different value stops the build
  // here instead of quietly moving the cases off the bound.
  static_assert(broker::kListingNameOverhead == 16);
  const std::string a34(34, 'a');
  const std::string b34(34, 'b');
  const std::string a35(35, 'a');
  const std::string q = "\"";
  // Joins the names into a JSON array without escaping them, so each must already be valid inside
  // a JSON string; "\\t" is passed on as the escape \t. Once a name has been added, `out` is
  // longer than its bracket, and that decides the comma.
  const auto names = [&](std::initializer_list<std::string> list) {
    std::string out = "[";
    for (const std::string& name : list) out += (out.size() > 1 ? "," : "") + q + name + q;
    return out + "]";
  };
  const std::string full = names({a34, b34});
  const std::string kept = R"({"domains":)" + full + "}";
  std::string escapedA84;
  // Each escape takes six bytes in the body but decodes to one "A", so 504 bytes count as 84 and,
  // with the overhead, fill the bound exactly.
  for (int i = 0; i < 84; ++i) escapedA84 += "\\u0041";
  struct BoundCase {
    std::string name;
    std::string members;  // the members of the answer before "status" and "error"
    std::string data;     // Data kept, serialized; "-" for none
  };
  // Costs are decoded bytes plus 16 for each name: 34 and 35 letters cost 50 + 51 = 101 and give
  // the listing up, one name of 84 costs 100 and fits, and 29 invalid bytes cost 29 * 3 + 16 =
  // 103. A replaced list must stop counting before its successor is added, or two full lists would
  // come to 200. Once given up, the rest of that data member yields nothing; the next data member
  // starts from zero.
  const BoundCase cases[] = {
      {"exactly the bound", R"("data":{"domains":)" + full + "}", kept},
      {"one byte more gives the listing up", R"("data":{"domains":)" + names({a34, a35}) + "}",
       "-"},
      {"one name past the bound", R"("data":{"domains":)" + names({std::string(85, 'x')}) + "}",
       "-"},
      {"one name filling the bound", R"("data":{"domains":)" + names({std::string(84, 'x')}) + "}",
       R"({"domains":[")" + std::string(84, 'x') + R"("]})"},
      {"the rest of a given-up member is not kept",
       R"("data":{"domains":)" + names({a34, a35}) + R"(,"domains":["c"],"provisioned":["p"]})",
       "-"},
      {"a later data member starts afresh",
       R"("data":{"domains":)" + names({a34, a35}) + R"(},"data":{"domains":)" + full + "}", kept},
      {"a later data member after null starts afresh",
       R"("data":{"domains":)" + full + R"(},"data":null,"data":{"domains":)" + full + "}", kept},
      {"data replaced by null", R"("data":{"domains":)" + full + R"(},"data":null)", "-"},
      {"blank names cost nothing, however long",
       R"("data":{"domains":)" +
           names({std::string(500, ' '), a34, "\\t\\n\u3000\u00a0\u2028 \\u0085", b34, "", " "}) +
           "}",
       kept},
      {"white space around a name counts",
       R"("data":{"domains":)" + names({" " + a34.substr(2) + " ", b34}) + "}",
       R"({"domains":[" )" + a34.substr(2) + R"( ",")" + b34 + R"("]})"},
      {"white space before a name counts, however long",
       R"("data":{"domains":)" + names({std::string(500, ' ') + "x"}) + "}", "-"},
      {"white space after a name counts",
       R"("data":{"domains":)" + names({"x" + std::string(500, ' ')}) + "}", "-"},
      {"escapes count as decoded", R"("data":{"domains":[")" + escapedA84 + R"("]})",
       R"({"domains":[")" + std::string(84, 'A') + R"("]})"},
      {"an invalid byte counts as the 3 bytes of U+FFFD",
       R"("data":{"domains":[")" + std::string(29, '\xff') + R"("]})", "-"},
      {"elements other than strings cost nothing",
       R"("data":{"domains":[1,null,{"k":")" + std::string(500, 'k') + R"("},[")" +
           std::string(500, 'n') + R"("],")" + a34 + R"(",")" + b34 + R"("]})",
       kept},
      {"a later domains replaces the names at once",
       R"("data":{"domains":)" + full + R"(,"domains":)" + full + "}", kept},
      {"domains replaces provisioned at once",
       R"("data":{"provisioned":)" + full + R"(,"domains":)" + full + "}", kept},
      {"a later provisioned replaces provisioned at once",
       R"("data":{"provisioned":)" + full + R"(,"provisioned":)" + full + "}",
       R"({"provisioned":)" + full + "}"},
      {"provisioned after domains is never held",
       R"("data":{"domains":)" + full + R"(,"provisioned":)" + full + "}", kept},
      {"a replaced member that passed the bound is gone for good",
       R"("data":{"domains":)" + names({a34, a35}) + R"(,"domains":)" + full + "}", "-"},
  };
  for (const auto& c : cases) {
    // "status" and "error" come after the data, so each case also shows that giving the listing up
    // does not stop the decoding of later members.
    const std::string body = "{" + c.members + R"(,"status":"failed","error":"e"})";
    for (Feeding feeding : {Feeding::whole, Feeding::byteByByte, Feeding::halves}) {
      const APIResponse got = decode(body, feeding, broker::DataUse::listing, kBound);
      const std::string how =
          c.name + " (feeding " + std::to_string(static_cast<int>(feeding)) + ")";
      EXPECT_EQ(dataText(got), c.data) << how;
      EXPECT_EQ(got.Status, "failed") << how;
      EXPECT_EQ(got.Error, "e") << how;
    }
  }
  // A given-up member is still checked for well-formedness.
  const APIResponse broken = broker::decodeAnswer(
      R"({"status":"failed","data":{"domains":)" + names({a34, a35}) + R"(,"x":[}})",
      broker::DataUse::listing, kBound);
  // The array in "x" is closed by a brace. Status was read before the data, so its being empty
  // shows that the whole answer was rejected.
  EXPECT_EQ(broken.Status, "");
}

TEST(AnswerDecoder, KeepsNoDataWhenNoneIsRead) {
  const std::string body = R"({"status":"failed","data":{"domains":["a"]},"error":"e"})";
  for (Feeding feeding : {Feeding::whole, Feeding::byteByByte, Feeding::halves}) {
    const APIResponse got = decode(body, feeding, broker::DataUse::none);
    EXPECT_EQ(got.Status, "failed");
    EXPECT_EQ(got.Error, "e");
    EXPECT_FALSE(got.Data.has_value());
  }
  // The data must still be well-formed.
  const APIResponse broken = decode(R"({"status":"failed","data":{"domains":["a"},"error":"e"})",
                                    Feeding::whole, broker::DataUse::none);
  // Here a brace closes the array of names, and skipping the data does not hide that.
  EXPECT_EQ(broken.Status, "");
}

TEST(AnswerDecoder, StopsAsSoonAsTheFirstValueIsComplete) {
  const std::string body = R"({"status":"failed","error":"e"})";
  AnswerDecoder decoder;
  // Feeds everything but the last byte, and the decoder must ask for more each time, since the
  // object is still open.
  for (std::size_t i = 0; i + 1 < body.size(); ++i) {
    ASSERT_TRUE(decoder.feed(body.substr(i, 1))) << "stopped early at byte " << i;
  }
  // The closing brace completes the value, so this call returns false. A further part is refused
  // and changes nothing, and take() works without finish().
  EXPECT_FALSE(decoder.feed("}"));
  EXPECT_FALSE(decoder.feed(R"({"status":"ignored"})"));
  const APIResponse got = decoder.take();
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.Error, "e");
}

TEST(AnswerDecoder, StopsAtOnceForAValueThatIsNotAnObject) {
  AnswerDecoder array;
  // The opening bracket alone settles that the value is not an object, so the decoder stops
  // although the array is incomplete.
  EXPECT_FALSE(array.feed("  [1,"));
  EXPECT_EQ(array.take().Status, "");

  AnswerDecoder broken;
  EXPECT_FALSE(broken.feed("<html>"));
}

// A depth of 3 gives {"status":"deep","data":[[]]}. The depth must be at least 2, since 1 would
// leave "data" without a value.
std::string nested(std::size_t depth) {
  // `depth` levels in all: the object and depth-1 arrays inside "data".
  return R"({"status":"deep","data":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

TEST(AnswerDecoder, AcceptsTenThousandLevelsAndNoMore) {
  APIResponse ok = decode(nested(broker::kMaxAnswerDepth), Feeding::whole);
  EXPECT_EQ(ok.Status, "deep");
  ASSERT_TRUE(ok.Data.has_value());
  std::size_t depth = 1;
  // Walks down through the first elements to the innermost, empty array. The count starts at 1 for
  // the outermost array, and the object around them takes up the one remaining level of the limit.
  for (const boost::json::value* v = &*ok.Data; v->is_array() && !v->as_array().empty();
       v = &v->as_array()[0]) {
    ++depth;
  }
  EXPECT_EQ(depth, broker::kMaxAnswerDepth - 1);
  // Hands the value over before `ok` goes out of scope, since its ordinary destructor would
  // recurse once per level.
  broker::destroyIteratively(std::move(*ok.Data));

  // One level past the limit and far past it must both void the answer, status included. In the
  // halves feeding the split falls among the opening brackets, so the depth has to carry over from
  // one part to the next.
  for (std::size_t depth : {broker::kMaxAnswerDepth + 1, std::size_t{100000}}) {
    for (Feeding feeding : {Feeding::whole, Feeding::halves}) {
      const APIResponse tooDeep = decode(nested(depth), feeding);
      EXPECT_EQ(tooDeep.Status, "") << depth;
      EXPECT_FALSE(tooDeep.Data.has_value()) << depth;
    }
  }
}

TEST(DestroyIteratively, HandlesNestingFarBeyondWhatRecursionCould) {
  // Alternating arrays and objects, 200000 levels: destroying this recursively needs
  // tens of megabytes of stack.
  boost::json::value root = boost::json::array();
  // Points at the deepest container so far. Each container receives exactly one child, so nothing
  // is added beside a child later that could move it and leave this pointer dangling.
  boost::json::value* innermost = &root;
  for (int i = 0; i < 200'000; ++i) {
    if (innermost->is_array()) {
      innermost = &innermost->as_array().emplace_back(boost::json::object());
    } else {
      innermost = &(innermost->as_object()["k"] = boost::json::array());
    }
  }
  // There is nothing to compare afterwards: the test passes by returning without exhausting the
  // stack.
  broker::destroyIteratively(std::move(root));
}

}  // namespace
