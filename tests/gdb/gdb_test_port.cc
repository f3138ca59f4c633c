// The tests' debug port: characters written are held, as a UART's FIFO
// would hold them, and go out in one write before the port next waits for
// a character (one socket write per character would fill a socket pair's
// buffer with a few hundred of them). A far end that hangs up ends the
// test program, since the stub waits for characters without a time limit.
#include "gdb_test_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gdb/gdb.h"

extern unsigned int siogdbiobase;  // dev/sio/siovar.h

void gdb_test_port_alone() { siogdbiobase = 0; }

int gdb_test_port_fd = -1;

namespace {

int test_probe() { return gdb_test_port_fd >= 0 ? 0 : -1; }

std::string pending;

int test_getc() {
  gdb_test_port_flush();
  unsigned char c;
  if (read(gdb_test_port_fd, &c, 1) != 1) {
    fprintf(stderr, "gdb test port: the far end hung up\n");
    _exit(3);
  }
  return c;
}

void test_putc(int c) { pending += static_cast<char>(c); }

}  // namespace

void gdb_test_port_flush() {
  for (size_t done = 0; done < pending.size();) {
    ssize_t n = write(gdb_test_port_fd, pending.data() + done, pending.size() - done);
    if (n <= 0) {
      fprintf(stderr, "gdb test port: write failed\n");
      _exit(3);
    }
    done += static_cast<size_t>(n);
  }
  pending.clear();
}

GDB_DBGPORT(test, test_probe, nullptr, nullptr, nullptr, test_getc, test_putc);

int gdb_test_socketpair(int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }

int gdb_test_listen(int *port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<struct sockaddr *>(&sin), &len) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(sin.sin_port);
  return s;
}

int gdb_test_accept(int listener, int timeout_ms) {
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}
