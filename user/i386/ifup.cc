// ifup: brings a device up, as the interface daemon does once the device
// is configured: a change request of the device, by name, on a routing
// socket, in the fixed-layout (IDR) encoding, with every state bit clear
// (the requests are built by ../rtsock_request.h, as routerinit's are).
// Given an IPv4 address and prefix length it then adds, as the daemon
// does, the device's unit 0, the unit's IPv4 family and the address with
// its subnet. The socket first asks for the rights of a configuring
// client (a board that is no master grants a new socket only reads).
//
//   ifup <device> [a.b.c.d/len]
//                     exits 0 when the kernel took every request, else 1
//                     (no socket, or no rights on it), 2 (no name, one too
//                     long, or no address of that form) or 3 (a request
//                     refused)

#include "rtsock_request.h"
#include "sys.h"

namespace {

const char *name = "";
int fd = -1;

[[noreturn]] void fail(int code, const char *what) {
  char num[12];
  u::say("ifup: ", name, ": ", what, ": error ", u::decimal(errno, num), "\n");
  _exit(code);
}

// Sends one request built in r.
void send(const rtsreq::request &r, const char *what) {
  if (write(fd, r.w, r.bytes()) != static_cast<int>(r.bytes())) fail(3, what);
}

}  // namespace

int main(int argc, char **argv, char **) {
  name = argc > 1 ? argv[1] : "";
  const size_t len = u::strlen(name);
  if (len == 0 || len > rtsreq::kMaxName) fail(2, "a device name of 1 to 15 characters");
  uint8_t local[4] = {};
  uint32_t plen = 0;
  const bool with_address = argc > 2;
  if (with_address && !rtsreq::parse_inet(argv[2], local, &plen)) fail(2, "an address a.b.c.d/len");

  fd = socket(u::kPfRoute, u::kSockSeqpacket, 0);
  if (fd < 0) fail(1, "no routing socket");
  const uint32_t all_rights = 15;
  if (setsockopt(fd, u::kPfRoute, u::kRouteSlaveMode, &all_rights, sizeof all_rights) != 0)
    fail(1, "no rights on the routing socket");
  rtsreq::request r;
  (void)rtsreq::device_up(&r, name, 1);
  send(r, "the change was refused");
  if (with_address) {
    (void)rtsreq::unit_add(&r, name, 2);
    send(r, "unit 0 was refused");
    (void)rtsreq::family_add(&r, name, rtsreq::kAfInet, 3);
    send(r, "the IPv4 family was refused");
    (void)rtsreq::address_add(&r, name, rtsreq::kAfInet, plen, local, 4);
    send(r, "the address was refused");
  }
  close(fd);
  u::say("ifup: ", name, " up", with_address ? " with " : "", with_address ? argv[2] : "", "\n");
  return 0;
}
