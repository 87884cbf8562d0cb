// spawn.exe: starts a Windows program with exactly the command line it is given, for the
// end-to-end tests under Wine. Wine builds a program's command line from its Unix argv and
// always puts the program's own Windows path first; this lets a test choose entry 0, give
// an empty command line, pass raw quoting forms and unpaired surrogates, and start the
// program without a standard output or error handle.
//
//   spawn.exe [--timeout=MS] [--no-stdout] [--no-stderr] PROGRAM HEX
//
// PROGRAM is the Windows path of the program (the application name: no search, no
// parsing of the command line for it). HEX is "x" followed by the command line as
// UTF-16 code units, four hex digits each, so that any sequence of code units, an empty
// one too, gets through Wine's conversion of the launcher's own command line untouched.
// Standard input, and output and error unless left out, are handed on as they are.
//
// The exit code is the program's. The launcher's own failures exit 125 with one line on
// standard error; a program still running after the timeout (30 s by default) is
// terminated, and the launcher exits 124. The program runs in a job that is closed when
// the launcher ends, however it ends, so that it never outlives the launcher.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr int kLauncherFailed = 125;
constexpr int kTimedOut = 124;

int fail(const char* what) {
  std::fprintf(stderr, "spawn: %s (error %lu)\n", what, GetLastError());
  return kLauncherFailed;
}

int hexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// The code units of "x" + hex digits, or false when `hex` is not of that form.
bool decodeHex(const wchar_t* hex, std::wstring* out) {
  if (hex[0] != L'x') return false;
  const std::size_t length = std::wcslen(hex + 1);
  if (length % 4 != 0) return false;
  for (std::size_t i = 0; i < length; i += 4) {
    unsigned unit = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int digit = hexDigit(hex[1 + i + j]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    out->push_back(static_cast<wchar_t>(unit));
  }
  return true;
}

// `handle` as an inheritable duplicate (null when there is none, or when it is left out).
HANDLE inheritable(DWORD which, bool leaveOut) {
  const HANDLE handle = GetStdHandle(which);
  if (leaveOut || handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS) == 0) {
    return nullptr;
  }
  return copy;
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr) return fail("cannot read the command line");

  DWORD timeoutMs = 30000;
  bool noStdout = false;
  bool noStderr = false;
  int next = 1;
  for (; next < count && std::wcsncmp(args[next], L"--", 2) == 0; ++next) {
    if (std::wcsncmp(args[next], L"--timeout=", 10) == 0) {
      timeoutMs = static_cast<DWORD>(std::wcstoul(args[next] + 10, nullptr, 10));
    } else if (std::wcscmp(args[next], L"--no-stdout") == 0) {
      noStdout = true;
    } else if (std::wcscmp(args[next], L"--no-stderr") == 0) {
      noStderr = true;
    } else {
      SetLastError(0);
      return fail("unknown option");
    }
  }
  std::wstring commandLine;
  if (count - next != 2 || !decodeHex(args[next + 1], &commandLine)) {
    SetLastError(0);
    return fail("usage: spawn.exe [--timeout=MS] [--no-stdout] [--no-stderr] PROGRAM xHEX");
  }
  const std::wstring program = args[next];
  LocalFree(args);

  // The program and anything it starts end when the launcher's last handle to the job
  // closes: on its exit, and on its being killed.
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return fail("cannot create a job");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ==
      0) {
    return fail("cannot set the job's limits");
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(STD_INPUT_HANDLE, false);
  startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE, noStdout);
  startup.hStdError = inheritable(STD_ERROR_HANDLE, noStderr);

  // CreateProcessW may write into the command line: a copy of our own, with its
  // terminating null.
  std::wstring writable = commandLine;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                     nullptr, nullptr, &startup, &process) == 0) {
    return fail("cannot start the program");
  }
  if (AssignProcessToJobObject(job, process.hProcess) == 0) {
    TerminateProcess(process.hProcess, kLauncherFailed);
    return fail("cannot put the program into the job");
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, kTimedOut);
    WaitForSingleObject(process.hProcess, 5000);
    std::fprintf(stderr, "spawn: the program did not end within %lu ms\n", timeoutMs);
    return kTimedOut;
  }
  DWORD code = 0;
  if (GetExitCodeProcess(process.hProcess, &code) == 0) return fail("no exit code");
  return static_cast<int>(code);
}
