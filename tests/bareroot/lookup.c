/* The control of the bare-root test: a static program that resolves a name as glibc
   does by default, so the probe module is loaded when it sits where glibc looks. */
#include <netdb.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = NULL;
  const int status = getaddrinfo(argv[1], "443", &hints, &found);
  if (status != 0) {
    fprintf(stderr, "%s\n", gai_strerror(status));
    return 1;
  }
  freeaddrinfo(found);
  return 0;
}
