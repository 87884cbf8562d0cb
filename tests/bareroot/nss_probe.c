/* An NSS module that only leaves a mark: when a process loads it, its constructor
   creates /nss-probe-loaded. It makes its system calls itself, since the bare root
   holds no C library for it to link against, and so it loads into any process. */
#include <fcntl.h>
#include <sys/syscall.h>

static long raw_syscall4(long number, long a, long b, long c, long d) {
#if defined(__x86_64__)
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "no system call sequence for this architecture"
#endif
}

__attribute__((constructor)) static void mark_loaded(void) {
  const long fd = raw_syscall4(SYS_openat, AT_FDCWD, (long)"/nss-probe-loaded",
                               O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) raw_syscall4(SYS_close, fd, 0, 0, 0);
}
