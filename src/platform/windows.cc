// The operating system seam for Windows: wide-character system calls behind UTF-8
// texts, the request log's appends, and the extended-length path form for log and
// certificate paths longer than the classic limit. The chain engine that verifies the
// broker's certificate lives in windows_chain.cc.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// WSAPoll; windows.h leaves Winsock out (WIN32_LEAN_AND_MEAN), so no old winsock.h clashes.
#include <winsock2.h>
// Needs the types of windows.h.
#include <shellapi.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// ---------------------------------------------------------------------------------
// Text conversion. Invalid UTF-8 or unpaired surrogates become U+FFFD, as Windows does.

std::wstring toWide(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  const int made = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), needed);
  out.resize(static_cast<std::size_t>(std::max(made, 0)));
  return out;
}

std::string toUtf8(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  const int made =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(std::max(made, 0)));
  return out;
}

// Calls `fill(buffer, capacity)`, which returns the length written, or the capacity it
// needs when that is larger, or 0 on failure, growing the buffer until the text fits.
// Long paths and environment values reach 32767 characters; a few rounds suffice.
template <typename Fill>
std::wstring growingCall(Fill fill) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int round = 0; round < 8; ++round) {
    const DWORD capacity = static_cast<DWORD>(buffer.size());
    const DWORD got = fill(buffer.data(), capacity);
    if (got == 0) return {};
    if (got < capacity) {
      buffer.resize(got);
      return buffer;
    }
    buffer.resize(std::max<std::size_t>(got, buffer.size() * 2));
  }
  return {};
}

// ---------------------------------------------------------------------------------
// Paths

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool startsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The last element of `path`: the text after its last separator.
std::string_view lastElement(std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  return path.substr(start);
}

// A path whose last element is empty, "." or ".." names a directory, whatever exists there.
bool namesDirectory(std::string_view path) {
  const std::string_view last = lastElement(path);
  return last.empty() || last == "." || last == "..";
}

// `path` cleaned lexically: the parent rules applied to a child of it give the path
// itself, cleaned the same way. A bare drive ("C:") is its own clean form: a child
// would turn its drive-relative meaning into the drive's root.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return {};
  if (path.size() == 2 && path[1] == ':') return std::string(path);
  std::string child(path);
  child += "\\x";
  return windowsParentDirectory(child);
}

// Below this length every file and directory call takes the plain form; CreateDirectoryW
// has the lower limit of the two (room for an 8.3 name below MAX_PATH).
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

// The extended-length form of an absolute path when it is too long for the plain one.
// The \\?\ form is taken literally by the system: backslashes only, no "." or ".."
// elements, which the lexical clean-up and GetFullPathNameW have already seen to.
std::wstring longForm(const std::wstring& full) {
  if (full.size() < kPlainPathLimit) return full;
  if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\")) return full;
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return full;
}

// The absolute, cleaned form of `path` as GetFullPathNameW completes it against the
// working directory (and a drive's own current directory for "C:x").
std::wstring absolutePath(std::string_view path) {
  const std::wstring cleaned = toWide(cleanPath(path));
  if (cleaned.empty()) return {};
  std::wstring full = growingCall([&](wchar_t* buffer, DWORD capacity) {
    return GetFullPathNameW(cleaned.c_str(), capacity, buffer, nullptr);
  });
  return full.empty() ? cleaned : full;
}

// The length of the part of an absolute path that names its volume and that no
// CreateDirectoryW can make: "C:\", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\".
std::size_t volumeRootLength(std::wstring_view full) {
  const auto skipElements = [&](std::size_t pos, int count) {
    for (int i = 0; i < count && pos < full.size(); ++i) {
      while (pos < full.size() && full[pos] != L'\\') ++pos;
      if (pos < full.size()) ++pos;
    }
    return pos;
  };
  if (startsWith(full, L"\\\\?\\UNC\\")) return skipElements(8, 2);
  if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\")) return skipElements(4, 1);
  if (startsWith(full, L"\\\\")) return skipElements(2, 2);
  if (full.size() >= 2 && full[1] == L':') return full.size() >= 3 && full[2] == L'\\' ? 3 : 2;
  return 0;
}

// ---------------------------------------------------------------------------------
// System error texts

std::string systemReason(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    default:
      break;
  }
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buffer = nullptr;
  // English where the system has it, so that messages read the same on every machine.
  DWORD length = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) {
    length =
        FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  if (length == 0 || buffer == nullptr) return "system error " + std::to_string(code);
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.' ||
                           text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(code);
  // A few messages run over several lines; the reason ends up inside a one-line message.
  for (wchar_t& c : text) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  CharLowerBuffW(text.data(), 1);
  return toUtf8(text);
}

// ---------------------------------------------------------------------------------
// Standard streams

void writeHandle(DWORD which, std::string_view text) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;

  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode) != 0) {
    // A console shows UTF-16 correctly whatever its code page; bytes would be read in
    // the console's code page.
    const std::wstring wide = toWide(text);
    std::size_t done = 0;
    while (done < wide.size()) {  // every round writes at least one character or stops
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      // Never split a surrogate pair between two writes.
      if (chunk > 1 && done + chunk < wide.size() && IS_HIGH_SURROGATE(wide[done + chunk - 1])) {
        --chunk;
      }
      DWORD written = 0;
      if (WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) == 0 ||
          written == 0) {
        return;
      }
      done += written;
    }
    return;
  }

  std::size_t done = 0;
  while (done < text.size()) {  // every round writes at least one byte or stops
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1U << 30));
    DWORD written = 0;
    if (WriteFile(handle, text.data() + done, chunk, &written, nullptr) == 0 || written == 0) {
      return;
    }
    done += written;
  }
}

}  // namespace

void prepareProcess() {
  // There are no signals to ignore here: a closed pipe or full disk fails the write.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

void endProcess(int exitCode) {
  // Ends every thread at once, a chain build blocked in a fetch too (windows_chain.cc).
  // Ending the current process does not return; should it ever, the C runtime's own
  // immediate exit does the same.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  std::_Exit(exitCode);
}

std::vector<std::string> commandLineEntries(int /*argc*/, char** /*argv*/) {
  // The C runtime's argv holds the command line in the ANSI code page, which loses
  // characters outside it; the wide command line has them all.
  std::vector<std::string> entries;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    entries.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) entries.push_back(toUtf8(wide[i]));
    LocalFree(wide);
  }
  if (entries.empty() || (entries.size() == 1 && entries[0].empty())) {
    const std::wstring self = growingCall([](wchar_t* buffer, DWORD capacity) {
      const DWORD got = GetModuleFileNameW(nullptr, buffer, capacity);
      // A truncated name fills the buffer exactly: ask for more.
      return got == capacity ? capacity : got;
    });
    entries.assign(1, toUtf8(self));
  }
  return entries;
}

std::string environmentVariable(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  const std::wstring wideName = toWide(name);
  const std::wstring value = growingCall([&](wchar_t* buffer, DWORD capacity) {
    return GetEnvironmentVariableW(wideName.c_str(), buffer, capacity);
  });
  return toUtf8(value);
}

void writeStdout(std::string_view text) { writeHandle(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeHandle(STD_ERROR_HANDLE, text); }

std::string parentDirectory(std::string_view path) { return windowsParentDirectory(path); }

void makeDirectories(const std::string& dir) {
  // Windows trims a trailing space or dot of an element in some calls and keeps it in
  // others (the \\?\ form): the directory made would not be the one the path names, or
  // one that Explorer and cmd handle badly.
  if (windowsLogName(dir) == WindowsLogName::OddElement) return;
  const std::wstring full = absolutePath(dir);
  const std::size_t root = volumeRootLength(full);
  for (std::size_t pos = root; pos <= full.size(); ++pos) {
    if (pos > root && (pos == full.size() || full[pos] == L'\\')) {
      // An existing directory, or one this user may not make, is left to the open.
      CreateDirectoryW(longForm(full.substr(0, pos)).c_str(), nullptr);
    }
  }
}

namespace {

// A reader that refuses write sharing holds the log only for a moment, mostly: a log
// viewer refreshing, a copy. The open is tried again for a while before the line is
// dropped, a wait that only such a reader causes.
constexpr DWORD kSharingRetryMs = 50;
constexpr int kSharingRetries = 10;  // 500 ms in all

// Opens the log for appending, waiting out a sharing violation for a while.
HANDLE openLog(const std::wstring& target) {
  for (int attempt = 0;; ++attempt) {
    // Every kind of sharing: other runs append at the same time, readers read, and a
    // rotation tool may rename or delete the file while it is open.
    const HANDLE file = CreateFileW(target.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION ||
        attempt == kSharingRetries) {
      return file;
    }
    Sleep(kSharingRetryMs);
  }
}

}  // namespace

void appendLine(const std::string& path, std::string_view line) {
  if (line.size() > MAXDWORD || namesDirectory(path)) return;
  const WindowsLogName name = windowsLogName(path);
  if (name == WindowsLogName::ReservedDevice || name == WindowsLogName::OddElement) return;
  const HANDLE file = openLog(longForm(absolutePath(path)));
  if (file == INVALID_HANDLE_VALUE) return;
  // A pipe opened for appending is a request for a new pipe instance, and the write
  // fails; a console, printer or serial port is no log. Only a disk file, or the null
  // device that a NUL name asks for, is written to.
  if (GetFileType(file) == FILE_TYPE_DISK || name == WindowsLogName::NullDevice) {
    // With append-only access every write lands whole at the end of the file, so that
    // concurrent runs never split each other's lines.
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  CloseHandle(file);
}

TrustedRootSource systemTrustedRoots() {
  TrustedRootSource source;
  source.systemVerifier = true;
  return source;
}

char directoryListSeparator() { return ';'; }

namespace {

FileContent fileProblem(FileContent::Status status, std::string reason) {
  FileContent content;
  content.status = status;
  content.reason = std::move(reason);
  return content;
}

FileContent notRegular() {
  return fileProblem(FileContent::Status::notRegular, "not a regular file");
}

// The outcome of a failed open or read, by the system's code.
FileContent systemProblem(DWORD code) {
  const bool missing =
      code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY;
  return fileProblem(missing ? FileContent::Status::missing : FileContent::Status::refused,
                     systemReason(code));
}

}  // namespace

FileContent readSmallFile(const std::string& path, std::size_t maxBytes) {
  const std::wstring target = longForm(absolutePath(path));
  if (namesDirectory(path)) {
    // The clean form would drop the trailing separator or dot and name whatever lies
    // there, a plain file too.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return systemProblem(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return notRegular();
    return fileProblem(FileContent::Status::refused, "not a directory");
  }

  // Opening a pipe's name connects without waiting; the file type check refuses it.
  const HANDLE file = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A directory cannot be opened as a file: the system says "access denied".
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(target.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return notRegular();
      }
    }
    return systemProblem(code);
  }
  const std::unique_ptr<void, decltype(&CloseHandle)> closer(file, &CloseHandle);

  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK) return notRegular();
  if (GetFileInformationByHandle(file, &information) == 0) return systemProblem(GetLastError());
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return notRegular();
  const auto tooLarge = [maxBytes] {
    return fileProblem(FileContent::Status::refused,
                       "larger than " + std::to_string(maxBytes) + " bytes");
  };
  const unsigned long long size =
      (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > maxBytes) return tooLarge();

  // Read to the end rather than to the size seen: the file may change meanwhile. One
  // byte past the limit is enough to know it is too large.
  FileContent content;
  content.status = FileContent::Status::read;
  content.bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  for (;;) {  // every round reads at least one byte, and at most maxBytes + 1 in all
    const std::size_t remaining = maxBytes - content.bytes.size();
    const DWORD want =
        remaining >= sizeof buffer ? DWORD{sizeof buffer} : static_cast<DWORD>(remaining + 1);
    DWORD got = 0;
    if (ReadFile(file, buffer, want, &got, nullptr) == 0) return systemProblem(GetLastError());
    if (got == 0) break;
    content.bytes.append(buffer, got);
    if (content.bytes.size() > maxBytes) return tooLarge();
  }
  return content;
}

void waitForSockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size());
  for (const SocketWait& s : sockets) {
    SHORT events = 0;
    if (s.wantRead) events |= POLLRDNORM;
    if (s.wantWrite) events |= POLLWRNORM;
    fds.push_back(WSAPOLLFD{static_cast<SOCKET>(s.handle), events, 0});
  }
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 60'000);
  if (fds.empty()) {
    // WSAPoll refuses an empty set.
    ::Sleep(static_cast<DWORD>(ms));
    return;
  }
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(ms)) <= 0) return;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const SHORT got = fds[i].revents;
    sockets[i].readable =
        sockets[i].wantRead && (got & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].writable =
        sockets[i].wantWrite && (got & (POLLWRNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
}

}  // namespace platform
