// The host socket pair of the socket benchmark: its own file, so that the
// host's socket headers never meet the kernel's.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace {
int pairs[8][2];
int used;
}  // namespace

int host_pair_open() {
  if (used == 8 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[used]) != 0) return -1;
  return used++;
}

bool host_pair_pass(int pair, uint32_t total, uint32_t chunk, char *src, char *dst, uint32_t span) {
  int w = pairs[pair][0], r = pairs[pair][1];
  for (uint32_t off = 0; off < total; off += chunk) {
    if (::write(w, src + off % span, chunk) != static_cast<ssize_t>(chunk)) return false;
    for (uint32_t got = 0; got < chunk;) {
      ssize_t n = ::read(r, dst + got, chunk - got);
      if (n <= 0) return false;
      got += static_cast<uint32_t>(n);
    }
  }
  return true;
}

void host_pair_close(int pair) {
  ::close(pairs[pair][0]);
  ::close(pairs[pair][1]);
}
