// A streaming pass over the broker's JSON text before Boost.JSON parses it.
//
// Two things in well-formed JSON make Boost.JSON 1.81 refuse the whole text, and it
// has no option for either:
//   - a \u escape of an unpaired UTF-16 surrogate (a high one that no low one
//     follows, or a low one on its own) becomes \ufffd, the replacement character,
//     as an invalid UTF-8 byte does;
//   - a number that would overflow the parser's counters (an exponent past 32 bits,
//     or billions of digits) is rewritten to one of the same value as the parser
//     computes it: the parser keeps about 20 significant digits, so at most
//     kMaxNumberDigits mantissa digits are passed on and the rest folded into the
//     exponent, and an exponent beyond kMaxNumberExponent, whose value is infinite or
//     zero anyway, is replaced by that bound. Its sign stays. A number whose mantissa
//     is zero gets the exponent 0 (so 0e400 is 0, not the parser's NaN).
// Everything else passes unchanged, malformed text included: the parser alone judges
// well-formedness, and a malformed text stays malformed. The input may be split
// anywhere; a few bytes (an escape, an exponent) are held until what follows them
// has arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace broker {

// Mantissa digits passed on per number, beyond the ones that keep its syntax.
inline constexpr std::int64_t kMaxNumberDigits = 1000;
// The largest exponent written; any number this far out parses to ±infinity or ±0.
inline constexpr std::int64_t kMaxNumberExponent = kMaxNumberDigits + 1000;

class JSONPrepass {
 public:
  // Appends the rewritten form of `input` to `out`.
  void write(std::string_view input, std::string& out);

  // Appends what is still held back: the input has ended.
  void finish(std::string& out);

 private:
  enum class State {
    between,       // outside strings and numbers
    string,        // inside a string
    escape,        // after a backslash in a string (not yet passed on)
    unicode,       // inside a \u escape (not yet passed on)
    minus,         // after a number's '-': a digit must follow
    zero,          // after an integer part "0"
    integer,       // in the integer digits
    point,         // after '.': a digit must follow
    fraction,      // in the fraction digits
    exponentMark,  // after 'e' or 'E' (held): a sign or digit must follow
    exponentSign,  // after the exponent's sign (held): a digit must follow
    exponent,      // in the exponent digits (held as a value)
  };

  // Handles one byte of a number; false when the byte is not part of it (the
  // number has ended and the byte is left to the state it ends in).
  bool numberByte(char c, std::string& out);
  void mantissaDigit(char c, bool inFraction, std::string& out);
  void endNumber(std::string& out);
  void endUnicodeEscape(std::string& out);
  void flushHighSurrogate(std::string& out);

  State state_ = State::between;

  // Escapes: the hex digits of the \u escape being read, and a high surrogate's
  // escape held until it is known whether a low one follows.
  char hex_[4] = {};
  int hexCount_ = 0;
  unsigned hexValue_ = 0;
  bool highHeld_ = false;
  char high_[4] = {};

  // Numbers.
  std::int64_t digitsPassed_ = 0;       // mantissa digits passed on
  std::int64_t significantPassed_ = 0;  // of those, from the first non-zero one on
  std::int64_t shift_ =
      0;  // powers of ten of the digits left out (int: +1, leading fraction zero: -1)
  bool fractionDigitPassed_ = false;
  bool nonZero_ = false;
  bool hasExponent_ = false;
  char exponentMark_ = 'e';
  char exponentSign_ = 0;           // 0 when the exponent has no sign
  std::int64_t exponentValue_ = 0;  // saturates far beyond kMaxNumberExponent
};

}  // namespace broker
