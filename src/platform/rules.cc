// The pure rules of both platforms: lexical paths, whole writes and the choice of trusted
// roots. Pure functions, compiled
// everywhere, so that each platform's rules have their unit table on either.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// Appends `element` to the cleaned elements: "." is dropped, ".." takes away the element
// before it, or stays when there is none (a relative start) unless the path is rooted,
// where nothing lies above.
void addElement(std::vector<std::string_view>& elements, std::string_view element, bool rooted) {
  if (element.empty() || element == ".") return;
  if (element == "..") {
    if (!elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);
    }
    return;
  }
  elements.push_back(element);
}

bool isWindowsSeparator(char c) { return c == '/' || c == '\\'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the volume prefix that leads `path`: "C:" (2), "\\server\share" (up to
// the separator after the share, or the end), else 0.
std::size_t windowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') return 2;
  // A share needs exactly two leading separators and a server name; a third separator
  // makes it an ordinary rooted path.
  if (path.size() >= 3 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1]) &&
      !isWindowsSeparator(path[2])) {
    std::size_t pos = 2;
    for (int element = 0; element < 2 && pos < path.size(); ++element) {
      while (pos < path.size() && !isWindowsSeparator(path[pos])) ++pos;
      if (element == 0 && pos < path.size()) ++pos;  // the separator after the server
    }
    return pos;
  }
  return 0;
}

}  // namespace

std::string posixParentDirectory(std::string_view path) {
  const std::size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string_view::npos) return ".";
  const std::string_view dir = path.substr(0, lastSlash);
  const bool rooted = path.front() == '/';

  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string_view::npos) next = dir.size();
    addElement(elements, dir.substr(pos, next - pos), rooted);
    pos = next + 1;
  }

  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

std::string windowsParentDirectory(std::string_view path) {
  const std::size_t volumeLength = windowsVolumeLength(path);
  std::string out;
  out.reserve(path.size());
  // The volume as written, with its separators turned into backslashes.
  for (const char c : path.substr(0, volumeLength)) out.push_back(isWindowsSeparator(c) ? '\\' : c);

  const std::string_view rest = path.substr(volumeLength);
  const bool rooted = !rest.empty() && isWindowsSeparator(rest.front());
  std::size_t lastSeparator = rest.size();
  while (lastSeparator > 0 && !isWindowsSeparator(rest[lastSeparator - 1])) --lastSeparator;
  // lastSeparator is now one past the last separator of `rest`, or 0 when it has none.
  const std::string_view dir = rest.substr(0, lastSeparator == 0 ? 0 : lastSeparator - 1);

  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos < dir.size()) {
    std::size_t next = pos;
    while (next < dir.size() && !isWindowsSeparator(dir[next])) ++next;
    // "C:..\x.log" keeps its "..": "C:" alone is the drive's current directory, which
    // has a parent.
    addElement(elements, dir.substr(pos, next - pos), rooted);
    pos = next + 1;
  }

  if (rooted) out.push_back('\\');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('\\');
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

namespace {

// An ASCII letter in lower case; every other byte unchanged.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return asciiLower(a) == b; });
}

// The device that `element` names as the last element of a path, in lower case; empty
// when it names none. Windows looks at the part before the first dot (or a colon, as
// in "COM1:"), less trailing spaces.
std::string_view deviceName(std::string_view element) {
  std::string_view base = element.substr(0, element.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::string_view kPlain[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const std::string_view name : kPlain) {
    if (equalsIgnoringAsciiCase(base, name)) return name;
  }
  // COM and LPT with a digit from 1 to 9, or with a superscript one, two or three in UTF-8.
  static constexpr std::string_view kNumbered[] = {"com", "lpt"};
  static constexpr std::string_view kSuperscripts[] = {"\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};
  if (base.size() < 4) return {};
  for (const std::string_view stem : kNumbered) {
    if (!equalsIgnoringAsciiCase(base.substr(0, 3), stem)) continue;
    const std::string_view number = base.substr(3);
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return stem;
    for (const std::string_view superscript : kSuperscripts) {
      if (number == superscript) return stem;
    }
  }
  return {};
}

}  // namespace

WindowsLogName windowsLogName(std::string_view path) {
  std::size_t start = 0;
  std::string_view last;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isWindowsSeparator(path[end])) ++end;
    const std::string_view element = path.substr(start, end - start);
    if (!element.empty() && element != "." && element != ".." &&
        (element.back() == ' ' || element.back() == '.')) {
      return WindowsLogName::OddElement;
    }
    last = element;
    start = end + 1;
  }
  const std::string_view device = deviceName(last);
  if (device.empty()) return WindowsLogName::File;
  return device == "nul" ? WindowsLogName::NullDevice : WindowsLogName::ReservedDevice;
}

bool isDottedDecimalIPv4(std::string_view text) {
  int parts = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = std::min(text.find('.', from), text.size());
    const std::string_view part = text.substr(from, dot - from);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (dot == text.size()) return parts == 4;
    from = dot + 1;
  }
}

std::uint64_t wholeWriteRoom(const WriteTarget& target) {
  switch (target.kind) {
    case WriteTarget::Kind::Pipe:
      return std::min(target.pipeAtomic, kMaxWriteBytes);
    case WriteTarget::Kind::Regular: {
      const std::uint64_t left =
          target.size < target.sizeLimit ? target.sizeLimit - target.size : 0;
      return std::min(left, kMaxWriteBytes);
    }
    case WriteTarget::Kind::Other:
      break;
  }
  return kMaxWriteBytes;
}

TrustedRootSource chooseSystemTrustedRoots(const std::string& builtInDirectory,
                                           const TrustedRootProbe& probe) {
  TrustedRootSource source;
  for (const std::string& dir : {std::string(kSystemCertificateDirectory), builtInDirectory}) {
    if (!dir.empty() && probe.hasHashLinks(dir)) {
      source.directories.push_back(dir);
      return source;
    }
  }
  for (const std::string_view file : kSystemBundleFiles) {
    if (probe.isRegularFile(std::string(file))) {
      source.file = file;
      return source;
    }
  }
  return source;
}

}  // namespace platform
