// Double-quoted rendering of a text for messages ("unknown command %q").
#pragma once

#include <string>
#include <string_view>

namespace text {

// `s` in double quotes. `"` and `\` get a backslash; \a \b \f \n \r \t \v are used
// for those controls; other bytes below 0x20 and DEL become \xNN; code points that are
// not printable (printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space) become \uXXXX or \UXXXXXXXX; each invalid UTF-8 byte becomes \xNN. The result
// is always valid UTF-8 without control bytes.
std::string quote(std::string_view s);

// `s` made safe for a terminal, for outside text printed as it came ("status %d: %s"):
// C0 controls, DEL, C1 controls, the bidi overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) and invalid UTF-8 bytes get quote()'s escapes; every other byte,
// quotes and backslashes included, stays as it is. No line break, escape sequence or
// reordering of the line can then come from the text.
std::string escapeControls(std::string_view s);

// True for code points in the general categories L, M, N, P and S, and U+0020.
bool isPrintable(char32_t cp);

}  // namespace text
