#include <gtest/gtest.h>

#include "text/collector.h"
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

TEST(DecodeRune, TellsASequenceCutShortFromABrokenOne) {
  struct Case {
    std::string bytes;
    bool truncated;
  };
  const Case cases[] = {
      // The start of a valid sequence whose other bytes have not come.
      {"\xc3", true},
      {"\xe2\x82", true},
      {"\xf0\x9f\x98", true},
      {"\xe0\xa0", true},
      // Broken whatever follows: a byte that cannot come next, an overlong form, a
      // surrogate, a value above U+10FFFF, a byte that starts nothing.
      {"\xe2\x28", false},
      {"\xe0\x80", false},
      {"\xf0\x8f", false},
      {"\xed\xa0", false},
      {"\xf4\x90", false},
      {"\xc0", false},
      {"\xf5", false},
      {"\x80", false},
  };
  for (const auto& c : cases) {
    const text::DecodedRune rune = text::decodeRune(c.bytes, 0);
    EXPECT_FALSE(rune.valid) << c.bytes.size();
    EXPECT_EQ(rune.width, 1u);
    EXPECT_EQ(rune.truncated, c.truncated) << text::quote(c.bytes);
  }
  EXPECT_FALSE(text::decodeRune("\xe2\x82\xac", 0).truncated);
}

// The text a collector keeps of `whole` fed in two parts cut at `split`.
std::string collect(std::string_view whole, std::size_t split, std::size_t cap, bool& cut,
                    bool watchBlank = false) {
  text::TextCollector collector;
  collector.start(cap, watchBlank);
  collector.append(whole.substr(0, split));
  collector.append(whole.substr(split));
  return collector.take(cut);
}

TEST(TextCollector, DecodesPartsAsTheWholeTextWhereverItIsCut) {
  // Characters of every width, invalid bytes, a sequence broken by ASCII and one cut
  // short by the end of the text.
  const std::string whole =
      "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xe2\x82"
      "b\xc0\xaf\xf0\x9f";
  for (std::size_t split = 0; split <= whole.size(); ++split) {
    bool cut = true;
    EXPECT_EQ(collect(whole, split, text::TextCollector::kUncapped, cut), text::sanitizeUTF8(whole))
        << split;
    EXPECT_FALSE(cut);
  }
}

TEST(TextCollector, KeepsWholeCharactersUpToTheCap) {
  struct Case {
    std::string whole;
    std::size_t cap;
    std::string kept;
    bool cut;
  };
  const Case cases[] = {
      {"abc\xc3\xa9", 5, "abc\xc3\xa9", false},  // exactly the cap
      {"abcd\xc3\xa9", 5, "abcd", true},         // no half character
      {"abcdef", 5, "abcde", true},
      {"ab\xff", 5, "ab\xef\xbf\xbd", false},  // an invalid byte costs U+FFFD's 3 bytes
      {"abc\xff", 5, "abc", true},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac", true},
      {"", 0, "", false},
      {"a", 0, "", true},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.whole.size(); ++split) {
      bool cut = !c.cut;
      EXPECT_EQ(collect(c.whole, split, c.cap, cut), c.kept) << text::quote(c.whole) << split;
      EXPECT_EQ(cut, c.cut) << text::quote(c.whole) << split;
    }
  }
}

TEST(TextCollector, LetsLeadingWhiteSpaceGoOnlyWhenItOutgrowsTheCap) {
  struct Case {
    std::string whole;
    std::size_t cap;
    std::string kept;
    bool cut, blank;
  };
  const Case cases[] = {
      {"  \xe3\x80\x80", 5, "  \xe3\x80\x80", false, true},  // ideographic space
      {"      ", 5, "", false, true},                        // blank, too long to hold
      {"      x", 5, "", true, false},                       // then a character: cut
      {"  x", 5, "  x", false, false},
      {" \xe3\x80\x80x", 4, " \xe3\x80\x80", true, false},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.whole.size(); ++split) {
      text::TextCollector collector;
      collector.start(c.cap, true);
      collector.append(std::string_view(c.whole).substr(0, split));
      collector.append(std::string_view(c.whole).substr(split));
      bool cut = !c.cut;
      EXPECT_EQ(collector.take(cut), c.kept) << text::quote(c.whole) << split;
      EXPECT_EQ(cut, c.cut) << text::quote(c.whole) << split;
      EXPECT_EQ(collector.blank(), c.blank) << text::quote(c.whole) << split;
    }
  }
}

}  // namespace
