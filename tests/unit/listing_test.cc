/*
 * Checks the way from a broker answer to the printed list of domains. JSON text becomes a value,
 * extractDomains picks names out of it as views, and writeListing hands finished lines to a
 * callback. The same bodies are decoded under both DataUse settings, and once more byte by byte,
 * and must give the same names each time.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "broker/decode.h"
#include "cmd/listing.h"

namespace {

// The views do not own their characters, so they are copied into strings before `data` goes out of
// scope.
std::vector<std::string> domainsOf(std::string_view json) {
  const std::optional<boost::json::value> data = boost::json::parse(json);
  const std::vector<std::string_view> views = cmd::extractDomains(data);
  return {views.begin(), views.end()};
}

TEST(ExtractDomains, Shapes) {
  using V = std::vector<std::string>;
  // A "domains" key decides whenever it is present: null or a string there gives an empty list,
  // and "provisioned" counts only when "domains" is absent. Keys match by exact case. Blank
  // strings and items of other types drop out; the rest keep their order and surrounding spaces,
  // so " a " and "a" both stay.
  const std::pair<std::string, V> cases[] = {
      {"null", {}},
      {"[\"a.example\"]", {}},
      {"\"a.example\"", {}},
      {"42", {}},
      {"{}", {}},
      {R"({"other":["a"]})", {}},
      {R"({"domains":[]})", {}},
      {R"({"domains":["", "  ", "\u3000", 1, null, true, [], {}]})", {}},
      {R"({"domains":null,"provisioned":["a"]})", {}},
      {R"({"domains":"a","provisioned":["a"]})", {}},
      {R"({"domains":{"x":"a"},"provisioned":["a"]})", {}},
      {R"({"provisioned":["a.example","b.example"]})", {"a.example", "b.example"}},
      {R"({"domains":["b"],"provisioned":["a"]})", {"b"}},
      {R"({"Domains":["a"],"PROVISIONED":["b"]})", {}},
      {R"({"domains":[" a ", 1, "b", false, null, ["c"], {"d":"e"}, "", "a", "x\ny"]})",
       {" a ", "b", "a", "x\ny"}},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(domainsOf(json), want) << json;
  EXPECT_TRUE(cmd::extractDomains(std::nullopt).empty());
}

// The data kept for the listing lists exactly what the whole value lists.
TEST(ExtractDomains, SameFromTheDataKeptForTheListing) {
  // Which names are blank: every Unicode White_Space character, raw or escaped, and
  // nothing else (an invalid or cut-off sequence is U+FFFD, which is not blank).
  const std::string allBlank = std::string(R"({"data":{"domains":[")") + "\xc2\x85" + R"(",")" +
                               "\xc2\xa0\u1680" + R"(","\u2000\u200a\u202f",")" +
                               "\xe2\x80\xa8\xe2\x80\xa9" + R"(\u205f)" + "\xe3\x80\x80" +
                               R"(", " \t\n\u000b\f\r"]}})";
  // Nine names, each holding at least one character that is not white space; in the last, only the
  // x does.
  const std::string noneBlank =
      std::string(R"({"data":{"domains":["\u200b","\u180e","\ufeff"," )") + "\xff" + R"( "," )" +
      "\xc2" + R"("," )" + "\xe3\x80" + R"(","\u001f","\u0000","\u2029x"]}})";
  // Repeated keys, a null after a value and odd types are here because a decoder that keeps only
  // part of the data could settle them differently from one that keeps it all.
  const std::string bodies[] = {
      R"({"data":{"domains":[" a ",1,"b",false,null,["c"],{"d":"e"},"","a","x\ny","\u3000"]}})",
      R"({"data":{"provisioned":["p1","p2"],"other":["o"]}})",
      R"({"data":{"provisioned":["p"],"domains":null}})",
      R"({"data":{"domains":7,"provisioned":["p"]}})",
      R"({"data":{"domains":["a"],"domains":["b","c"],"provisioned":["p"]}})",
      R"({"data":{"provisioned":["p"],"provisioned":[]}})",
      R"({"data":{"domains":["a"]},"data":{"provisioned":["b"]}})",
      R"({"data":{"domains":["a"]},"data":null})",
      R"({"data":["a"]})",
      R"({"DATA":{"domains":["\ud800x","\udc00"]}})",
      allBlank,
      noneBlank,
  };
  for (const std::string& body : bodies) {
    const broker::APIResponse whole = broker::decodeAnswer(body, broker::DataUse::whole);
    // Byte by byte too: white space split across pieces must be judged the same.
    broker::AnswerDecoder decoder(broker::DataUse::listing);
    bool wantsMore = true;
    for (std::size_t i = 0; i < body.size() && wantsMore; ++i) {
      wantsMore = decoder.feed(std::string_view(body).substr(i, 1));
    }
    // A false from feed ends the input early; finish is called only if the decoder still wanted
    // bytes when the body ran out.
    if (wantsMore) decoder.finish();
    const broker::APIResponse split = decoder.take();
    const broker::APIResponse kept = broker::decodeAnswer(body, broker::DataUse::listing);
    EXPECT_EQ(cmd::extractDomains(kept.Data), cmd::extractDomains(whole.Data)) << body;
    EXPECT_EQ(cmd::extractDomains(split.Data), cmd::extractDomains(whole.Data)) << body;
  }
  // Agreement alone would also hold if both decodings misjudged blanks alike, so these checks fix
  // the answers themselves. The data must be present first, since a missing value lists nothing
  // too.
  const broker::APIResponse blank = broker::decodeAnswer(allBlank, broker::DataUse::whole);
  ASSERT_TRUE(blank.Data.has_value());
  EXPECT_TRUE(cmd::extractDomains(blank.Data).empty());
  EXPECT_EQ(
      cmd::extractDomains(broker::decodeAnswer(noneBlank, broker::DataUse::whole).Data).size(), 9U);
}

TEST(WriteListing, HeadingOnlyWithDomainsAndOneWritePerLine) {
  std::vector<std::string> lines;
  const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  cmd::writeListing({}, collect);
  EXPECT_TRUE(lines.empty());
  cmd::writeListing({"a", " b ", "long.example"}, collect);
  const std::vector<std::string> want = {"Provisioned domains:\n", "- a\n", "-  b \n",
                                         "- long.example\n"};
  EXPECT_EQ(lines, want);
}

TEST(WriteListing, ANameCannotForgeALineOrControlTheTerminal) {
  std::vector<std::string> lines;
  cmd::writeListing({"a.example\r\nforged", "\x1b[2Jb.example", "c.\u202eexample", "ü.example"},
                    [&](std::string_view line) { lines.emplace_back(line); });
  // Raw literals hold backslashes as text, so the CR and LF in the name must come out as four
  // visible characters; the plain "\n" after each is the real line end. The printable ü passes
  // unchanged.
  const std::vector<std::string> want = {"Provisioned domains:\n",
                                         R"(- a.example\r\nforged)"
                                         "\n",
                                         R"(- \x1b[2Jb.example)"
                                         "\n",
                                         R"(- c.\u202eexample)"
                                         "\n",
                                         "- ü.example\n"};
  EXPECT_EQ(lines, want);
}

}  // namespace
