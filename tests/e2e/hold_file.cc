// hold_file.exe: holds a file open the way many Windows log readers do (.NET's
// File.OpenRead, log viewers): for reading, sharing read access only, so that any open
// for writing fails with a sharing violation while it is held. For the end-to-end tests
// under Wine, whose server enforces share modes between Windows programs only.
//
//   hold_file.exe PATH
//
// Driven by lines on standard input, each answered by one line on standard output:
//   "hold"      opens PATH (created when missing) and answers "held"
//   "release N" waits N milliseconds, closes PATH and answers "released"
// End of input closes PATH and ends the program; so does a run of 60 s, whatever comes.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kLongestRunMs = 60000;

DWORD WINAPI endAfterLongestRun(void*) {
  Sleep(kLongestRunMs);
  ExitProcess(124);
  return 0;
}

void answer(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count != 2) {
    std::fprintf(stderr, "usage: hold_file.exe PATH\n");
    return 2;
  }
  const HANDLE watchdog = CreateThread(nullptr, 0, endAfterLongestRun, nullptr, 0, nullptr);
  if (watchdog != nullptr) CloseHandle(watchdog);

  HANDLE file = INVALID_HANDLE_VALUE;
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strncmp(line, "hold", 4) == 0) {
      file = CreateFileW(args[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_file: cannot open (error %lu)\n", GetLastError());
        return 1;
      }
      answer("held");
    } else if (std::strncmp(line, "release ", 8) == 0) {
      Sleep(static_cast<DWORD>(std::strtoul(line + 8, nullptr, 10)));
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      file = INVALID_HANDLE_VALUE;
      answer("released");
    }
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return 0;
}
