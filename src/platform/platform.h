// What the process asks of the operating system, in one place. Each platform has
// one implementation (posix.cc; windows.cc with windows_chain.cc), chosen by the
// build; everything else in
// the tool is platform-neutral. Nothing here prints on its own account or throws,
// and only endProcess ends the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace platform {

// Once, first thing in main: a closed standard stream or a full log must not kill
// the run (POSIX: SIGPIPE and SIGXFSZ ignored); where OpenSSL is linked into the binary
// (always on Windows), it is started without loading any configuration file or module.
void prepareProcess();

// Last thing in main, once the run's output and log lines are written: ends the process
// with `exitCode`. POSIX: exit(). Windows: TerminateProcess on itself, which neither waits
// for a chain build still blocked in a fetch past the deadline (useSystemVerifier) nor
// runs the libraries' detach code, which such a thread could hold up. Nothing is lost by
// it: standard output and error are written unbuffered, and the log is closed per line.
[[noreturn]] void endProcess(int exitCode);

// The command-line entries as UTF-8; entry 0 is the invocation name. An empty
// command line, or one whose only entry is empty, gets the path of the running
// executable as entry 0. POSIX: argv as given. Windows: CommandLineToArgvW of
// GetCommandLineW, converted from UTF-16.
std::vector<std::string> commandLineEntries(int argc, char** argv);

// One environment variable as UTF-8; unset reads as empty. On Windows names are
// case-insensitive.
std::string environmentVariable(std::string_view name);

// Writes all of `text`, byte for byte (no carriage return is ever added), to
// standard output or standard error. Failures and missing handles are ignored.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// The directory part of a log path, cleaned lexically (separators collapsed, "."
// dropped, ".." resolved against the element before it; "." when there is none),
// by this platform's rules.
std::string parentDirectory(std::string_view path);

// Both platforms' rules, callable anywhere so that each has its unit table:
//   POSIX: "/" separates; a leading "/" is the root.
//   Windows: "/" and "\" separate, the result uses "\", a drive ("C:") or share
//   ("\\server\share") prefix stays part of the directory, a file in a drive root
//   gives that root ("C:\"), and a drive-relative path ("C:x.log") gives "C:".
std::string posixParentDirectory(std::string_view path);
std::string windowsParentDirectory(std::string_view path);

// Whether `text` is an IPv4 address as URLs and DNS write it: four decimal numbers of 0
// to 255, without leading zeros, joined by dots. The system parsers differ here (Windows
// takes "127.1" and other short forms, glibc does not), so both builds ask this first.
bool isDottedDecimalIPv4(std::string_view text);

// The longest line handed to one write call: Linux writes at most 2 GiB less one page
// in one call; this bound holds for pages of up to 64 KiB.
inline constexpr std::uint64_t kMaxWriteBytes = 0x7fff0000;

// What an open log file is, as far as writing one line to it goes.
struct WriteTarget {
  enum class Kind { Regular, Pipe, Other };
  static constexpr std::uint64_t kNoLimit = UINT64_MAX;
  Kind kind = Kind::Regular;
  std::uint64_t size = 0;              // bytes in a regular file now
  std::uint64_t sizeLimit = kNoLimit;  // the process's file-size limit
  std::uint64_t pipeAtomic = 0;        // the most a pipe takes in one piece
};

// The longest line that one write can put into `target` whole: a regular file keeps
// under the file-size limit (a write across it is cut short), a pipe takes only
// `pipeAtomic` bytes in one piece, and no write exceeds kMaxWriteBytes. A longer line
// is left out rather than torn.
std::uint64_t wholeWriteRoom(const WriteTarget& target);

// Makes `dir` with every missing parent (0755 on POSIX). Failures are ignored: the
// open that follows decides. On Windows nothing is made when an element of `dir` ends
// in a space or a dot (windowsLogName).
void makeDirectories(const std::string& dir);

// Appends `line` (which ends in its line feed) to the file at `path`, creating it
// (0644 on POSIX) when missing, in one write on a handle opened for appending, then
// closes it. The line lands whole or not at all: it is skipped when it does not fit
// under the file-size limit or in one write, the open never blocks (a FIFO without
// a reader is a failure), and termination signals wait until the write is done.
// Every failure is ignored.
//
// Windows: the file is opened sharing read, write and delete access (a rotation tool
// may rename it). A reader that keeps it open without write sharing makes the open fail
// with a sharing violation: the open is tried again every 50 ms for at most 500 ms, then
// the line is dropped. A path that windowsLogName refuses is not opened, and a handle
// that is not a disk file (a pipe, a console, a serial port) gets no write, the null
// device of a NUL name aside.
void appendLine(const std::string& path, std::string_view line);

// What a log path names on Windows, by its text alone.
enum class WindowsLogName {
  File,            // an ordinary name: opened, and written if it is a disk file
  NullDevice,      // NUL in its last element: written to the null device
  ReservedDevice,  // CON, PRN, AUX, COM1 to COM9, LPT1 to LPT9, ...: never opened
  OddElement,      // an element ends in a space or a dot: never opened or made
};
// The last element names a device when the part of it before the first dot or colon,
// less trailing spaces, is CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, COM or LPT
// with a superscript 1, 2 or 3, CONIN$ or CONOUT$, in any case: "con", "Con.log" and
// "LPT1 .txt" all do. An element that ends in a space or a dot ("logs ", "x.log.") is
// one that Windows trims in some calls and keeps in others (the \\?\ form); "." and
// ".." are not such elements. Both separators separate.
WindowsLogName windowsLogName(std::string_view path);

// Where the trusted roots come from when neither SSL_CERT_FILE nor SSL_CERT_DIR
// names them.
struct TrustedRootSource {
  // Windows: the system verifies the chain itself (useSystemVerifier); nothing else.
  bool systemVerifier = false;
  // POSIX: a PEM bundle read whole (empty: none), and hashed certificate
  // directories consulted on demand (chooseSystemTrustedRoots).
  std::string file;
  std::vector<std::string> directories;
};
TrustedRootSource systemTrustedRoots();

// The system's certificate directory on Linux distributions that keep one.
inline constexpr std::string_view kSystemCertificateDirectory = "/etc/ssl/certs";

// The bundles of trusted roots that Linux distributions ship, in the order tried.
inline constexpr std::string_view kSystemBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // older Red Hat layouts
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // the RHEL 7 family
    "/etc/ssl/cert.pem",                                  // Alpine
};

// What the file system holds, as far as the choice of trusted roots goes: posix.cc
// asks the real one, the unit table a made-up one.
struct TrustedRootProbe {
  // Whether the directory holds at least one hash link ("5ad8a5d6.0").
  std::function<bool(const std::string& dir)> hasHashLinks;
  // Whether the path is a regular file, symbolic links followed.
  std::function<bool(const std::string& path)> isRegularFile;
};

// The POSIX system roots, one rule for every Linux distribution: the first of
// kSystemCertificateDirectory and `builtInDirectory` (OpenSSL's own: /usr/lib/ssl/certs
// as Debian builds it, which other distributions lack) that holds hash links, searched
// on demand and nothing else, since reading a bundle costs some 25 ms a run; otherwise
// the first of kSystemBundleFiles that is a regular file, read whole; otherwise
// nothing, and every certificate fails verification.
TrustedRootSource chooseSystemTrustedRoots(const std::string& builtInDirectory,
                                           const TrustedRootProbe& probe);

// The separator of a list of directories in SSL_CERT_DIR: ":" on POSIX, ";" on
// Windows, as OpenSSL has it.
char directoryListSeparator();

// Windows only: makes `context` verify peers through the Windows chain engine
// (CertGetCertificateChain with the SSL policy), plus OpenSSL's host or IP check against
// what the connection set with SSL_set1_host or X509_VERIFY_PARAM_set1_ip_asc. The chain
// engine fetches missing issuers and roots itself; with a `deadline` (nullptr: none) it
// runs on a second thread, and the verdict is given up when the deadline passes: the
// handshake then fails at the deadline, however long a fetch hangs, and the caller reports
// the time limit. A thread left behind that way is ended with the process (endProcess).
// `deadline` must outlive `context`. Fails with the cause when it cannot be set up (always on
// POSIX, where systemTrustedRoots never asks for it).
std::optional<base::Error> useSystemVerifier(ssl_ctx_st* context,
                                             const std::chrono::steady_clock::time_point* deadline);

// A small file read whole, for secrets and certificates: symbolic links are
// followed, the checks are made on the opened file, and a FIFO, device or directory
// is refused without blocking.
struct FileContent {
  enum class Status {
    read,        // `bytes` holds the whole file
    missing,     // no such file (or a path through something that is no directory)
    notRegular,  // a directory, FIFO, device...: never read
    refused,     // it cannot be used for another reason; `reason` says which
  };
  Status status = Status::missing;
  std::string bytes;
  // For missing and refused: the system's reason ("no such file or directory",
  // "permission denied"), "not a regular file" or "larger than N bytes". Never the
  // path or any content.
  std::string reason;
};
FileContent readSmallFile(const std::string& path, std::size_t maxBytes);

// One socket of a DNS library to wait on: its handle (a file descriptor on POSIX, a
// SOCKET on Windows) and what to wait for; waitForSockets sets what is ready.
struct SocketWait {
  std::intptr_t handle = -1;
  bool wantRead = false;
  bool wantWrite = false;
  bool readable = false;  // also set on an error or hang-up, so that the reader sees it
  bool writable = false;
};

// Waits until one of `sockets` is ready or `timeout` has passed (an empty list just
// waits). An interrupted or failed wait returns early with nothing ready; the caller's
// loop decides from its own clock.
void waitForSockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout);

}  // namespace platform
