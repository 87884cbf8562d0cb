/*
 * Runs classifyOutcome over a table of codes, status texts and error texts and compares the
 * resulting message. A code outside 200 to 299 fails whatever the status says, with the error text
 * appended when there is one. Inside that range an empty status or "ok" in any letter case
 * succeeds; otherwise the error text is reported, or the quoted status when that text is empty.
 */
#include <gtest/gtest.h>

#include "broker/classify.h"

namespace {

TEST(ClassifyOutcome, FollowsTheCodeThenTheBrokersVerdict) {
  struct Case {
    std::int64_t code;
    std::string status, error;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {200, "ok", "", ""},
      {200, "OK", "", ""},
      {200, "oK", "ignored", ""},
      {204, "", "", ""},
      {200, "", "an error text without status", ""},
      {299, "Ok", "", ""},
      {200, "ok ", "", R"(api returned status "ok ")"},
      {200, " ok", "", R"(api returned status " ok")"},
      {200, "error", "", R"(api returned status "error")"},
      {200, "Failed\n", "", R"(api returned status "Failed\n")"},
      {200, "failed", "quota exceeded", "api error: quota exceeded"},
      {201, "pending", " spaced ", "api error:  spaced "},
      {200, "\xc3\x96K", "", "api returned status \"\xc3\x96K\""},
      {200, "O\xe2\x84\xaa", "", ""},  // the Kelvin sign lower-cases to "k"
      {404, "", "not found", "status 404: not found"},
      {500, "ok", "", "status 500"},
      {502, "", "", "status 502"},
      {199, "ok", "", "status 199"},
      {300, "ok", "", "status 300"},
      {101, "", "upgrade", "status 101: upgrade"},
      // The broker's text cannot start a line, recolour or reorder the terminal.
      {500, "", "bad\r\ninjected: line\x1b[31m\u202e",
       R"(status 500: bad\r\ninjected: line\x1b[31m\u202e)"},
      {200, "failed", "x\ny\xff", R"(api error: x\ny\xff)"},
  };
  // An absent error is compared as an empty message, which is why `want` is empty for success. The
  // classification itself has no underlying cause, so cause() must be null.
  for (const auto& c : cases) {
    broker::APIResponse response;
    response.Status = c.status;
    response.Error = c.error;
    const auto error = broker::classifyOutcome(c.code, response);
    EXPECT_EQ(error ? error->message() : "", c.want) << c.code << " " << c.status;
    if (error) {
      EXPECT_EQ(error->cause(), nullptr);
    }
  }
}

}  // namespace
