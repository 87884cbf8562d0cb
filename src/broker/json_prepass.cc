#include "broker/json_prepass.h"

#include <algorithm>
#include <cstring>

namespace broker {

namespace {

// The parser builds a number from at most this many significant digits; later
// fraction digits change nothing it computes.
constexpr std::int64_t kSignificantDigits = 20;
// Where the exponent's value stops growing: far beyond any bound used here.
constexpr std::int64_t kExponentSaturation = std::int64_t{1} << 50;

constexpr std::string_view kReplacementEscape = "\\ufffd";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHighSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

void appendUnicodeEscape(std::string& out, const char (&hex)[4], int count = 4) {
  out.append("\\u");
  out.append(hex, static_cast<std::size_t>(count));
}

}  // namespace

void JSONPrepass::write(std::string_view in, std::string& out) {
  std::size_t i = 0;
  // The next '"' at or after `i` in this input: found once and reused across the
  // escapes before it, so that a string full of escapes is not searched over and over.
  std::size_t quoteAt = 0;
  bool quoteKnown = false;
  while (i < in.size()) {
    switch (state_) {
      case State::between: {
        // Copy everything up to the next string or number in one piece.
        const std::size_t start = i;
        while (i < in.size() && in[i] != '"' && in[i] != '-' && !isDigit(in[i])) ++i;
        out.append(in.substr(start, i - start));
        if (i == in.size()) break;
        const char c = in[i++];
        out.push_back(c);
        digitsPassed_ = significantPassed_ = shift_ = exponentValue_ = 0;
        fractionDigitPassed_ = nonZero_ = hasExponent_ = false;
        exponentSign_ = 0;
        if (c == '"') {
          state_ = State::string;
        } else if (c == '-') {
          state_ = State::minus;
        } else {
          ++digitsPassed_;
          nonZero_ = c != '0';
          significantPassed_ = nonZero_ ? 1 : 0;
          state_ = c == '0' ? State::zero : State::integer;
        }
        break;
      }
      case State::string: {
        if (highHeld_ && in[i] != '\\') flushHighSurrogate(out);
        if (!quoteKnown || quoteAt < i) {
          quoteAt = std::min(in.find('"', i), in.size());
          quoteKnown = true;
        }
        const std::size_t start = i;
        i = std::min(in.substr(0, quoteAt).find('\\', i), quoteAt);
        out.append(in.substr(start, i - start));
        if (i == in.size()) break;
        if (in[i++] == '"') {
          out.push_back('"');
          state_ = State::between;
        } else {
          state_ = State::escape;  // the backslash is held with what follows
        }
        break;
      }
      case State::escape: {
        const char c = in[i++];
        if (c == 'u') {
          hexCount_ = 0;
          hexValue_ = 0;
          state_ = State::unicode;
        } else {
          flushHighSurrogate(out);
          out.push_back('\\');
          out.push_back(c);
          state_ = State::string;
        }
        break;
      }
      case State::unicode: {
        const int digit = hexDigit(in[i]);
        if (digit < 0) {
          // Malformed: pass it on as it came, for the parser to refuse.
          flushHighSurrogate(out);
          appendUnicodeEscape(out, hex_, hexCount_);
          state_ = State::string;
          break;
        }
        hex_[hexCount_++] = in[i++];
        hexValue_ = hexValue_ * 16 + static_cast<unsigned>(digit);
        if (hexCount_ == 4) endUnicodeEscape(out);
        break;
      }
      default:
        if (numberByte(in[i], out)) ++i;
        break;
    }
  }
}

void JSONPrepass::endUnicodeEscape(std::string& out) {
  state_ = State::string;
  if (highHeld_ && isLowSurrogate(hexValue_)) {
    appendUnicodeEscape(out, high_);
    appendUnicodeEscape(out, hex_);
    highHeld_ = false;
    return;
  }
  flushHighSurrogate(out);
  if (isHighSurrogate(hexValue_)) {
    std::memcpy(high_, hex_, sizeof high_);
    highHeld_ = true;
  } else if (isLowSurrogate(hexValue_)) {
    out.append(kReplacementEscape);
  } else {
    appendUnicodeEscape(out, hex_);
  }
}

void JSONPrepass::flushHighSurrogate(std::string& out) {
  if (!highHeld_) return;
  out.append(kReplacementEscape);
  highHeld_ = false;
}

bool JSONPrepass::numberByte(char c, std::string& out) {
  const bool digit = isDigit(c);
  switch (state_) {
    case State::minus:
      if (!digit) break;  // malformed: the parser refuses the '-'
      out.push_back(c);
      ++digitsPassed_;
      nonZero_ = c != '0';
      significantPassed_ = nonZero_ ? 1 : 0;
      state_ = c == '0' ? State::zero : State::integer;
      return true;
    case State::zero:
    case State::integer:
      if (digit && state_ == State::integer) {
        mantissaDigit(c, false, out);
        return true;
      }
      if (c == '.') {
        out.push_back(c);
        state_ = State::point;
        return true;
      }
      if (c == 'e' || c == 'E') {
        exponentMark_ = c;
        state_ = State::exponentMark;
        return true;
      }
      endNumber(out);
      return false;
    case State::point:
      if (!digit) break;
      mantissaDigit(c, true, out);
      state_ = State::fraction;
      return true;
    case State::fraction:
      if (digit) {
        mantissaDigit(c, true, out);
        return true;
      }
      if (c == 'e' || c == 'E') {
        exponentMark_ = c;
        state_ = State::exponentMark;
        return true;
      }
      endNumber(out);
      return false;
    case State::exponentMark:
      if (c == '+' || c == '-') {
        exponentSign_ = c;
        state_ = State::exponentSign;
        return true;
      }
      [[fallthrough]];
    case State::exponentSign:
      if (!digit) {
        // Malformed: pass on what was held, for the parser to refuse.
        out.push_back(exponentMark_);
        if (exponentSign_ != 0) out.push_back(exponentSign_);
        break;
      }
      hasExponent_ = true;
      exponentValue_ = c - '0';
      state_ = State::exponent;
      return true;
    case State::exponent:
      if (digit) {
        exponentValue_ = std::min(exponentValue_ * 10 + (c - '0'), kExponentSaturation);
        return true;
      }
      endNumber(out);
      return false;
    default:
      break;
  }
  state_ = State::between;
  return false;
}

void JSONPrepass::mantissaDigit(char c, bool inFraction, std::string& out) {
  bool pass = digitsPassed_ < kMaxNumberDigits;
  if (inFraction && !fractionDigitPassed_) {
    pass = true;  // "1." needs a digit after the point
  } else if (!pass && inFraction) {
    if (!nonZero_ && c == '0') {
      --shift_;  // a leading zero of the fraction: it scales what follows
    } else {
      // The first significant digits count; the parser ignores the ones after.
      pass = significantPassed_ < kSignificantDigits;
    }
  } else if (!pass) {
    ++shift_;  // an integer digit left out multiplies by ten
  }
  if (!pass) return;
  out.push_back(c);
  ++digitsPassed_;
  fractionDigitPassed_ = fractionDigitPassed_ || inFraction;
  nonZero_ = nonZero_ || c != '0';
  if (nonZero_) ++significantPassed_;
}

void JSONPrepass::endNumber(std::string& out) {
  state_ = State::between;
  if (!hasExponent_ && shift_ == 0) return;  // passed on exactly as it came
  if (!nonZero_) {
    // Zero stays zero (with its sign), whatever the exponent says.
    if (hasExponent_) out.append("e0");
    return;
  }
  std::int64_t exponent = exponentSign_ == '-' ? -exponentValue_ : exponentValue_;
  exponent = std::clamp(exponent + shift_, -kMaxNumberExponent, kMaxNumberExponent);
  out.push_back('e');
  out.append(std::to_string(exponent));
}

void JSONPrepass::finish(std::string& out) {
  switch (state_) {
    case State::string:
      flushHighSurrogate(out);
      break;
    case State::escape:
      flushHighSurrogate(out);
      out.push_back('\\');
      break;
    case State::unicode:
      flushHighSurrogate(out);
      appendUnicodeEscape(out, hex_, hexCount_);
      break;
    case State::zero:
    case State::integer:
    case State::fraction:
    case State::exponent:
      endNumber(out);
      break;
    case State::exponentMark:
    case State::exponentSign:
      numberByte(' ', out);  // passes on the held mark and sign
      break;
    default:
      break;
  }
  state_ = State::between;
}

}  // namespace broker
