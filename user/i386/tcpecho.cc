// tcpecho: answers one TCP connection with the bytes it was sent, as an
// echo service does: it listens on the port of its first argument (on
// every address), accepts one connection, writes back whatever it reads
// until the peer's end of stream, then closes the connection. The second
// argument bounds the whole run in seconds: once that has passed, the
// alarm signal ends the program.
//
//   tcpecho <port> <seconds>
//                     says how many bytes it echoed and exits 0, else 1
//                     (no such arguments), 2 (no socket, bind or listen),
//                     3 (no connection) or 4 (a read or write failed)

#include "sys.h"

namespace {

uint8_t buf[16384];

[[noreturn]] void fail(int code, const char *what) {
  char num[12];
  u::say("tcpecho: ", what, ": error ", u::decimal(errno, num), "\n");
  _exit(code);
}

// A decimal number of 1 to 5 digits, else -1.
int number(const char *s) {
  int v = 0, digits = 0;
  for (; *s >= '0' && *s <= '9' && digits < 5; s++, digits++) v = v * 10 + (*s - '0');
  return digits == 0 || *s != '\0' ? -1 : v;
}

}  // namespace

int main(int argc, char **argv, char **) {
  const int port = argc > 2 ? number(argv[1]) : -1, seconds = argc > 2 ? number(argv[2]) : -1;
  if (port <= 0 || port > 65535 || seconds <= 0) fail(1, "arguments <port> <seconds>");
  const itimerval32 bound = {{0, 0}, {seconds, 0}};
  if (setitimer(u::kItimerReal, &bound, nullptr) != 0) fail(1, "no timer");

  int s = socket(u::kAfInet, u::kSockStream, 0);
  if (s < 0) fail(2, "no socket");
  sockaddr_in32 at = {};
  at.len = sizeof at;
  at.family = u::kAfInet;
  at.port = static_cast<uint16_t>((port >> 8 & 0xff) | (port & 0xff) << 8);
  if (bind(s, &at, sizeof at) != 0) fail(2, "bind failed");
  if (listen(s, 1) != 0) fail(2, "listen failed");
  char num[12];
  u::say("tcpecho: listening on port ", u::decimal(port, num), "\n");
  int c = accept(s, nullptr, nullptr);
  if (c < 0) fail(3, "accept failed");
  close(s);
  int total = 0;
  for (;;) {
    const int n = read(c, buf, sizeof buf);
    if (n < 0) fail(4, "read failed");
    if (n == 0) break;
    for (int done = 0; done < n;) {
      const int w = write(c, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) fail(4, "write failed");
      done += w;
    }
    total += n;
  }
  close(c);
  u::say("tcpecho: ", u::decimal(total, num), " bytes echoed\n");
  return 0;
}
