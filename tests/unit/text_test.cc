#include <gtest/gtest.h>

#include "text/quote.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not White_Space
      {"a\u00a0b", "a\u00a0b"},
      {"\xff ", "\xff"},
      {" \u3000 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trimSpace(c.in), c.want) << c.in;
}

TEST(ToLower, UsesSimpleMappingAndKeepsInvalidBytes) {
  EXPECT_EQ(text::toLower("PROVISION"), "provision");
  EXPECT_EQ(text::toLower("ÄÖÜ ΣΑΣ"), "äöü σασ");  // no final-sigma context rule
  EXPECT_EQ(text::toLower("İ"), "i");              // simple mapping: no combining dot
  EXPECT_EQ(text::toLower("\xff"
                          "A\xc3"),
            "\xff"
            "a\xc3");
}

TEST(EqualFold, MatchesAcrossCase) {
  EXPECT_TRUE(text::equalFold("status", "STATUS"));
  EXPECT_TRUE(text::equalFold("status", "Status"));
  EXPECT_TRUE(text::equalFold("\u017ftatus", "status"));  // long s folds to s
  EXPECT_TRUE(text::equalFold("\u212a", "k"));            // Kelvin sign
  EXPECT_FALSE(text::equalFold("status", "statu"));
  EXPECT_FALSE(text::equalFold("data", "date"));
}

TEST(Quote, EscapesLikePrintfQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"--help", R"("--help")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"héllo wörld ✓ 𝄞", "\"héllo wörld ✓ 𝄞\""},
      {"\u00a0\u200b\u2028", R"("\u00a0\u200b\u2028")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\xff\xc3(", R"("\xff\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is three invalid bytes
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.want) << c.in;
}

TEST(EscapeControls, EscapesWhatCanRewriteATerminalAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"quota exceeded", "quota exceeded"},
      {"a\"b\\c 'q'", "a\"b\\c 'q'"},  // quotes and backslashes as they came
      {"héllo wörld ✓ 𝄞 日本", "héllo wörld ✓ 𝄞 日本"},
      {"\u00a0\u200b\u2028", "\u00a0\u200b\u2028"},  // not controls: unchanged
      {"bad\r\ninjected: line", R"(bad\r\ninjected: line)"},
      {"\x1b[31mred\x1b[2J", R"(\x1b[31mred\x1b[2J)"},
      {std::string("\x00\x7f", 2), R"(\x00\x7f)"},
      {"\u0085\u009b", R"(\u0085\u009b)"},  // C1 controls, the CSI among them
      {"\u202a\u202e\u2066\u2069", R"(\u202a\u202e\u2066\u2069)"},
      {"\u2029\u202f\u2065", "\u2029\u202f\u2065"},  // beside the ranges: unchanged
      {"\xff\xc3(", R"(\xff\xc3()"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escapeControls(c.in), c.want) << c.in;
}

TEST(SanitizeUTF8, ReplacesEachInvalidByte) {
  EXPECT_EQ(text::sanitizeUTF8("a\xff\xfe"
                               "b"),
            "a\ufffd\ufffd"
            "b");
  EXPECT_EQ(text::sanitizeUTF8("\xe2\x82"), "\ufffd\ufffd");  // truncated sequence
  EXPECT_EQ(text::sanitizeUTF8("\xc0\xaf"), "\ufffd\ufffd");  // overlong
  EXPECT_EQ(text::sanitizeUTF8("€"), "€");
}

}  // namespace
