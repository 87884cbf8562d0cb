#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "broker/decode.h"

namespace {

using broker::AnswerDecoder;
using broker::APIResponse;

// Data as JSON text for comparisons; "-" when it holds no value.
std::string dataText(const APIResponse& response) {
  return response.Data ? boost::json::serialize(*response.Data) : "-";
}

// How the body reaches the decoder: whole, byte by byte, or in two uneven halves.
enum class Feeding { whole, byteByByte, halves };

APIResponse decode(std::string_view body, Feeding feeding) {
  AnswerDecoder decoder;
  bool wantsMore = true;
  switch (feeding) {
    case Feeding::whole:
      wantsMore = decoder.feed(body);
      break;
    case Feeding::byteByByte:
      for (std::size_t i = 0; i < body.size() && wantsMore; ++i) {
        wantsMore = decoder.feed(body.substr(i, 1));
      }
      break;
    case Feeding::halves:
      wantsMore = decoder.feed(body.substr(0, body.size() / 3));
      if (wantsMore) wantsMore = decoder.feed(body.substr(body.size() / 3));
      break;
  }
  if (wantsMore) decoder.finish();
  return decoder.take();
}

struct Case {
  std::string name;
  std::string body;
  std::string status, error;
  std::string data;  // serialized, "-" for none
};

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

TEST(AnswerDecoder, StopsAsSoonAsTheFirstValueIsComplete) {
  const std::string body = R"({"status":"failed","error":"e"})";
  AnswerDecoder decoder;
  for (std::size_t i = 0; i + 1 < body.size(); ++i) {
    ASSERT_TRUE(decoder.feed(body.substr(i, 1))) << "stopped early at byte " << i;
  }
  EXPECT_FALSE(decoder.feed("}"));
  EXPECT_FALSE(decoder.feed(R"({"status":"ignored"})"));
  const APIResponse got = decoder.take();
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.Error, "e");
}

TEST(AnswerDecoder, StopsAtOnceForAValueThatIsNotAnObject) {
  AnswerDecoder array;
  EXPECT_FALSE(array.feed("  [1,"));
  EXPECT_EQ(array.take().Status, "");

  AnswerDecoder broken;
  EXPECT_FALSE(broken.feed("<html>"));
}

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
  for (const boost::json::value* v = &*ok.Data; v->is_array() && !v->as_array().empty();
       v = &v->as_array()[0]) {
    ++depth;
  }
  EXPECT_EQ(depth, broker::kMaxAnswerDepth - 1);
  broker::destroyIteratively(std::move(*ok.Data));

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
  boost::json::value* innermost = &root;
  for (int i = 0; i < 200'000; ++i) {
    if (innermost->is_array()) {
      innermost = &innermost->as_array().emplace_back(boost::json::object());
    } else {
      innermost = &(innermost->as_object()["k"] = boost::json::array());
    }
  }
  broker::destroyIteratively(std::move(root));
}

}  // namespace
