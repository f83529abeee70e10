// A program for the firewall's end-to-end tests: connects to 127.0.0.1:<port> and sends
// a line. Exits 0 when that worked, 3 when the connect failed (its errno printed).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 2;
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    printf("errno=%d\n", errno);
    return 3;
  }
  const char line[] = "hello\n";
  if (send(s, line, sizeof line - 1, 0) != (ssize_t)(sizeof line - 1)) return 4;
  close(s);
  printf("sent\n");
  return 0;
}
