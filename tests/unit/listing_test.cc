#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cmd/listing.h"

namespace {

std::vector<std::string> domainsOf(std::string_view json) {
  return cmd::extractDomains(boost::json::parse(json));
}

TEST(ExtractDomains, Shapes) {
  using V = std::vector<std::string>;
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

TEST(ListingLines, HeadingOnlyWithDomains) {
  EXPECT_TRUE(cmd::listingLines({}).empty());
  const std::vector<std::string> want = {"Provisioned domains:\n", "- a\n", "-  b \n"};
  EXPECT_EQ(cmd::listingLines({"a", " b "}), want);
}

}  // namespace
