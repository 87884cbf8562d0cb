#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

TEST(PosixParentDirectory, CleansLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"dns-challenge.log", "."},
      {"./x.log", "."},
      {"logs/x.log", "logs"},
      {"a//b///x.log", "a/b"},
      {"a/./b/x.log", "a/b"},
      {"a/../b/x.log", "b"},
      {"a/b/../../../x.log", ".."},
      {"../../x.log", "../.."},
      {"/x.log", "/"},
      {"/../x.log", "/"},
      {"/var/log/x.log", "/var/log"},
      {"logs/", "logs"},
      {"/", "/"},
      // A backslash is an ordinary character of a POSIX name.
      {"a\\b/x.log", "a\\b"},
      {"C:\\x.log", "."},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(platform::posixParentDirectory(path), want) << path;
  }
}

TEST(WindowsParentDirectory, CleansLexically) {
  const std::pair<std::string, std::string> cases[] = {
      // Relative paths, either separator, written back with backslashes.
      {"dns-challenge.log", "."},
      {".\\x.log", "."},
      {"logs\\x.log", "logs"},
      {"logs/x.log", "logs"},
      {"a/b\\c/x.log", "a\\b\\c"},
      {"a\\\\b//\\x.log", "a\\b"},
      {"a\\.\\b\\x.log", "a\\b"},
      {"a\\..\\b\\x.log", "b"},
      {"a\\b\\..\\..\\..\\x.log", ".."},
      {"..\\..\\x.log", "..\\.."},
      {"logs\\", "logs"},
      {"logs/", "logs"},
      // Rooted on the current drive.
      {"\\x.log", "\\"},
      {"/x.log", "\\"},
      {"\\..\\x.log", "\\"},
      {"\\var\\log\\x.log", "\\var\\log"},
      {"\\", "\\"},
      // A third leading separator is no share: an ordinary rooted path.
      {"\\\\\\a\\x.log", "\\a"},
      // Drives: a file in the root gives the root, never anything above it.
      {"C:\\x.log", "C:\\"},
      {"c:/x.log", "c:\\"},
      {"C:\\logs\\x.log", "C:\\logs"},
      {"C:/logs\\sub/x.log", "C:\\logs\\sub"},
      {"C:\\..\\..\\x.log", "C:\\"},
      {"C:\\a\\..\\..\\b\\x.log", "C:\\b"},
      {"C:\\\\a\\\\x.log", "C:\\a"},
      {"C:\\logs\\", "C:\\logs"},
      {"C:\\", "C:\\"},
      // Drive-relative: the drive's current directory, which has a parent.
      {"C:x.log", "C:"},
      {"C:", "C:"},
      {"C:logs\\x.log", "C:logs"},
      {"C:a\\..\\x.log", "C:"},
      {"C:..\\x.log", "C:.."},
      // Shares: the share stays, its root is the floor.
      {"\\\\server\\share\\x.log", "\\\\server\\share\\"},
      {"//server/share/x.log", "\\\\server\\share\\"},
      {"\\\\server\\share\\logs\\x.log", "\\\\server\\share\\logs"},
      {"\\\\server/share/a\\..\\..\\..\\x.log", "\\\\server\\share\\"},
      {"\\\\server\\share\\logs\\", "\\\\server\\share\\logs"},
      {"\\\\server\\share", "\\\\server\\share"},
      // Not a drive: a colon later in the name, or a digit before it.
      {"ab:\\x.log", "ab:"},
      {"1:\\x.log", "1:"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(platform::windowsParentDirectory(path), want) << path;
  }
}

TEST(WindowsLogName, RefusesDevicesAndOddElements) {
  using Name = platform::WindowsLogName;
  const std::pair<std::string, Name> cases[] = {
      // Ordinary names, device names inside a longer word, and devices in a directory
      // element (only the last element can open one).
      {"dns-challenge.log", Name::File},
      {"C:\\ProgramData\\dns-helper\\dns-challenge.log", Name::File},
      {"console.log", Name::File},
      {"com10", Name::File},
      {"lpt0.log", Name::File},
      {"com", Name::File},
      {"auxiliary", Name::File},
      {"nul-log.txt", Name::File},
      {"CON\\x.log", Name::File},
      {".\\x.log", Name::File},
      {"..\\logs/../x.log", Name::File},
      {"\\\\.\\pipe\\log", Name::File},  // a pipe: refused after the open, by its type
      {"C:", Name::File},
      // Reserved devices, with or without an extension, in any case, after spaces.
      {"CON", Name::ReservedDevice},
      {"con.log", Name::ReservedDevice},
      {"logs\\Prn.txt", Name::ReservedDevice},
      {"logs/aux", Name::ReservedDevice},
      {"COM1", Name::ReservedDevice},
      {"c:\\x\\com9.log.txt", Name::ReservedDevice},
      {"LpT5", Name::ReservedDevice},
      {"lpt1 .log", Name::ReservedDevice},
      {"COM1:", Name::ReservedDevice},
      {"com\xc2\xb9.log", Name::ReservedDevice},
      {"LPT\xc2\xb3", Name::ReservedDevice},
      {"CONOUT$", Name::ReservedDevice},
      {"\\\\.\\COM3", Name::ReservedDevice},
      // The null device.
      {"NUL", Name::NullDevice},
      {"nul.log", Name::NullDevice},
      {"logs\\Nul", Name::NullDevice},
      {"\\\\.\\nul", Name::NullDevice},
      // An element that ends in a space or a dot, anywhere in the path.
      {"x.log.", Name::OddElement},
      {"x.log ", Name::OddElement},
      {"logs \\x.log", Name::OddElement},
      {"C:\\logs.\\x.log", Name::OddElement},
      {"a/b /c/x.log", Name::OddElement},
      {"...\\x.log", Name::OddElement},
      {"nul.", Name::OddElement},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(platform::windowsLogName(path), want) << path;
  }
}

TEST(WholeWriteRoom, KeepsUnderEveryLimit) {
  using Kind = platform::WriteTarget::Kind;
  constexpr std::uint64_t kMax = platform::kMaxWriteBytes;
  constexpr std::uint64_t kNone = platform::WriteTarget::kNoLimit;
  struct Case {
    const char* name;
    platform::WriteTarget target;  // kind, size, size limit, pipe's atomic write
    std::uint64_t want;
  };
  const Case cases[] = {
      {"regular file, no limit", {Kind::Regular, 1 << 20, kNone, 4096}, kMax},
      {"at the file-size limit", {Kind::Regular, 4096, 4096, 4096}, 0},
      {"past the limit (lowered after the file grew)", {Kind::Regular, 5000, 4096, 4096}, 0},
      {"under the limit", {Kind::Regular, 4000, 4096, 4096}, 96},
      {"limit of zero", {Kind::Regular, 0, 0, 4096}, 0},
      {"limit far beyond one write", {Kind::Regular, 10, std::uint64_t{1} << 40, 4096}, kMax},
      {"pipe: one atomic piece, no file-size limit", {Kind::Pipe, 0, 10, 4096}, 4096},
      {"device: no file-size limit", {Kind::Other, 100, 10, 4096}, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::wholeWriteRoom(c.target), c.want) << c.name;
}

TEST(SystemTrustedRoots, FirstHashedDirectoryElseFirstBundleElseNone) {
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string suse = "/etc/ssl/ca-bundle.pem";
  const std::string redHatOld = "/etc/pki/tls/cacert.pem";
  const std::string rhel7 = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
  const std::string alpine = "/etc/ssl/cert.pem";
  const std::string builtIn = "/usr/lib/ssl/certs";  // OpenSSL's, as Debian builds it
  struct Case {
    const char* name;
    std::set<std::string> hashed;   // directories holding hash links
    std::set<std::string> regular;  // paths that are regular files
    std::string builtInDirectory;
    std::string wantFile;
    std::vector<std::string> wantDirectories;
  };
  const Case cases[] = {
      {"Debian: the hashed directory alone, not its bundle too",
       {"/etc/ssl/certs", builtIn},
       {debian},
       builtIn,
       "",
       {"/etc/ssl/certs"}},
      {"only OpenSSL's built-in directory is hashed",
       {builtIn},
       {debian, fedora},
       builtIn,
       "",
       {builtIn}},
      {"the built-in directory is the system's: named once",
       {"/etc/ssl/certs"},
       {},
       "/etc/ssl/certs",
       "",
       {"/etc/ssl/certs"}},
      {"no built-in directory known", {}, {alpine}, "", alpine, {}},
      {"Debian bundle without hash links", {}, {debian}, builtIn, debian, {}},
      {"Fedora, RHEL", {}, {fedora}, builtIn, fedora, {}},
      {"openSUSE", {}, {suse}, builtIn, suse, {}},
      {"older Red Hat layout", {}, {redHatOld}, builtIn, redHatOld, {}},
      {"RHEL 7 family", {}, {rhel7}, builtIn, rhel7, {}},
      {"Alpine", {}, {alpine}, builtIn, alpine, {}},
      {"several bundles: the first in order", {}, {alpine, rhel7, fedora}, builtIn, fedora, {}},
      {"nothing at all: no roots", {}, {}, builtIn, "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    platform::TrustedRootProbe probe;
    probe.hasHashLinks = [&](const std::string& dir) {
      asked.push_back(dir);
      return c.hashed.count(dir) != 0;
    };
    probe.isRegularFile = [&](const std::string& path) { return c.regular.count(path) != 0; };
    const platform::TrustedRootSource source =
        platform::chooseSystemTrustedRoots(c.builtInDirectory, probe);
    EXPECT_FALSE(source.systemVerifier) << c.name;
    EXPECT_EQ(source.file, c.wantFile) << c.name;
    EXPECT_EQ(source.directories, c.wantDirectories) << c.name;
    // The system's directory comes before OpenSSL's built-in one.
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked.front(), "/etc/ssl/certs") << c.name;
  }
}

}  // namespace

// The same on every platform, whatever the system's own parser takes.
TEST(DottedDecimalIPv4, FourDecimalNumbersOnly) {
  const struct {
    const char* text;
    bool address;
  } cases[] = {
      {"127.0.0.1", true},  {"0.0.0.0", true},     {"255.255.255.255", true},
      {"127.1", false},     {"127.0.1", false},    {"1.2.3.4.5", false},
      {"1.2.3.4.", false},  {".1.2.3.4", false},   {"1..3.4", false},
      {"256.1.1.1", false}, {"01.2.3.4", false},   {"1.2.3.0x4", false},
      {"1.2.3.-4", false},  {"1.2.3.1000", false}, {"", false},
      {"localhost", false}, {"::1", false},        {"1.2.3.4 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::isDottedDecimalIPv4(c.text), c.address) << c.text;
  }
}
