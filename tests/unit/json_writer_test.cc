/*
 * Compares the JSON writer's output byte for byte, for string escaping over a table of inputs and
 * for objects built by chained calls.
 */
#include <gtest/gtest.h>

#include "json/writer.h"

namespace {

std::string encoded(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

TEST(JSONWriter, EscapesByTheTable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"é€𝄞", "\"é€𝄞\""},
      {"a\xff\xfe"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in), c.want) << c.in;
}

TEST(JSONWriter, ObjectIsCompactAndOrdered) {
  // Adding "b" before "a" makes sorted keys fail the comparison.
  const std::string got = json::ObjectWriter()
                              .string("b", "x")
                              .integer("a", -42)
                              .boolean("c", true)
                              .integer("big", INT64_MIN)
                              .finish();
  EXPECT_EQ(got, R"({"b":"x","a":-42,"c":true,"big":-9223372036854775808})");
  EXPECT_EQ(json::ObjectWriter().finish(), "{}");
}

}  // namespace
