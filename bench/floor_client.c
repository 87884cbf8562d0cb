/* The floor: the least a client can do for one present. Connects to 127.0.0.1:PORT,
 * writes the same request bytes the tool sends (over TLS when a CA file is given,
 * verifying the certificate), reads the answer until the peer closes, exits 0.
 * Usage: floor_client PORT API_KEY [CA_FILE] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* body = "{\"fqdn\":\"_acme-challenge.example.test.\",\"value\":\"bench-value\"}";
  char request[1024];
  int n = snprintf(request, sizeof request,
                   "POST /plain/v1/acme/present HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n"
                   "User-Agent: dns-helper/1.0\r\nContent-Length: %zu\r\n"
                   "Content-Type: application/json\r\nX-Api-Key: %s\r\n"
                   "Accept-Encoding: gzip\r\n\r\n%s",
                   argv[1], strlen(body), argv[2], body);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  char buf[65536];
  if (argc > 3) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    if (SSL_CTX_load_verify_locations(ctx, argv[3], NULL) != 1) return 1;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) return 1;
    if (SSL_write(ssl, request, n) != n) return 1;
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  } else {
    if (write(fd, request, (size_t)n) != n) return 1;
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  close(fd);
  return 0;
}
