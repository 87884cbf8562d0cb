#include <gtest/gtest.h>

#include <string>

#include "broker/http_wire.h"

namespace {

// The one byte test behind the request head, the URL parser, the host guard and the
// API key check: its edges are where a control byte would slip onto the wire.
TEST(HTTPWire, ClassifiesBytesAtTheEdgesOfEachClass) {
  struct Case {
    char byte;
    bool control, token, value;
  };
  const Case cases[] = {
      {'\0', true, false, false},   {'\t', true, false, true},    {'\n', true, false, false},
      {'\r', true, false, false},   {'\x1f', true, false, false}, {' ', false, false, true},
      {'!', false, true, true},     {'"', false, false, true},    {'(', false, false, true},
      {',', false, false, true},    {'/', false, false, true},    {':', false, false, true},
      {'@', false, false, true},    {'0', false, true, true},     {'Z', false, true, true},
      {'`', false, true, true},     {'~', false, true, true},     {'\x7f', true, false, false},
      {'\x80', false, false, true}, {'\xff', false, false, true},
  };
  for (const auto& c : cases) {
    const std::string one(1, c.byte);
    const int code = static_cast<unsigned char>(c.byte);
    EXPECT_EQ(broker::isControlByte(c.byte), c.control) << code;
    EXPECT_EQ(broker::isToken(one), c.token) << code;
    EXPECT_EQ(broker::isToken("X-" + one), c.token) << code;
    EXPECT_EQ(broker::isFieldValue(one), c.value) << code;
    EXPECT_EQ(broker::isFieldValue("ab" + one + "cd"), c.value) << code;
  }
  EXPECT_FALSE(broker::isToken(""));
  EXPECT_TRUE(broker::isFieldValue(""));
}

}  // namespace
