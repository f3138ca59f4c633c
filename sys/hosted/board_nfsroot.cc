// The boot loader's part of a diskless boot: the NFS root's record, filled
// from the board settings before start-up, as a network loader fills it
// in the kernel's data.
//
//   nfsroot.server    the server's IPv4 address; without it nothing is filled
//   nfsroot.fh        the root handle in hex (exactly 32 bytes for version 2)
//   nfsroot.path      the exported path ("/" when absent)
//   nfsroot.proto     udp (the default) or tcp
//   nfsroot.version   3 (the current record, the default) or 2 (the older one)
//   nfsroot.hostname  this machine's name
//   nfsroot.if        the interface the boot came over (em1, ...), which the
//                     kernel configures before mounting the root; without it
//                     the interface request names only its address family
//   nfsroot.ip        that interface's IPv4 address, with nfsroot.if
//   nfsroot.netmask   its mask (255.255.255.0 when absent)

#include "board_nfsroot.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "board.h"
#include "board_impl.h"
#include "nfsclient/nfsdiskless.h"

extern struct nfsv3_diskless nfsv3_diskless;
extern struct nfs_diskless nfs_diskless;
extern int nfs_diskless_valid;

namespace {

constexpr uint8_t kInet = 2;
constexpr int32_t kStream = 1, kDgram = 2;
constexpr uint16_t kNfsPort = 2049;

bool parse_ipv4(const char *s, uint8_t out[4]) {
  unsigned a, b, c, d;
  char end;
  if (sscanf(s, "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return false;
  out[0] = static_cast<uint8_t>(a);
  out[1] = static_cast<uint8_t>(b);
  out[2] = static_cast<uint8_t>(c);
  out[3] = static_cast<uint8_t>(d);
  return true;
}

// Hex digits to bytes; the count, or -1 when the text is not hex or does
// not fit.
int parse_hex(const char *s, uint8_t *out, size_t room) {
  size_t n = strlen(s);
  if (n == 0 || n % 2 != 0 || n / 2 > room) return -1;
  for (size_t i = 0; i < n / 2; i++) {
    unsigned v;
    if (sscanf(s + 2 * i, "%2x", &v) != 1) return -1;
    out[i] = static_cast<uint8_t>(v);
  }
  return static_cast<int>(n / 2);
}

void put_be32(void *at, uint32_t v) {
  auto *p = static_cast<uint8_t *>(at);
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void fill_saddr(struct sockaddr_in *sin, const uint8_t addr[4]) {
  memset(sin, 0, sizeof *sin);
  auto *b = reinterpret_cast<uint8_t *>(sin);
  b[0] = sizeof *sin;
  b[1] = kInet;
  b[2] = static_cast<uint8_t>(kNfsPort >> 8);
  b[3] = static_cast<uint8_t>(kNfsPort);
  memcpy(b + 4, addr, 4);
}

// An IPv4 socket address inside the interface request.
void put_inet(uint8_t *at, const uint8_t addr[4]) {
  at[0] = 16;
  at[1] = kInet;
  memcpy(at + 4, addr, 4);
}

// The interface request: the name, then the address, broadcast address
// and mask; without an interface only the address's family is set.
void fill_ifreq(struct nfs_ifaliasreq *ifr, const char *name, const uint8_t addr[4], const uint8_t mask[4]) {
  memset(ifr, 0, sizeof *ifr);
  uint8_t *b = ifr->bytes;
  const size_t addr_at = NFS_IFRA_FAMILY - 1;
  if (name == nullptr) {
    b[addr_at] = 16;
    b[addr_at + 1] = kInet;
    return;
  }
  memcpy(b, name, strlen(name));
  uint8_t bcast[4];
  for (int i = 0; i < 4; i++) bcast[i] = static_cast<uint8_t>(addr[i] | ~mask[i]);
  put_inet(b + addr_at, addr);
  put_inet(b + addr_at + 16, bcast);
  put_inet(b + addr_at + 32, mask);
}

}  // namespace

std::string board_nfsroot_fill(const std::function<const char *(const char *)> &setting) {
  const char *server = setting("nfsroot.server");
  if (server == nullptr) return "";
  uint8_t addr[4];
  if (!parse_ipv4(server, addr)) return std::string("nfsroot.server=") + server + ": not an IPv4 address";
  const char *fh = setting("nfsroot.fh");
  if (fh == nullptr) return "nfsroot.fh: missing";
  const char *path = setting("nfsroot.path");
  if (path == nullptr) path = "/";
  const char *proto = setting("nfsroot.proto");
  if (proto == nullptr) proto = "udp";
  if (strcmp(proto, "udp") != 0 && strcmp(proto, "tcp") != 0)
    return std::string("nfsroot.proto=") + proto + ": udp or tcp";
  const char *version = setting("nfsroot.version");
  if (version == nullptr) version = "3";
  if (strcmp(version, "2") != 0 && strcmp(version, "3") != 0)
    return std::string("nfsroot.version=") + version + ": 2 or 3";
  const bool v3 = version[0] == '3';
  const char *me = setting("nfsroot.hostname");
  if (me == nullptr) me = "";
  const char *ifname = setting("nfsroot.if");
  uint8_t ifaddr[4] = {}, ifmask[4] = {255, 255, 255, 0};
  if (ifname != nullptr) {
    if (strlen(ifname) == 0 || strlen(ifname) >= NFS_IFRA_FAMILY - 1) return "nfsroot.if: not an interface name";
    const char *ip = setting("nfsroot.ip");
    if (ip == nullptr) return "nfsroot.ip: missing";
    if (!parse_ipv4(ip, ifaddr)) return std::string("nfsroot.ip=") + ip + ": not an IPv4 address";
    const char *mask = setting("nfsroot.netmask");
    if (mask != nullptr && !parse_ipv4(mask, ifmask))
      return std::string("nfsroot.netmask=") + mask + ": not an IPv4 address";
  }
  const size_t pathroom = sizeof nfsv3_diskless.root_hostnam, nameroom = sizeof nfsv3_diskless.my_hostnam;
  if (strlen(path) >= pathroom) return "nfsroot.path: longer than the record holds";
  if (strlen(me) >= nameroom) return "nfsroot.hostname: longer than the record holds";
  const int32_t sotype = proto[0] == 't' ? kStream : kDgram;
  uint8_t handle[64];
  int fhsize = parse_hex(fh, handle, v3 ? sizeof handle : 32);
  if (fhsize < 0 || (!v3 && fhsize != 32))
    return std::string("nfsroot.fh: ") + (v3 ? "up to 64 bytes" : "32 bytes") + " in hex";
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  if (v3) {
    struct nfsv3_diskless &d = nfsv3_diskless;
    memset(&d, 0, sizeof d);
    fill_ifreq(&d.myif, ifname, ifaddr, ifmask);
    d.root_args.version = NFS_ARGSVERSION;
    d.root_args.addrlen = sizeof d.root_saddr;
    d.root_args.sotype = sotype;
    d.root_args.fhsize = fhsize;
    d.root_args.flags = NFSMNT_NFSV3;
    d.root_fhsize = fhsize;
    memcpy(d.root_fh, handle, static_cast<size_t>(fhsize));
    fill_saddr(&d.root_saddr, addr);
    memcpy(d.root_hostnam, path, strlen(path));
    put_be32(&d.root_time, now);
    memcpy(d.my_hostnam, me, strlen(me));
    nfs_diskless_valid = 3;
  } else {
    struct nfs_diskless &d = nfs_diskless;
    memset(&d, 0, sizeof d);
    fill_ifreq(&d.myif, ifname, ifaddr, ifmask);
    d.root_args.addrlen = sizeof d.root_saddr;
    d.root_args.sotype = sotype;
    d.root_args.fhsize = fhsize;
    memcpy(d.root_fh, handle, 32);
    fill_saddr(&d.root_saddr, addr);
    memcpy(d.root_hostnam, path, strlen(path));
    put_be32(&d.root_time, now);
    memcpy(d.my_hostnam, me, strlen(me));
    nfs_diskless_valid = 1;
  }
  return "";
}

void board_nfsroot_from_settings() {
  std::string error = board_nfsroot_fill([](const char *name) { return board_setting(name); });
  if (!error.empty()) board_fail("halvern: %s", error.c_str());
}
