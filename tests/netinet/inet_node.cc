// The booted IPv4 node of the Linux tests (inet_node.h): the kernel side,
// init's command line, and the test side that boots it and talks to it.

#include "inet_node.h"
#include "ip6_datagrams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <shared_mutex>
#include <sstream>

#include "board_frameport.h"
#include "dev/em/if_emvar.h"
#include "boot_in_process.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "machine/in_cksum.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "netinet/if_arp.h"
#include "netinet/in_gre.h"
#include "netinet/in_ipip.h"
#include "netinet/if_mt_tun.h"
#include "netinet/in_var.h"
#include "netinet6/in6_mcast.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/nd6.h"
#include "netinet/in_dsc.h"
#include "net/if_dsc.h"
#include "net/if_loop.h"
#include "netinet/in_vt.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_rmx.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_syncache.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "tunnel_units.h"
#include "netkey/ipsec.h"
#include "netkey/ipsec_sadb.h"
#include "netkey/ipsec_sainfo.h"
#include "netkey/key_var.h"
#include "netkey/keydb.h"
#include "nettag/tag_var.h"
#include "nettag/tag_nh.h"
#include "support/pfkey_msg.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "user.h"
#include "support/swap_pages.h"
#include "support/watchdog_keeper.h"
#include "vm/vm_map.h"

// The swap entry points, without the pager's header (whose transfer
// records the host's headers here also define).
enum uio_seg : uint32_t;
extern "C" int kern_swapon(struct thread *td, const char *path, enum uio_seg seg);
extern "C" int kern_swapoff(struct thread *td, const char *path, enum uio_seg seg);
constexpr auto kSegSys = static_cast<enum uio_seg>(1);
#include "usys.h"

// The NFS server's commands (nfs_node.cc); false when op is none of them.
bool nfs_node_command(struct thread *td, const std::string &op, std::istream &in, int *err,
                      const std::function<void(const char *, const std::string &)> &say);

extern "C" unsigned char *SHA256(const unsigned char *d, size_t n, unsigned char *md);
extern "C" void OPENSSL_cleanse(void *ptr, size_t len);

namespace inetnode {

std::string mac_text(const uint8_t *m) {
  char b[18];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

namespace {

constexpr int32_t kServe = 218, kEnd = 219, kSay = 220;
constexpr int kServed = 45;  // init's exit status once the test said "end"
constexpr uint32_t kMemory = 64u << 20;

// ---- the kernel side ----

int sleeper;

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

uint32_t parse_ip(const std::string &s) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (sscanf(s.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
  const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                            static_cast<uint8_t>(d)};
  uint32_t v;
  memcpy(&v, bytes, 4);
  return v;
}

uint16_t cksum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// An IPv4 header of `len` bytes in all for protocol `proto`; the
// identification and checksum are output's.
std::vector<uint8_t> datagram(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(len));
  p[8] = 64;
  p[9] = proto;
  memcpy(&p[12], &src, 4);
  memcpy(&p[16], &dst, 4);
  return p;
}

int send(std::vector<uint8_t> &p) {
  struct mbuf *m = m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr);
  if (m == nullptr) return ENOBUFS;
  return ip_output(m, rt_table_get(AF_INET, 0), nullptr, 0, nullptr);
}

void say(int seq, const std::string &key, long long v) { fprintf(stderr, "@%d %s %lld\n", seq, key.c_str(), v); }
void say(int seq, const std::string &key, const std::string &v) {
  fprintf(stderr, "@%d %s %s\n", seq, key.c_str(), v.c_str());
}

// ---- TCP in the kernel: connections, statistics and injected SYNs ----

// The connection of a 4-tuple: its state and what the handshake settled,
// or, in TIME-WAIT, how long its record has left.
int report_tcb(int seq, uint32_t laddr, unsigned lport, uint32_t faddr, unsigned fport) {
  mtx_guard g(&tcbinfo.mtx);
  struct inpcb *inp = in_pcblookup_hash(&tcbinfo, in_addr{faddr}, htons(static_cast<uint16_t>(fport)), in_addr{laddr},
                                        htons(static_cast<uint16_t>(lport)), PCB_ANY_TABLE, 0);
  if (inp == nullptr) return ENOENT;
  mtx_guard pg(&inp->mtx);
  if (inp->version & PCBV_TIMEWAIT) {
    const auto *tw = static_cast<const struct tcptw *>(inp->proto_cb);
    say(seq, "state", TCPS_TIME_WAIT);
    if (tw != nullptr) say(seq, "tw_left", static_cast<int32_t>(tw->tw_time - static_cast<uint32_t>(ticks)));
    return 0;
  }
  const struct tcpcb *tp = intotcpcb(inp);
  if (tp == nullptr) return ENOENT;
  say(seq, "state", tp->state);
  say(seq, "maxseg", tp->maxseg);
  say(seq, "snd_scale", tp->snd_scale);
  say(seq, "rcv_scale", tp->rcv_scale);
  say(seq, "flags", tp->flags);
  // The path MTU the connection's route metrics hold (0: none yet).
  const struct rmx *rm = inp->route != nullptr ? rt_rmx(inp->route) : nullptr;
  say(seq, "path_mtu", rm != nullptr ? rm->rmx_mtu : 0);
  return 0;
}

// Word n of the TCP statistics.
int report_tcpstat(int seq, unsigned n) {
  if ((n + 1) * 4 > sizeof tcpstat) return ERANGE;
  uint32_t w;
  memcpy(&w, reinterpret_cast<const uint8_t *>(&tcpstat) + n * 4, 4);
  say(seq, "value", w);
  return 0;
}

tcp_connkey connkey(uint32_t laddr, unsigned lport, uint32_t faddr, unsigned fport) {
  tcp_connkey k{};
  k.fport = htons(static_cast<uint16_t>(fport));
  k.lport = htons(static_cast<uint16_t>(lport));
  memcpy(k.faddr + 12, &faddr, 4);
  memcpy(k.laddr + 12, &laddr, 4);
  k.rtb_id = TCP_CONNKEY_ANY_TABLE;
  return k;
}

// A SYN from faddr:fport to laddr:lport, given to TCP input as IPv4 input
// would give it.
void inject_syn(uint32_t laddr, unsigned lport, uint32_t faddr, unsigned fport, uint32_t iss) {
  std::vector<uint8_t> p = datagram(faddr, laddr, 6, 40);
  put16(&p[20], static_cast<uint16_t>(fport));
  put16(&p[22], static_cast<uint16_t>(lport));
  const uint8_t seqb[4] = {static_cast<uint8_t>(iss >> 24), static_cast<uint8_t>(iss >> 16),
                           static_cast<uint8_t>(iss >> 8), static_cast<uint8_t>(iss)};
  memcpy(&p[24], seqb, 4);
  p[32] = 5 << 4;
  p[33] = TH_SYN;
  put16(&p[34], 16384);
  struct mbuf *m = m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr);
  if (m == nullptr) return;
  const uint32_t pseudo = (faddr >> 16) + (faddr & 0xffff) + (laddr >> 16) + (laddr & 0xffff) + htons(6) + htons(20);
  uint16_t sum = in_checksum(m, 20, 20, pseudo);
  m_copyback(m, 36, 2, &sum);
  tcp_input(m, 20);
}

// SYNs from the same peer address whose entries share the bucket of the
// half-open connection laddr:lport <- faddr:fport, until that entry has
// been evicted; how many it took and whether it is gone.
int flood_bucket(int seq, uint32_t laddr, unsigned lport, uint32_t faddr, unsigned fport) {
  const tcp_connkey target = connkey(laddr, lport, faddr, fport);
  struct syncache_head *head = nullptr;
  {
    mtx_guard g(&tcbinfo.mtx);
    if (syncache_lookup(&target, &head) == nullptr) return ENOENT;
  }
  int injected = 0;
  bool gone = false;
  for (unsigned port = 20000; port < 65535 && !gone && injected <= 2 * static_cast<int>(tcp_syncache.bucket_limit);
       port++) {
    if (port == fport) continue;
    const tcp_connkey k = connkey(laddr, lport, faddr, port);
    struct syncache_head *h = nullptr;
    {
      mtx_guard g(&tcbinfo.mtx);
      if (syncache_lookup(&k, &h) != nullptr || h != head) continue;
    }
    inject_syn(laddr, lport, faddr, port, 0x10000u * port);
    injected++;
    mtx_guard g(&tcbinfo.mtx);
    gone = syncache_lookup(&target, &h) == nullptr;
  }
  say(seq, "injected", injected);
  say(seq, "gone", gone ? 1 : 0);
  return 0;
}

// An MD5 signing SA towards dst under port spi in the main table, with
// the key's text as its bytes, put in as a key manager puts it: an ADD of
// SA type 11 written to a key socket of its own, whose answer says how it
// went.
int install_md5_sa(struct thread *td, uint32_t dst, unsigned spi, const std::string &key) {
  if (key.empty() || key.size() > 80 || spi == 0 || spi > 0xffff) return EINVAL;
  char own[4] = {}, peer[4];
  memcpy(peer, &dst, 4);
  pfkey::message m(SADB_ADD, SADB_X_SATYPE_TCPSIGNATURE);
  m.sa(spi, SADB_AALG_TCPMD5, 0, 1, rt_table_get(AF_INET, 0)->rtb_name)
      .v4(SADB_EXT_ADDRESS_SRC, own, 0)
      .v4(SADB_EXT_ADDRESS_DST, peer)
      .key(SADB_EXT_KEY_AUTH, key);
  std::string msg = m.done();
  struct socket *so = nullptr;
  int error = socreate(PF_KEY, &so, SOCK_RAW, PF_KEY_V2, td->td_ucred, td);
  if (error != 0) return error;
  struct mbuf *w = m_gethead(M_WAITOK, MT_DATA);
  if (m_append(w, static_cast<int>(msg.size()), msg.data()) == 0) {
    m_freem(w);
    error = ENOBUFS;
  } else {
    error = so->so_proto->pr_usrreqs->pru_send(so, 0, w, nullptr, nullptr, td);
  }
  OPENSSL_cleanse(msg.data(), msg.size());
  // The answer is the first record's data: the writer's copy of the reply.
  if (error == 0) {
    const struct mbuf *n = so->so_rcv.sb_mb;
    while (n != nullptr && n->m_type != MT_DATA) n = n->m_next;
    error = n != nullptr && n->m_len >= 24 ? mtod(n, const uint8_t *)[2] : EIO;
  }
  (void)soclose(so);
  return error;
}

// An SA of the store as a daemon's add request makes it: transport mode,
// manual keys given in hex ("-" for none), the addresses left open.
bool parse_ip6(const std::string &s, uint8_t out[16]);

// An SA of the mode (0 any, 1 transport, 2 tunnel) between the two
// addresses (either family; empty: IPv4 without addresses); a tunnel-mode
// SA is bound to the family of the unit with index ifl.
int install_ipsec_sa(unsigned index, bool out, const std::string &name, unsigned spi, unsigned proto, unsigned ealg,
                     const std::string &ekey, unsigned aalg, const std::string &akey, unsigned mode,
                     const std::string &from, const std::string &to, unsigned ifl) {
  auto block = [](unsigned alg, const std::string &hexkey, std::vector<uint8_t> *b) {
    if (hexkey == "-") return true;
    if (hexkey.size() % 2 != 0 || hexkey.size() > 2 * SADB_KEY_MAX) return false;
    const uint16_t a = static_cast<uint16_t>(alg), bits = static_cast<uint16_t>(4 * hexkey.size());
    b->assign(4, 0);
    memcpy(b->data(), &a, 2);
    memcpy(b->data() + 2, &bits, 2);
    for (size_t i = 0; i < hexkey.size(); i += 2)
      b->push_back(static_cast<uint8_t>(strtoul(hexkey.substr(i, 2).c_str(), nullptr, 16)));
    return true;
  };
  std::vector<uint8_t> eblk, ablk;
  if (index == 0 || index >= SADB_INDEX_MAX || name.empty() || !block(ealg, ekey, &eblk) || !block(aalg, akey, &ablk))
    return EINVAL;
  uint8_t local[SADB_ADDR6_MAX] = {8, 2}, remote[SADB_ADDR6_MAX] = {8, 2};
  const bool six = from.find(':') != std::string::npos;
  if (six) {
    local[0] = remote[0] = 28;
    local[1] = remote[1] = 28;
    if (!parse_ip6(from, local + 8) || !parse_ip6(to, remote + 8)) return EINVAL;
  } else if (!from.empty()) {
    const uint32_t f = parse_ip(from), t = parse_ip(to);
    memcpy(local + 4, &f, 4);
    memcpy(remote + 4, &t, 4);
  }
  struct sadb_request q = {};
  q.type = SADB_TYPE_MANUAL;
  q.mode = static_cast<uint16_t>(mode);
  q.dir = out ? SADB_DIR_OUT : SADB_DIR_IN;
  q.proto = static_cast<uint8_t>(proto);
  q.spi = spi;
  q.af = six ? 28 : 2;
  q.ifl = ifl;
  q.replay = 32;
  q.local = local;
  q.remote = remote;
  if (!eblk.empty()) q.enc = eblk.data();
  if (!ablk.empty()) q.auth = ablk.data();
  struct ipsec_sa *sa = nullptr;
  const int err = ipsec_sadb_request(SADB_OP_ADD, static_cast<uint16_t>(index), static_cast<uint32_t>(name.size()),
                                     name.data(), &q, &sa);
  OPENSSL_cleanse(eblk.data(), eblk.size());
  OPENSSL_cleanse(ablk.data(), ablk.size());
  return err;
}

// A tunnel unit of a device of its own between two endpoints (network
// order), made through its unit request, with its IPv4 family and the
// address `local` towards `peer`; a GRE unit has MTU 1500, and a key,
// sequence numbers and checksums when asked (a checksummed unit's record
// has no room for a key: it sends key 0).
int configure_tunnel(bool gre, uint32_t index, uint32_t src, uint32_t dst, uint32_t local, uint32_t peer,
                     uint32_t key, bool seq, bool csum) {
  // The kernel keeps them for the rest of its run.
  static ifd_t devs[8];
  static unsigned used;
  if (used == 8) return ENOSPC;
  ifd_t *d = &devs[used++];
  char suffix[16];
  snprintf(suffix, sizeof suffix, "0/0/%u", index);
  tunnel_units::device(d, gre, suffix, static_cast<uint16_t>(index));
  tunnel_units::gre_options o;
  o.key_on = key != 0;
  o.key = key;
  o.seq = seq;
  o.csum = csum;
  struct in_addr s, t;
  s.s_addr = src;
  t.s_addr = dst;
  ifl_t *l = nullptr;
  if (int e = tunnel_units::add(d, gre, s, t, index, &l, o, gre ? 1500 : 0); e != 0) return 300 + e;
  iffconfig_req r{};
  r.ifr_af = AF_INET;
  iff_t *iff = nullptr;
  int e = gre ? ingre_iffconfig(l, nullptr, IFOP_ADD, &r, &iff, nullptr)
              : in_ipip_iffconfig(l, nullptr, IFOP_ADD, &r, &iff, nullptr);
  if (e != 0) return 400 + e;
  ifa_t *ifa = nullptr;
  e = iff->iff_procs->ifarequest(iff, IFOP_ADD, 32, &peer, 32, &local, 0, nullptr, 0, nullptr, 0, nullptr, 32, 0,
                                 &ifa);
  return e != 0 ? 500 + e : 0;
}

// An IPv6 address in text ("2001:db8::1"); false when it is not one.
bool parse_ip6(const std::string &s, uint8_t out[16]) {
  uint16_t head[8] = {}, tail[8] = {};
  int nh = 0, nt = 0;
  bool gap = false;
  size_t at = 0;
  if (s.compare(0, 2, "::") == 0) gap = true, at = 2;
  while (at < s.size()) {
    size_t end = s.find(':', at);
    if (end == std::string::npos) end = s.size();
    if (end == at || end - at > 4) return false;
    const unsigned long v = strtoul(s.substr(at, end - at).c_str(), nullptr, 16);
    if ((gap ? nt : nh) == 8) return false;
    (gap ? tail[nt++] : head[nh++]) = static_cast<uint16_t>(v);
    at = end + 1;
    if (end < s.size() && at < s.size() && s[at] == ':') {
      if (gap) return false;
      gap = true;
      at++;
    }
  }
  if (nh + nt > 8 || (!gap && nh != 8)) return false;
  uint16_t g[8] = {};
  for (int i = 0; i < nh; i++) g[i] = head[i];
  for (int i = 0; i < nt; i++) g[8 - nt + i] = tail[i];
  for (int i = 0; i < 8; i++) put16(out + 2 * i, g[i]);
  return true;
}

std::string hex_text(const uint8_t *p, size_t n) {
  std::string t;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    t += b;
  }
  return t;
}

// The IPv6 family of a tunnel unit, made through the tunnel kind's own
// family entry, with a host address towards the peer.
int tunnel_family6(unsigned index, const uint8_t local[16], const uint8_t peer[16]) {
  ifl_t *l = ifl_lookup_index(index);
  const struct if_tunnel *t = l != nullptr ? if_tunnel_ptr_from_ifl_ptr(l) : nullptr;
  if (t == nullptr) return ENXIO;
  iffconfig_req r{};
  r.ifr_af = IF_AF_INET6;
  iff_t *iff = nullptr;
  int e = t->tun_kind == TUN_KIND_GRE ? gre_iffconfig(l, nullptr, IFOP_ADD, &r, &iff, 0)
                                      : ipip_iffconfig(l, nullptr, IFOP_ADD, &r, &iff, 0);
  if (e != 0) return 400 + e;
  uint8_t lo[16], pe[16];
  memcpy(lo, local, 16);
  memcpy(pe, peer, 16);
  ifa_t *ifa = nullptr;
  e = iff->iff_procs->ifarequest(iff, IFOP_ADD, 128, pe, 128, lo, 0, nullptr, 0, nullptr, 0, nullptr, 128, 0, &ifa);
  return e != 0 ? 500 + e : 0;
}

// The IPv6 family of an Ethernet device's unit 0, made as a routing-socket
// request makes it, with a link-local address of the unit's /64.
int ether_family6(const std::string &dev, const std::vector<std::array<uint8_t, 16>> &locals) {
  iff_t *iff = nullptr;
  {
    tst::bracket b(RTCB_TYPE_IFF, IFOP_ADD);
    tst::family_request f(dev, 0, IF_AF_INET6);
    if (int e = f.run(IFOP_ADD, &iff)) return 300 + e;
  }
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->ifarequest == nullptr) return 350;
  for (const std::array<uint8_t, 16> &local : locals) {
    uint8_t prefix[16] = {}, lo[16];
    memcpy(prefix, local.data(), 8);
    memcpy(lo, local.data(), 16);
    tst::bracket b(RTCB_TYPE_IFA, IFOP_ADD);
    ifa_t *ifa = nullptr;
    int e = iff->iff_procs->ifarequest(iff, IFOP_ADD, 64, prefix, 128, lo, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0,
                                       &ifa);
    if (e != 0) return 400 + e;
  }
  return 0;
}

// The kernel's own IPv6 group memberships, made and ended by command.
std::map<std::pair<unsigned, std::string>, struct in_grentry *> memberships6;

int group6(bool join, unsigned index, const std::string &text) {
  struct in6_addr g;
  if (!parse_ip6(text, g.s6_addr)) return EINVAL;
  auto key = std::make_pair(index, text);
  auto at = memberships6.find(key);
  if (!join) {
    if (at == memberships6.end()) return EADDRNOTAVAIL;
    in6_remgroup(at->second);
    memberships6.erase(at);
    return 0;
  }
  if (at != memberships6.end()) return EADDRINUSE;
  struct in_grentry *ge = nullptr;
  if (int e = in6_addgroup(&g, index, &ge)) return e;
  memberships6[key] = ge;
  return 0;
}

int send6(unsigned index, const uint8_t src[16], const uint8_t dst[16], size_t len, unsigned seq) {
  ifl_t *l = ifl_lookup_index(index);
  iff_t *iff = l != nullptr ? iff_find(l, IF_AF_INET6) : nullptr;
  return iff != nullptr ? ip6_datagrams::send(iff, src, dst, len, seq) : ENXIO;
}

// What reached IPv6 input: how many, and the last one's unit, length and
// addresses.
void report_ip6_input(int seq) {
  const ip6_datagrams::received got = ip6_datagrams::got();
  say(seq, "got", got.count);
  if (got.count == 0) return;
  say(seq, "rcvif", got.last_rcvif);
  say(seq, "len", got.last_len);
  say(seq, "src", hex_text(got.last_src, 16));
  say(seq, "dst", hex_text(got.last_dst, 16));
}

// A multicast tunnel unit on the static "mtun" device from src to the
// group, its family taking unicast inner packets, the decapsulation route
// of the peer's packets to its group `in`, and inner packets to `inner`
// sent into it. The groups' /8 leaves by the broadcast next hop of the
// segment unit with index seg; the group `in` is delivered locally.
int configure_mtunnel(uint32_t seg, uint32_t index, uint32_t src, uint32_t group, uint32_t peer, uint32_t in,
                      uint32_t inner) {
  struct rtb *rtb = rt_table_get(AF_INET_CODE, 0);
  ifl_t *em = ifl_lookup_index(seg);
  iff_t *ef = em != nullptr ? iff_find(em, IF_AF_INET) : nullptr;
  auto *bc = ef != nullptr && ef->iff_addrs != nullptr ? static_cast<rnh_t *>(ef->iff_addrs->ifa_nh[IFA_NH_BCAST])
                                                       : nullptr;
  if (rtb == nullptr || bc == nullptr) return 600;
  uint32_t groups = group & htonl(0xff000000u);
  if (rt_add(rtb, 8, &groups, 0, RTT_USER, 0, 0, bc, nullptr) == nullptr) return 610;
  if (rt_add(rtb, 32, &in, 0, RTT_USER, 0, 0, rt_table_perm_nh(rtb, RNH_LOCAL), nullptr) == nullptr) return 620;
  std::vector<uint8_t> rec = {0, 18, 1, 0, 0, 0, 0, 0, 131, 0, 20, 4};
  uint8_t t[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 47};
  memcpy(t + 12, &src, 4);
  memcpy(t + 16, &group, 4);
  rec.insert(rec.end(), t, t + 20);
  rec.resize(rec.size() + 4);  // source and transport tables 0
  rec[0] = static_cast<uint8_t>(rec.size());
  iflconfig_req r{};
  r.ilr_addr = reinterpret_cast<struct sockaddr *>(rec.data());
  r.ilr_subunit = index;
  r.ilr_index = index;
  ifl_t *l = nullptr;
  if (int e = mt_iflconfig(&mt_device, nullptr, IFOP_ADD, &r, &l)) return 700 + e;
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  fr.ifr_flags[0] = MT_IFF_ANYDST;
  iff_t *f = nullptr;
  if (int e = mt_iffconfig(l, nullptr, IFOP_ADD, &fr, &f, 0)) return 800 + e;
  uint8_t key[9];
  memcpy(key, &in, 4);
  memcpy(key + 4, &peer, 4);
  key[8] = 47;
  rtentry_t *rt = nullptr;
  if (int e = inmt_rtrequest(rtb, IFOP_ADD, 72, key, 9, l->ifl_index, RNH_LOCAL, 8, nullptr, &rt)) return 900 + e;
  rnh_t *nh = nullptr;
  if (int e = f->iff_procs->nhrequest(rtb, f, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh))
    return 1000 + e;
  return rt_add(rtb, 32, &inner, 0, RTT_USER, 0, 0, nh, nullptr) != nullptr ? 0 : 1100;
}

// Unit 0 of a static pseudo-device of the booted kernel and its IPv4
// family, made through the device's own configuration on first use.
int pseudo_family_get(ifd_t *dev, iff_t **fam) {
  if (*fam != nullptr) return 0;
  ifl_t *ifl = ifl_find(dev, 0);
  if (ifl == nullptr) {
    iflconfig_req r{};
    if (int e = dev->ifd_ops.iflconfig(dev, nullptr, IFOP_ADD, &r, &ifl)) return e;
  }
  iffconfig_req r{};
  r.ifr_af = AF_INET;
  return dev->ifd_ops.iffconfig(ifl, nullptr, IFOP_ADD, &r, fam, 0);
}

// The discard unit's family, and an address local/32 with destination
// dest/32 on it: dest becomes a discard route.
int discard_address(uint32_t local, uint32_t dest) {
  static iff_t *fam;
  if (int e = pseudo_family_get(&dscdev, &fam)) return e;
  ifa_t *out = nullptr;
  return in_dsc_ifarequest(fam, IFOP_ADD, 32, &dest, 32, &local, 0, nullptr, 0, nullptr, 0, nullptr, 32, 0, &out);
}

// A loopback unit's family, and the host address a/32 on it.
int loopback_address(uint32_t a) {
  static iff_t *fam;
  if (int e = pseudo_family_get(&loop_device, &fam)) return e;
  ifa_t *out = nullptr;
  return in_loop_ifarequest(fam, IFOP_ADD, 0, nullptr, 32, &a, 0, nullptr, 0, nullptr, 0, nullptr, 32, 0, &out);
}

// The label family of an Ethernet device's unit 0, made as a
// routing-socket request makes it.
int mpls_family(const std::string &dev) {
  tst::bracket b(RTCB_TYPE_IFF, IFOP_ADD);
  tst::family_request f(dev, 0, AF_TAG_CODE);
  iff_t *iff = nullptr;
  return f.run(IFOP_ADD, &iff);
}

// A labelled next hop of operation `op` (label `label` for pushes and
// swaps) towards the neighbour `gw` (IPv4, or IPv6 with `six`), over its
// neighbour entry or the subnet's resolve next hop.
int labelled_nh(uint8_t op, uint32_t label, const void *gw, bool six, rnh_t **out) {
  struct rtb *rtb = rt_table_get(six ? AF_INET6_CODE : AF_INET, 0);
  struct rtentry *rt = six ? ip6_rtmatch(IP6_RTM_LONGEST, gw, 0, rtb) : ip_rtfind(gw, 0, 0, 0, 0, rtb);
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_iff == nullptr ||
      rt->rt_nh->rnh_iff->iff_procs == nullptr || rt->rt_nh->rnh_iff->iff_procs->nhresolve == nullptr)
    return EHOSTUNREACH;
  struct rnh_tag t {};
  t.tagt_op = op;
  if (op != TAG_OUTPUT_REMOVE) tag_set_label(&t, 0, label);
  *out = nullptr;
  int e = rt->rt_nh->rnh_iff->iff_procs->nhresolve(rtb, rt->rt_nh, six ? 128 : 32, gw, out,
                                                   reinterpret_cast<uint8_t *>(&t));
  return e != 0 ? e : *out == nullptr ? ENOMEM : 0;
}

// Swap on the file `path`; an anonymous object of `pages` pages written
// out to it as the page-out daemon writes, each page then freed and read
// back through the pager and compared; the swap removed again.
int swap_through(struct thread *td, int seq, const std::string &path, unsigned pages) {
  if (pages == 0 || pages > 4096) return EINVAL;
  if (int e = kern_swapon(td, path.c_str(), kSegSys); e != 0) return e;
  const uint32_t seed = 0x5a5a0000u + pages, outs = cnt.v_swappgsout, ins = cnt.v_swappgsin;
  vm_object_t o = swappages::filled_object(static_cast<int>(pages), seed);
  const int flushed = swappages::flush(o, static_cast<int>(pages));
  long long bad = 0;
  for (unsigned i = 0; i < pages; i++) {
    bool same = false;
    (void)swappages::reread(o, i, &seed, &same);
    bad += !same;
  }
  say(seq, "flushed", flushed);
  say(seq, "out", cnt.v_swappgsout - outs);
  say(seq, "in", cnt.v_swappgsin - ins);
  say(seq, "damaged", bad);
  vm_object_deallocate(o);
  say(seq, "swapoff", kern_swapoff(td, path.c_str(), kSegSys));
  return 0;
}

// Swap on the file `path`, with page-outs to swap space allowed, then
// anonymous memory of init's filled past what is free by `extra` pages, so
// that the page-out daemon must send some of it there under real memory
// pressure; read back and compared, and the swap removed again.
int swap_exhaust(struct thread *td, int seq, const std::string &path, unsigned extra) {
  if (extra > 4096) return EINVAL;
  int old = 0, zero = 0;
  size_t len = sizeof old;
  (void)kernel_sysctlbyname(td, "vm.disable_swapspace_pageouts", &old, &len, &zero, sizeof zero, nullptr, 0);
  if (int e = kern_swapon(td, path.c_str(), kSegSys); e != 0) return e;
  const auto pages = static_cast<uint32_t>(cnt.v_free_count + cnt.v_cache_count + extra);
  vm_map_t map = &td->td_proc->p_vmspace->vm_map;
  vm_offset_t base = 0x20000000;
  if (vm_map_find(map, nullptr, 0, &base, pages * PAGE_SIZE, 0, VM_PROT_ALL, VM_PROT_ALL, 0) != KR_SUCCESS)
    return ENOMEM;
  const uint32_t seed = 0xa5a50000u + extra;
  std::vector<uint32_t> buf(PAGE_SIZE / 4), want(PAGE_SIZE / 4);
  const uint32_t outs = cnt.v_swappgsout;
  int err = 0;
  for (uint32_t p = 0; err == 0 && p < pages; p++) {
    swappages::fill(buf.data(), p, seed);
    err = copyout(buf.data(), reinterpret_cast<void *>(base + p * PAGE_SIZE), PAGE_SIZE);
  }
  const uint32_t ins = cnt.v_swappgsin;
  long long bad = 0;
  for (uint32_t p = 0; err == 0 && p < pages; p++) {
    swappages::fill(want.data(), p, seed);
    err = copyin(reinterpret_cast<void *>(base + p * PAGE_SIZE), buf.data(), PAGE_SIZE);
    bad += buf != want;
  }
  say(seq, "pages", pages);
  say(seq, "out", cnt.v_swappgsout - outs);
  say(seq, "in", cnt.v_swappgsin - ins);
  say(seq, "damaged", bad);
  (void)vm_map_remove(map, base, base + pages * PAGE_SIZE);
  say(seq, "swapoff", kern_swapoff(td, path.c_str(), kSegSys));
  (void)kernel_sysctlbyname(td, "vm.disable_swapspace_pageouts", nullptr, nullptr, &old, sizeof old, nullptr, 0);
  return err;
}

void run_command(struct thread *td, int seq, const std::string &line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  int err = EINVAL;
  if (op == "cfg") {
    std::string dev, addr;
    uint32_t index = 0, plen = 0, mtu = 0;
    in >> dev >> index >> addr >> plen >> mtu;
    // em<N> and fxp<N> are device N + 1.
    const size_t digits = dev.find_first_of("0123456789");
    const uint16_t dev_index = static_cast<uint16_t>(atoi(dev.c_str() + (digits == std::string::npos ? dev.size() : digits)) + 1);
    err = tst::configure_inet_unit(dev.c_str(), dev_index, index, parse_ip(addr), static_cast<uint16_t>(plen), mtu);
  } else if (op == "set" || op == "get") {
    std::string name;
    int v = 0;
    in >> name >> v;
    size_t len = sizeof v;
    err = op == "set" ? kernel_sysctlbyname(td, name.c_str(), nullptr, nullptr, &v, sizeof v, nullptr, 0)
                      : kernel_sysctlbyname(td, name.c_str(), &v, &len, nullptr, 0, nullptr, 0);
    if (op == "get") say(seq, "value", v);
  } else if (op == "word") {
    std::string name;
    unsigned n = 0;
    in >> name >> n;
    std::vector<uint32_t> rec(1024);
    size_t len = rec.size() * 4;
    err = kernel_sysctlbyname(td, name.c_str(), rec.data(), &len, nullptr, 0, nullptr, 0);
    if (err == 0 && (n + 1) * 4 > len) err = ERANGE;
    if (err == 0) say(seq, "value", rec[n]);
  } else if (op == "sndq_drops") {
    // The frames a PRO/1000 port's send queue refused, being full.
    std::string dev;
    in >> dev;
    err = ENXIO;
    for (em_adapter *a = em_adapter_list; a != nullptr; a = a->next)
      if (dev == a->ec.ed_ifd.ifd_name) {
        err = 0;
        say(seq, "value", static_cast<long long>(a->snd.ifq_drops));
      }
  } else if (op == "bytes") {
    std::string name, hex;
    in >> name >> hex;
    std::vector<uint8_t> rec;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) rec.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    err = hex.size() % 2 != 0 ? EINVAL
                              : kernel_sysctlbyname(td, name.c_str(), nullptr, nullptr, rec.data(), rec.size(), nullptr, 0);
  } else if (op == "udp") {
    std::string src, dst;
    unsigned count = 0, bytes = 0;
    in >> src >> dst >> count >> bytes;
    err = bytes < 32 ? EINVAL : 0;
    for (unsigned i = 1; err == 0 && i <= count; i++) {
      std::vector<uint8_t> p = datagram(parse_ip(src), parse_ip(dst), 17, bytes);
      put16(&p[20], 12345);
      put16(&p[22], 9);
      put16(&p[24], static_cast<uint16_t>(bytes - 20));
      put16(&p[28], static_cast<uint16_t>(i));  // the datagram's number
      err = send(p);
    }
  } else if (op == "echo") {
    std::string src, dst;
    unsigned bytes = 0, id = 0, sq = 0;
    in >> src >> dst >> bytes >> id >> sq;
    if (bytes >= 28) {
      std::vector<uint8_t> p = datagram(parse_ip(src), parse_ip(dst), 1, bytes);
      p[20] = 8;
      put16(&p[24], static_cast<uint16_t>(id));
      put16(&p[26], static_cast<uint16_t>(sq));
      for (size_t i = 28; i < p.size(); i++) p[i] = static_cast<uint8_t>(i);
      put16(&p[22], cksum(&p[20], p.size() - 20));
      err = send(p);
    }
  } else if (op == "arp") {
    std::string addr;
    in >> addr;
    uint32_t a = parse_ip(addr);
    struct rtentry *rt = ip_rtfind(&a, 0, 0, 0, 0, rt_table_get(AF_INET, 0));
    err = rt != nullptr && rt->rt_nh != nullptr ? 0 : ENOENT;
    if (err == 0) {
      auto *an = reinterpret_cast<struct arpnh *>(rt->rt_nh);
      say(seq, "type", an->an_rnh.rnh_type);
      say(seq, "flags", an->an_rnh.rnh_flags);
      say(seq, "tries", an->an_tries);
      say(seq, "held", an->an_hold.mh_count);
      if (an->an_rnh.rnh_type == RNH_UNICAST && an->an_l2len >= 6)
        say(seq, "mac", mac_text(an->an_rewrite + an->an_macoff));
    }
  } else if (op == "nswap") {
    std::string path;
    unsigned pages = 0;
    in >> path >> pages;
    err = swap_through(td, seq, path, pages);
  } else if (op == "nswapfill") {
    std::string path;
    unsigned extra = 0;
    in >> path >> extra;
    err = swap_exhaust(td, seq, path, extra);
  } else if (op == "dog") {
    int seconds = 0;
    in >> seconds;
    if (seconds <= 0) {
      err = EINVAL;
    } else {
      dogreset(seconds);
      err = 0;
    }
  } else if (op == "ticks") {
    say(seq, "ticks", ticks);
    say(seq, "hz", hz);
    err = 0;
  } else if (op == "route") {
    std::string kind, net;
    unsigned plen = 0;
    in >> kind >> net >> plen;
    struct rtb *rtb = rt_table_get(AF_INET, 0);
    rnh_t *nh = kind == "reject" ? rt_table_perm_nh(rtb, RNH_REJECT)
                : kind == "deny" ? rt_table_perm_nh(rtb, RNH_DENY)
                                 : nullptr;
    uint32_t key = parse_ip(net);
    err = nh == nullptr ? EINVAL
          : rt_add(rtb, static_cast<uint16_t>(plen), &key, 0, RTT_USER, 0, 0, nh, nullptr) != nullptr ? 0
                                                                                                   : EEXIST;
  } else if (op == "mpls") {
    std::string dev;
    in >> dev;
    err = mpls_family(dev);
  } else if (op == "lsp") {
    // lsp <label> <swap|pop> <out label> <gateway>: a route of the platform label space
    std::string kind, gw;
    unsigned label = 0, out_label = 0;
    in >> label >> kind >> out_label >> gw;
    rnh_t *nh = nullptr;
    const uint32_t to = parse_ip(gw);
    err = kind != "swap" && kind != "pop"
              ? EINVAL
              : labelled_nh(kind == "swap" ? TAG_OUTPUT_SWAP : TAG_OUTPUT_REMOVE, out_label, &to, false, &nh);
    if (err == 0) {
      uint8_t key[8];
      tag_encodekey(key, 0, label);
      err = rt_add(rt_table_get(AF_TAG_CODE, 0), 52, key, 0, RTT_USER, 0, 0, nh, nullptr) != nullptr ? 0 : EEXIST;
    }
  } else if (op == "push" || op == "push6") {
    // push <net> <plen> <label> <gateway>, push6 the same in IPv6: a route
    // that pushes the label
    const bool six = op == "push6";
    std::string net, gw;
    unsigned plen = 0, label = 0;
    in >> net >> plen >> label >> gw;
    uint8_t key[16] = {}, to[16] = {};
    bool parsed = six ? parse_ip6(net, key) && parse_ip6(gw, to) : true;
    if (!six) {
      const uint32_t k = parse_ip(net), t = parse_ip(gw);
      memcpy(key, &k, 4);
      memcpy(to, &t, 4);
    }
    rnh_t *nh = nullptr;
    err = !parsed || plen > (six ? 128u : 32u) ? EINVAL : labelled_nh(TAG_OUTPUT_PUSH, label, to, six, &nh);
    if (err == 0)
      err = rt_add(rt_table_get(six ? AF_INET6_CODE : AF_INET, 0), static_cast<uint16_t>(plen), key, 0, RTT_USER, 0,
                   0, nh, nullptr) != nullptr
                ? 0
                : EEXIST;
  } else if (op == "tagstat") {
    for (unsigned i = 0; i < sizeof tagstat / 4; i++)
      say(seq, "w" + std::to_string(i), reinterpret_cast<const uint32_t *>(&tagstat)[i]);
    err = 0;
  } else if (op == "tun") {
    // tun <ipip|gre> <unit index> <local end> <far end> <address> <peer> <key> <seq> [<checksum>]
    std::string kind, src, dst, local, peer;
    unsigned index = 0, key = 0, sq = 0, cs = 0;
    in >> kind >> index >> src >> dst >> local >> peer >> key >> sq >> cs;
    err = configure_tunnel(kind == "gre", index, parse_ip(src), parse_ip(dst), parse_ip(local), parse_ip(peer), key,
                           sq != 0, cs != 0);
  } else if (op == "tun6" || op == "send6") {
    // tun6 <unit index> <address> <peer>; send6 <unit index> <src> <dst> <bytes> <seq>
    std::string a, b;
    unsigned index = 0, bytes = 0, sq = 0;
    in >> index >> a >> b >> bytes >> sq;
    uint8_t x[16], y[16];
    if (parse_ip6(a, x) && parse_ip6(b, y))
      err = op == "tun6" ? tunnel_family6(index, x, y) : send6(index, x, y, bytes, sq);
  } else if (op == "eth6") {
    // eth6 <dev> <address> [<address> ...]
    std::string dev, a;
    in >> dev;
    std::vector<std::array<uint8_t, 16>> locals;
    while (in >> a) {
      std::array<uint8_t, 16> x{};
      if (!parse_ip6(a, x.data())) {
        locals.clear();
        break;
      }
      locals.push_back(x);
    }
    if (!locals.empty()) err = ether_family6(dev, locals);
  } else if (op == "join6" || op == "leave6") {
    // join6|leave6 <unit index> <group>
    unsigned index = 0;
    std::string g;
    in >> index >> g;
    err = group6(op == "join6", index, g);
  } else if (op == "rcvd6") {
    report_ip6_input(seq);
    err = 0;
  } else if (op == "nd6info") {
    // nd6info <unit index>: the family's neighbour-discovery parameters
    unsigned index = 0;
    in >> index;
    ifl_t *l = ifl_lookup_index(index);
    iff_t *iff = l != nullptr ? iff_find(l, IF_AF_INET6) : nullptr;
    const struct nd_ifinfo *nd = iff != nullptr ? nd6_ifinfo(iff) : nullptr;
    err = nd != nullptr ? 0 : ENXIO;
    if (nd != nullptr) {
      say(seq, "retrans", nd->ndi_retrans);
      say(seq, "reachable", nd->ndi_reachable);
    }
  } else if (op == "mt") {
    // mt <segment unit> <unit index> <local end> <group> <peer's end> <peer's group> <inner destination>
    std::string src, group, peer, from, inner;
    unsigned seg = 0, index = 0;
    in >> seg >> index >> src >> group >> peer >> from >> inner;
    err = configure_mtunnel(seg, index, parse_ip(src), parse_ip(group), parse_ip(peer), parse_ip(from),
                            parse_ip(inner));
  } else if (op == "dsc") {
    std::string local, dest;
    in >> local >> dest;
    err = discard_address(parse_ip(local), parse_ip(dest));
  } else if (op == "lo") {
    std::string a;
    in >> a;
    err = loopback_address(parse_ip(a));
  } else if (op == "tcb" || op == "synflood") {
    std::string la, fa;
    unsigned lp = 0, fp = 0;
    in >> la >> lp >> fa >> fp;
    err = op == "tcb" ? report_tcb(seq, parse_ip(la), lp, parse_ip(fa), fp)
                      : flood_bucket(seq, parse_ip(la), lp, parse_ip(fa), fp);
  } else if (op == "tcpstat") {
    unsigned n = 0;
    in >> n;
    err = report_tcpstat(seq, n);
  } else if (op == "md5sa") {
    std::string dst, key;
    unsigned spi = 0;
    in >> dst >> spi >> key;
    err = install_md5_sa(td, parse_ip(dst), spi, key);
  } else if (op == "esa") {
    // esa <index> in|out <name> <spi> <proto> <ealg> <ekey> <aalg> <akey> [<mode> <from> <to> [<ifl>]]
    std::string dir, name, ekey, akey, from, to;
    unsigned index = 0, spi = 0, proto = 0, ealg = 0, aalg = 0, mode = SADB_MODE_TRANSPORT, ifl = 0;
    in >> index >> dir >> name >> spi >> proto >> ealg >> ekey >> aalg >> akey;
    const bool bad = in.fail();
    if (!bad && (in >> mode >> from >> to).fail()) mode = SADB_MODE_TRANSPORT, from.clear(), to.clear();
    if (!bad && !from.empty() && (in >> ifl).fail()) ifl = 0;
    err = bad ? EINVAL
              : install_ipsec_sa(index, dir == "out", name, spi, proto, ealg, ekey, aalg, akey, mode, from, to, ifl);
  } else if (op == "ipsecstat") {
    say(seq, "esp_ok", static_cast<long long>(ipsecstat.in_espauthsucc));
    say(seq, "esp_authfail", static_cast<long long>(ipsecstat.in_espauthfail));
    say(seq, "ah_ok", static_cast<long long>(ipsecstat.in_ahauthsucc));
    say(seq, "ah_authfail", static_cast<long long>(ipsecstat.in_ahauthfail));
    say(seq, "in_success", static_cast<long long>(ipsecstat.in_success));
    say(seq, "in_inval", static_cast<long long>(ipsecstat.in_inval));
    say(seq, "out_success", static_cast<long long>(ipsecstat.out_success));
    err = 0;
  } else if (::nfs_node_command(td, op, in, &err,
                                [seq](const char *k, const std::string &v) { say(seq, k, v); })) {
  }
  say(seq, "err", err);
  fprintf(stderr, "@%d done\n", seq);
}

// The commands init runs itself with the system calls.
bool program_command(const std::string &body) {
  static const char *const kOwn[] = {"usock", "ubind", "ujoin", "uleave", "uxchg", "urecv", "uping", "uhdr", "uclose",
                                     "usa",   "usend", "tsock", "tlisten", "tconn", "taccept", "tname", "tsend", "trecv", "topt", "tshut",
                                     "tlist", "nmount", "numount", "fput", "fget", "fmapw", "funmap", "fopen", "fop", "fls", "fstatfs",
                                     "n4mount", "ftrunc", "flock", "faccess", "nfsaddsock"};
  const std::string op = body.substr(0, body.find(' '));
  for (const char *c : kOwn)
    if (op == c) return true;
  return false;
}

// Init's command loop: lines from the test's pipe, each run in the kernel
// between ticks of sleep, until "end" or the test closes the pipe. A line
// with a program command is init's own: it is copied to the
// program's buffer (a[0], a[1] bytes) and the call returns its length; 0
// at the end.
std::string pending;

int serve(struct thread *td, void *args) {
  const auto *a = static_cast<const uint32_t *>(args);
  int fd = -1;
  (void)getenv_int("inetnode.cmd", &fd);
  (void)fcntl(fd, F_SETFL, O_NONBLOCK);
  static bool ready = false;
  if (!ready) {
    // A test may outlast the watchdog's first period.
    if (int error = testnode::keep_watchdog(); error != 0) return error;
    fprintf(stderr, "inetnode ready\n");
  }
  ready = true;
  td->td_retval[0] = 0;
  for (;;) {
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      const int seq = atoi(line.c_str());
      std::string body = line.substr(sp + 1);
      if (body == "end") return 0;
      if (program_command(body)) {
        if (line.size() >= a[1]) {
          say(seq, "err", E2BIG);
          fprintf(stderr, "@%d done\n", seq);
          continue;
        }
        int error = copyout(line.c_str(), uptr(a[0]), line.size() + 1);
        if (error != 0) return error;
        td->td_retval[0] = static_cast<int>(line.size());
        return 0;
      }
      run_command(td, seq, body);
    }
    char b[512];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n == 0) return 0;
    if (n < 0) {
      (void)tsleep(&sleeper, PZERO, "inetcmd", hz / 100 > 0 ? hz / 100 : 1);  // 10 ms
      continue;
    }
    pending.append(b, static_cast<size_t>(n));
  }
}

// The program's answer lines: a[1] bytes at a[0], printed as one line.
int say_line(struct thread *, void *args) {
  const auto *a = static_cast<const uint32_t *>(args);
  char b[512];
  if (a[1] >= sizeof b) return E2BIG;
  int error = copyin(uptr(a[0]), b, a[1]);
  if (error != 0) return error;
  fprintf(stderr, "%.*s\n", static_cast<int>(a[1]), b);
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kServed);
}

// ---- the program's own commands: IPv4 sockets through the system calls ----

constexpr int32_t kRead = 3, kWrite = 4, kClose = 6, kRecvfrom = 29, kAccept = 30, kGetsockname = 32, kSocket = 97,
                  kConnect = 98, kBind = 104, kSetsockopt = 105, kListen = 106, kSendto = 133, kShutdown = 134,
                  kSysctl = 202;
constexpr int32_t kInet = 2, kStream = 1, kDgram = 2, kRaw = 3, kIcmp = 1, kRawProto = 255, kLevelIp = 0,
                  kLevelSocket = 0xffff;
constexpr int32_t kHdrincl = 2, kJoin = 12, kLeave = 13, kSndtimeo = 0x1005, kRcvtimeo = 0x1006;

// The program's memory below its stack: the command line, a socket
// address, a value, an answer line and the send and receive buffers.
struct scratch {
  uint32_t base;
  uint32_t line() const { return base; }
  uint32_t addr() const { return base + 512; }     // 32 bytes: an IPv6 socket address fits
  uint32_t from() const { return base + 544; }
  uint32_t fromlen() const { return base + 576; }
  uint32_t value() const { return base + 592; }
  uint32_t answer() const { return base + 1024; }
  uint32_t out() const { return base + 2048; }
  uint32_t in() const { return base + 2048 + kBuf; }
  static constexpr uint32_t kBuf = 8192, kSize = 2048 + 2 * kBuf;
};

int32_t i32(uint32_t v) { return static_cast<int32_t>(v); }

void user_say(const scratch &s, int seq, const char *key, long long v) {
  char b[128];
  int n = snprintf(b, sizeof b, "@%d %s %lld", seq, key, v);
  user_store(s.answer(), b, static_cast<size_t>(n));
  usys::call(kSay, {i32(s.answer()), n});
}
void user_say(const scratch &s, int seq, const char *key, const char *v) {
  char b[256];
  int n = snprintf(b, sizeof b, "@%d %s %s", seq, key, v);
  // A longer answer is cut to the buffer.
  if (n >= static_cast<int>(sizeof b)) n = sizeof b - 1;
  user_store(s.answer(), b, static_cast<size_t>(n));
  usys::call(kSay, {i32(s.answer()), n});
}

// A sockaddr_in at `at`: length, family, port and address in network order.
void put_sin(uint32_t at, uint32_t addr, unsigned port) {
  uint8_t b[16] = {16, kInet, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  memcpy(b + 4, &addr, 4);
  user_store(at, b, sizeof b);
}

// A socket address of either family at `at` from the address's text (a
// colon makes it IPv6); its length, 0 when the text is neither.
constexpr int32_t kInet6 = 28;
int32_t put_addr(uint32_t at, const char *text, unsigned port) {
  if (strchr(text, ':') == nullptr) {
    put_sin(at, parse_ip(text), port);
    return 16;
  }
  uint8_t b[28] = {28, kInet6, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (!parse_ip6(text, b + 8)) return 0;
  user_store(at, b, sizeof b);
  return 28;
}

int32_t set_opt(const scratch &s, int fd, int level, int name, const void *v, uint32_t len) {
  user_store(s.value(), v, len);
  return usys::call(kSetsockopt, {fd, level, name, i32(s.value()), i32(len)});
}

// One datagram into in(); its length or -(errno), the sender's address in
// *from.
int32_t receive(const scratch &s, int fd, uint32_t *from) {
  user_store32(s.fromlen(), 28);
  int32_t n = usys::call(kRecvfrom, {fd, i32(s.in()), i32(scratch::kBuf), 0, i32(s.from()), i32(s.fromlen())});
  if (n >= 0 && from != nullptr) user_load(s.from() + 4, from, 4);
  return n;
}

// The sender's address of the last datagram received, as text.
std::string from_text(const scratch &s) {
  uint8_t a[28] = {};
  user_load(s.from(), a, sizeof a);
  char t[48];
  if (a[1] == kInet6) {
    // Eight groups in full, as the tests write their IPv6 addresses.
    int n = 0;
    for (int i = 0; i < 8; i++)
      n += snprintf(t + n, sizeof t - static_cast<size_t>(n), i == 0 ? "%x" : ":%x", a[8 + 2 * i] << 8 | a[9 + 2 * i]);
  } else {
    snprintf(t, sizeof t, "%u.%u.%u.%u", a[4], a[5], a[6], a[7]);
  }
  return t;
}

uint8_t pattern_byte(unsigned i, unsigned j) { return static_cast<uint8_t>(i * 31 + j * 7); }

// Echo requests and their replies over a raw ICMP socket.
int ping(const scratch &s, int fd, uint32_t dst, unsigned count, unsigned id) {
  int replies = 0;
  for (unsigned sq = 1; sq <= count; sq++) {
    uint8_t p[64] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                     static_cast<uint8_t>(sq >> 8), static_cast<uint8_t>(sq)};
    for (size_t i = 8; i < sizeof p; i++) p[i] = static_cast<uint8_t>(i);
    put16(p + 2, cksum(p, sizeof p));
    user_store(s.out(), p, sizeof p);
    put_sin(s.addr(), dst, 0);
    if (usys::call(kSendto, {fd, i32(s.out()), i32(sizeof p), 0, i32(s.addr()), 16}) != i32(sizeof p)) continue;
    // The raw socket also sees the request's echo from elsewhere; a reply
    // is type 0 with this identifier and sequence after the IP header.
    for (int tries = 0; tries < 8; tries++) {
      int32_t n = receive(s, fd, nullptr);
      if (n < 28) break;
      uint8_t h[28];
      user_load(s.in(), h, sizeof h);
      const size_t hl = (h[0] & 0xf) * 4u;
      if (hl != 20) continue;
      if (h[20] == 0 && (h[24] << 8 | h[25]) == static_cast<int>(id) && (h[26] << 8 | h[27]) == static_cast<int>(sq)) {
        replies++;
        break;
      }
    }
  }
  return replies;
}

// ---- the program's TCP sockets ----

// Every send and receive of a TCP socket gives up after this long.
constexpr int32_t kStreamTimeo[2] = {20, 0};

std::string hex_sha256(const std::vector<uint8_t> &b) {
  unsigned char md[32];
  SHA256(b.data(), b.size(), md);
  std::string h;
  char x[3];
  for (unsigned char c : md) {
    snprintf(x, sizeof x, "%02x", c);
    h += x;
  }
  return h;
}

// The bytes a stream of `seed` sends: the same for the same seed.
void stream_bytes(uint64_t *state, uint8_t *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (i % 8 == 0) *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    b[i] = static_cast<uint8_t>(*state >> (8 * (i % 8)));
  }
}

int32_t stream_timeouts(const scratch &s, int fd) {
  int32_t r = set_opt(s, fd, kLevelSocket, kRcvtimeo, kStreamTimeo, sizeof kStreamTimeo);
  return r < 0 ? r : set_opt(s, fd, kLevelSocket, kSndtimeo, kStreamTimeo, sizeof kStreamTimeo);
}

// `total` bytes of the seed's stream in writes of up to a buffer; the
// bytes written and their digest.
long long stream_send(const scratch &s, int seq, int fd, unsigned total, uint64_t seed) {
  std::vector<uint8_t> all;
  all.reserve(total);
  long long err = 0;
  while (all.size() < total) {
    const size_t n = std::min<size_t>(scratch::kBuf, total - all.size());
    uint8_t b[scratch::kBuf];
    stream_bytes(&seed, b, n);
    user_store(s.out(), b, n);
    int32_t r = usys::call(kWrite, {fd, i32(s.out()), i32(n)});
    if (r <= 0) {
      err = r < 0 ? -r : EIO;
      break;
    }
    all.insert(all.end(), b, b + r);
    if (static_cast<size_t>(r) != n) {
      err = EIO;
      break;
    }
  }
  user_say(s, seq, "sent", static_cast<long long>(all.size()));
  user_say(s, seq, "sha256", hex_sha256(all).c_str());
  return err;
}

// Reads until the peer's FIN or `limit` bytes; what came and, unless asked
// not to, its digest. Without the digest the bytes stay in the program's
// buffer and only their count is kept, so that a timed read times the
// kernel's reads and not this side's copies of them.
long long stream_recv(const scratch &s, int seq, int fd, unsigned limit, bool digest = true) {
  std::vector<uint8_t> all;
  if (digest) all.reserve(std::min<size_t>(limit, size_t{16} << 20));
  size_t got = 0;
  long long err = 0;
  while (got < limit) {
    const size_t n = std::min<size_t>(scratch::kBuf, limit - got);
    int32_t r = usys::call(kRead, {fd, i32(s.in()), i32(n)});
    if (r < 0) err = -r;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
    if (!digest) continue;
    all.resize(got);
    user_load(s.in(), all.data() + got - static_cast<size_t>(r), static_cast<size_t>(r));
  }
  user_say(s, seq, "got", static_cast<long long>(got));
  if (digest) user_say(s, seq, "sha256", hex_sha256(all).c_str());
  return err;
}

// The connection list of net.inet.tcp.pcblist as a monitoring tool reads
// it: the name's number path through the name-to-number node {0, 3}, then
// the list into the send and receive buffers. Each record answers
// conn<i> "laddr:lport faddr:fport state"; the count in "conns".
long long list_connections(const scratch &s, int seq) {
  static const char kName[] = "net.inet.tcp.pcblist";
  constexpr uint32_t kRecLen = 688, kGenLen = 24, kPcbOff = 4, kStateOff = 4 + 224 + 36;
  const uint32_t name = s.line(), oid = s.answer() + 512, meta = s.value(), len = s.fromlen();
  user_store(name, kName, sizeof kName - 1);
  const int32_t to_number[2] = {0, 3};
  user_store(meta, to_number, sizeof to_number);
  user_store32(len, 48);
  int32_t r = usys::call(kSysctl, {i32(meta), 2, i32(oid), i32(len), i32(name), i32(sizeof kName - 1)});
  if (r != 0) return -r;
  const int32_t oidlen = i32(user_load32(len) / 4);
  const uint32_t room = 2 * scratch::kBuf;
  user_store32(len, room);
  r = usys::call(kSysctl, {i32(oid), oidlen, i32(s.out()), i32(len), 0, 0});
  if (r != 0) return -r;
  const uint32_t got = user_load32(len);
  if (got < 2 * kGenLen || (got - 2 * kGenLen) % kRecLen != 0) return EBADMSG;
  // The answer lines go through answer(), which the number path shares:
  // it is done with by now.
  const uint32_t n = (got - 2 * kGenLen) / kRecLen;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t rec = s.out() + kGenLen + i * kRecLen;
    if (user_load32(rec) != kRecLen) return EBADMSG;
    uint8_t pcb[68];
    user_load(rec + kPcbOff, pcb, sizeof pcb);
    const uint8_t *fa = pcb + 36 + 12, *la = pcb + 52 + 12;
    char text[96];
    snprintf(text, sizeof text, "%u.%u.%u.%u:%u %u.%u.%u.%u:%u %u", la[0], la[1], la[2], la[3], pcb[34] << 8 | pcb[35],
             fa[0], fa[1], fa[2], fa[3], pcb[32] << 8 | pcb[33], user_load32(rec + kStateOff));
    user_say(s, seq, ("conn" + std::to_string(i)).c_str(), text);
  }
  user_say(s, seq, "conns", n);
  return 0;
}

// A TCP command of the program's; false when the line is none.
bool run_stream_command(const scratch &s, int seq, const char *line, long long *err) {
  char op[16] = {}, a1[32] = {};
  unsigned n1 = 0, n2 = 0, n3 = 0;
  int fd = -1;
  if (sscanf(line, "%15s", op) != 1) return false;
  const std::string cmd = op;
  if (cmd == "tsock") {
    fd = usys::call(kSocket, {kInet, kStream, 0});
    *err = fd < 0 ? -fd : -stream_timeouts(s, fd);
    if (*err == 0) user_say(s, seq, "fd", fd);
  } else if ((cmd == "tlisten" || cmd == "tconn") && sscanf(line, "%*s %d %31s %u", &fd, a1, &n1) == 3) {
    put_sin(s.addr(), parse_ip(a1), n1);
    if (cmd == "tconn") {
      *err = -usys::call(kConnect, {fd, i32(s.addr()), 16});
    } else {
      *err = -usys::call(kBind, {fd, i32(s.addr()), 16});
      if (*err == 0) *err = -usys::call(kListen, {fd, 8});
    }
  } else if (cmd == "taccept" && sscanf(line, "%*s %d", &fd) == 1) {
    int32_t nfd = usys::call(kAccept, {fd, 0, 0});
    *err = nfd < 0 ? -nfd : -stream_timeouts(s, nfd);
    if (*err == 0) user_say(s, seq, "fd", nfd);
  } else if (cmd == "tname" && sscanf(line, "%*s %d", &fd) == 1) {
    user_store32(s.fromlen(), 16);
    *err = -usys::call(kGetsockname, {fd, i32(s.from()), i32(s.fromlen())});
    uint8_t sin[16] = {};
    user_load(s.from(), sin, sizeof sin);
    if (*err == 0) user_say(s, seq, "port", sin[2] << 8 | sin[3]);
  } else if (cmd == "tsend" && sscanf(line, "%*s %d %u %u", &fd, &n1, &n2) == 3) {
    *err = stream_send(s, seq, fd, n1, n2);
  } else if (cmd == "trecv" && sscanf(line, "%*s %d %u", &fd, &n1) == 2) {
    *err = stream_recv(s, seq, fd, n1);
  } else if (cmd == "topt" && sscanf(line, "%*s %d %u %u %u", &fd, &n1, &n2, &n3) == 4) {
    const int32_t v = static_cast<int32_t>(n3);
    *err = -set_opt(s, fd, static_cast<int>(n1), static_cast<int>(n2), &v, 4);
  } else if (cmd == "tshut" && sscanf(line, "%*s %d %u", &fd, &n1) == 2) {
    *err = -usys::call(kShutdown, {fd, i32(n1)});
  } else if (cmd == "tlist") {
    *err = list_connections(s, seq);
  } else {
    // The stream commands are the ones named with a "t": one that is
    // short of its arguments answers EINVAL.
    return cmd[0] == 't';
  }
  return true;
}

// ---- the program's files: a network file system's mount and its files ----

constexpr int32_t kOpen = 5, kLink = 9, kUnlink = 10, kMount = 21, kUnmount = 22, kSysAccess = 33, kSymlink = 57,
                  kRename = 128, kSysFlock = 131, kMkdir = 136, kRmdir = 137, kGetdirentries = 196, kSysTruncate = 200,
                  kStatfs = 396;
constexpr int32_t kNfsV3 = 0x200, kNfsRdirplus = 0x10000, kNfsReadahead = 0x2000;
constexpr int32_t kWriteOnly = 0x1, kReadWrite = 0x2, kCreate = 0x200, kTruncate = 0x400;
constexpr int32_t kMunmap = 73, kMmap = 197;
// Where "fmapw" maps a file's first page (clear of the program's memory).
constexpr uint32_t kMapPage = 0x30000000;

// Mounts the export whose root handle is `fh_hex` from `addr` (port 2049)
// on `dir`, version 3 (or 2 when `v2`) over UDP or TCP (with READDIRPLUS
// when `plus`), as a mount program passes the argument record: every
// pointer in it is one of the program's.
long long nfs_mount_export(const scratch &s, const char *dir, const char *addr, const char *proto, const char *fh_hex,
                           bool plus, bool v2, int readahead) {
  uint8_t fh[64];
  const size_t hexlen = strlen(fh_hex);
  if (hexlen % 2 != 0 || hexlen / 2 > sizeof fh) return EINVAL;
  for (size_t i = 0; i < hexlen / 2; i++) {
    unsigned v = 0;
    if (sscanf(fh_hex + 2 * i, "%2x", &v) != 1) return EINVAL;
    fh[i] = static_cast<uint8_t>(v);
  }
  const bool tcp = strcmp(proto, "tcp") == 0;
  // In out(): the record (96 bytes), the address, the handle, the host
  // name, the type's name and the directory.
  const uint32_t rec = s.out(), sin = rec + 96, fhp = sin + 16, host = fhp + 64, type = host + 96, path = type + 16;
  put_sin(sin, parse_ip(addr), 2049);
  user_store(fhp, fh, hexlen / 2);
  const std::string hostname = std::string(addr) + ":/export";
  user_store(host, hostname.c_str(), hostname.size() + 1);
  user_store(type, "nfs", 4);
  user_store(path, dir, strlen(dir) + 1);
  const int32_t words[23] = {3,           i32(sin), 16, tcp ? kStream : kDgram, 0, i32(fhp), i32(hexlen / 2),
                             (v2 ? 0 : kNfsV3) | (plus ? kNfsRdirplus : 0) | (readahead >= 0 ? kNfsReadahead : 0),
                             0, 0, 0, 0, 0, 0, readahead >= 0 ? readahead : 0, 0, 0, i32(host), 0, 0, 0, 0, 0};
  user_store(rec, words, sizeof words);
  return -usys::call(kMount, {i32(type), i32(path), 0, i32(rec)});
}

// Mounts `path` of the server at `addr` (port 2049) on `dir` as a
// version-4 mount over TCP; a path of "-" mounts the server's root.
long long nfs4_mount_export(const scratch &s, const char *dir, const char *addr, const char *path_part) {
  const uint32_t rec = s.out(), sin = rec + 96, host = sin + 16, type = host + 96, path = type + 16;
  put_sin(sin, parse_ip(addr), 2049);
  const std::string hostname = strcmp(path_part, "-") == 0 ? std::string(addr) : std::string(addr) + ":" + path_part;
  if (hostname.size() >= 88) return EINVAL;
  user_store(host, hostname.c_str(), hostname.size() + 1);
  user_store(type, "nfs4", 5);
  user_store(path, dir, strlen(dir) + 1);
  const int32_t words[23] = {3, i32(sin), 16, kStream, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, i32(host), 0, 0, 0, 0, 0};
  user_store(rec, words, sizeof words);
  return -usys::call(kMount, {i32(type), i32(path), 0, i32(rec)});
}

// A file command of the program's; false when the line is none.
bool run_file_command(const scratch &s, int seq, const char *line, long long *err) {
  char op[16] = {}, a1[128] = {}, a2[128] = {}, a3[16] = {}, a4[160] = {}, a5[16] = {}, a6[16] = {};
  unsigned n1 = 0, n2 = 0;
  if (sscanf(line, "%15s", op) != 1) return false;
  const std::string cmd = op;
  // Paths go through in() (the file's data go through out()).
  auto path = [&](const char *p, uint32_t at) {
    user_store(at, p, strlen(p) + 1);
    return i32(at);
  };
  if (cmd == "nmount" && sscanf(line, "%*s %127s %127s %15s %159s %15s %15s", a1, a2, a3, a4, a5, a6) >= 4) {
    auto given = [&](const char *opt) { return strcmp(a5, opt) == 0 || strcmp(a6, opt) == 0; };
    int readahead = -1;  // the mount's default
    for (const char *o : {a5, a6})
      if (strncmp(o, "ra=", 3) == 0) readahead = atoi(o + 3);
    *err = nfs_mount_export(s, a1, a2, a3, a4, given("plus"), given("v2"), readahead);
  } else if (cmd == "n4mount" && sscanf(line, "%*s %127s %127s %159s", a1, a2, a4) == 3) {
    *err = nfs4_mount_export(s, a1, a2, a4);
  } else if (cmd == "ftrunc" && sscanf(line, "%*s %127s %u", a1, &n1) == 2) {
    *err = -usys::call(kSysTruncate, {path(a1, s.in()), 0, i32(n1), 0});
  } else if (cmd == "flock" && sscanf(line, "%*s %u", &n1) == 1) {
    *err = -usys::call(kSysFlock, {i32(n1), 2});  // exclusive
  } else if (cmd == "faccess" && sscanf(line, "%*s %127s %u", a1, &n1) == 2) {
    *err = -usys::call(kSysAccess, {path(a1, s.in()), i32(n1)});
  } else if (cmd == "numount" && sscanf(line, "%*s %127s", a1) == 1) {
    *err = -usys::call(kUnmount, {path(a1, s.in()), 0});
  } else if ((cmd == "fput" && sscanf(line, "%*s %127s %u %u", a1, &n1, &n2) == 3) ||
             (cmd == "fget" && sscanf(line, "%*s %127s %u %15s", a1, &n1, a2) >= 2)) {
    // fput writes the seed's stream of n1 bytes to a new file; fget reads
    // a file to its end or n1 bytes (with "nodigest", without its digest).
    const bool put = cmd == "fput";
    int32_t fd = usys::call(kOpen, {path(a1, s.in()), put ? kWriteOnly | kCreate | kTruncate : 0, 0644});
    if (fd < 0) {
      *err = -fd;
    } else {
      *err = put ? stream_send(s, seq, fd, n1, n2) : stream_recv(s, seq, fd, n1, strcmp(a2, "nodigest") != 0);
      const int32_t r = usys::call(kClose, {fd});
      if (*err == 0) *err = -r;
    }
  } else if (cmd == "fmapw" && sscanf(line, "%*s %127s %127s", a1, a2) == 2) {
    // Maps the first page of file a1 shared, writes a2 at its start
    // through the mapping (no write call) and closes the file; the mapping
    // stays until "funmap".
    int32_t fd = usys::call(kOpen, {path(a1, s.in()), kReadWrite, 0});
    if (fd < 0) {
      *err = -fd;
    } else {
      // read and write; shared and fixed
      const int32_t at = usys::call(kMmap, {i32(kMapPage), 4096, 0x3, 0x1 | 0x10, fd, 0, 0, 0});
      *err = at == i32(kMapPage) ? 0 : at < 0 ? -at : EINVAL;
      if (*err == 0) user_store(kMapPage, a2, strlen(a2));
      const int32_t r = usys::call(kClose, {fd});
      if (*err == 0) *err = -r;
    }
  } else if (cmd == "funmap") {
    *err = -usys::call(kMunmap, {i32(kMapPage), 4096});
  } else if (cmd == "fls" && sscanf(line, "%*s %127s", a1) == 1) {
    // A directory's names in the order read, and each one's type.
    int32_t fd = usys::call(kOpen, {path(a1, s.in()), 0, 0});
    *err = fd < 0 ? -fd : 0;
    std::string names, types;
    while (*err == 0) {
      const int32_t n = usys::call(kGetdirentries, {fd, i32(s.out()), i32(scratch::kBuf), i32(s.value())});
      if (n <= 0) {
        *err = n < 0 ? -n : 0;
        break;
      }
      std::vector<uint8_t> b(static_cast<size_t>(n));
      user_load(s.out(), b.data(), b.size());
      for (size_t at = 0; at + 8 <= b.size();) {
        const uint16_t reclen = static_cast<uint16_t>(b[at + 4] | b[at + 5] << 8);
        if (reclen == 0) break;
        if (b[at] | b[at + 1] | b[at + 2] | b[at + 3]) {
          names += (names.empty() ? "" : ",") + std::string(reinterpret_cast<char *>(&b[at + 8]), b[at + 7]);
          types += (types.empty() ? "" : ",") + std::to_string(b[at + 6]);
        }
        at += reclen;
      }
    }
    if (fd >= 0) usys::call(kClose, {fd});
    user_say(s, seq, "names", names.c_str());
    user_say(s, seq, "types", types.c_str());
    // For directories too long to list in an answer: the entries, the
    // distinct names among them, and an FNV-1a hash of the distinct names
    // sorted and joined with "/".
    std::vector<std::string> all;
    std::stringstream ns(names);
    for (std::string n; std::getline(ns, n, ',');) all.push_back(n);
    std::sort(all.begin(), all.end());
    const size_t count = all.size();
    all.erase(std::unique(all.begin(), all.end()), all.end());
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < all.size(); i++)
      for (char c : (i == 0 ? "" : "/") + all[i]) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    user_say(s, seq, "count", static_cast<long long>(count));
    user_say(s, seq, "distinct", static_cast<long long>(all.size()));
    char hx[24];
    snprintf(hx, sizeof hx, "%016llx", static_cast<unsigned long long>(h));
    user_say(s, seq, "namehash", hx);
  } else if (cmd == "fstatfs" && sscanf(line, "%*s %127s", a1) == 1) {
    // The file system's size and free space in bytes.
    *err = -usys::call(kStatfs, {path(a1, s.in()), i32(s.out())});
    uint64_t f[6] = {};
    user_load(s.out() + 16, f, sizeof f);  // bsize, iosize, blocks, bfree, bavail, files
    if (*err == 0) {
      user_say(s, seq, "bytes", static_cast<long long>(f[0] * f[2]));
      user_say(s, seq, "free", static_cast<long long>(f[0] * f[3]));
    }
  } else if (cmd == "fopen" && sscanf(line, "%*s %127s", a1) == 1) {
    int32_t fd = usys::call(kOpen, {path(a1, s.in()), 0, 0});
    *err = fd < 0 ? -fd : 0;
    if (fd >= 0) user_say(s, seq, "fd", fd);
  } else if (cmd == "fop" && sscanf(line, "%*s %15s %127s %127s", a3, a1, a2) >= 2) {
    // mkdir, rmdir, unlink of a1; rename, link, symlink of a1 to a2.
    const std::string what = a3;
    const int32_t p1 = path(a1, s.in()), p2 = path(a2, s.in() + 256);
    *err = what == "mkdir"     ? -usys::call(kMkdir, {p1, 0755})
           : what == "rmdir"   ? -usys::call(kRmdir, {p1})
           : what == "unlink"  ? -usys::call(kUnlink, {p1})
           : what == "rename"  ? -usys::call(kRename, {p1, p2})
           : what == "link"    ? -usys::call(kLink, {p1, p2})
           : what == "symlink" ? -usys::call(kSymlink, {p1, p2})
                               : EINVAL;
  } else {
    return false;
  }
  return true;
}

void run_user_command(const scratch &s, int seq, const char *line) {
  char op[16] = {}, a1[32] = {}, a2[32] = {};
  unsigned n1 = 0, n2 = 0, n3 = 0, n4 = 0;
  int fd = -1;
  long long err = EINVAL;
  if (sscanf(line, "%15s", op) != 1) op[0] = 0;
  const std::string cmd = op;
  if (run_stream_command(s, seq, line, &err) || run_file_command(s, seq, line, &err)) {
  } else if (cmd == "usock" && sscanf(line, "%*s %31s", a1) == 1) {
    const std::string kind = a1;
    fd = kind == "udp"    ? usys::call(kSocket, {kInet, kDgram, 0})
         : kind == "udp6" ? usys::call(kSocket, {kInet6, kDgram, 0})
         : kind == "icmp" ? usys::call(kSocket, {kInet, kRaw, kIcmp})
         : kind == "hdr"  ? usys::call(kSocket, {kInet, kRaw, kRawProto})
                          : -EINVAL;
    err = fd < 0 ? -fd : 0;
    const int32_t one = 1, timeo[2] = {2, 0};  // two seconds for every receive
    if (err == 0 && kind == "hdr") err = -set_opt(s, fd, kLevelIp, kHdrincl, &one, 4);
    if (err == 0) err = -set_opt(s, fd, kLevelSocket, kRcvtimeo, timeo, sizeof timeo);
    if (err == 0) user_say(s, seq, "fd", fd);
  } else if (cmd == "ubind" && sscanf(line, "%*s %d %31s %u", &fd, a1, &n1) == 3) {
    const int32_t len = put_addr(s.addr(), a1, n1);
    if (len != 0) err = -usys::call(kBind, {fd, i32(s.addr()), len});
  } else if (cmd == "nfsaddsock" && sscanf(line, "%*s %d", &fd) == 1) {
    // The server daemon's own call: nfssvc's add-socket request, its record
    // (the descriptor, no address) in the program's memory.
    constexpr int32_t kNfssvc = 155, kAddSock = 0x008;
    const int32_t args[3] = {fd, 0, 0};
    user_store(s.addr(), args, sizeof args);
    err = -usys::call(kNfssvc, {kAddSock, i32(s.addr())});
  } else if ((cmd == "ujoin" || cmd == "uleave") && sscanf(line, "%*s %d %31s %31s", &fd, a1, a2) == 3) {
    const uint32_t mreq[2] = {parse_ip(a1), parse_ip(a2)};
    err = -set_opt(s, fd, kLevelIp, cmd == "ujoin" ? kJoin : kLeave, mreq, sizeof mreq);
  } else if (cmd == "uxchg" && sscanf(line, "%*s %d %31s %u %u %u %u", &fd, a1, &n1, &n2, &n3, &n4) == 6) {
    // count datagrams of 1..maxbytes bytes (the last one maxbytes), then
    // one of `extra` bytes when given, each sent and awaited back.
    const unsigned count = n2, maxbytes = n3, extra = n4;
    long long equal = 0, first_bad = -1;
    err = maxbytes == 0 || maxbytes > scratch::kBuf || extra > scratch::kBuf ? EINVAL : 0;
    for (unsigned i = 0; err == 0 && i < count + (extra != 0); i++) {
      const unsigned len = i == count ? extra : i + 1 == count ? maxbytes : 1 + (i * 389) % maxbytes;
      uint8_t b[scratch::kBuf];
      for (unsigned j = 0; j < len; j++) b[j] = pattern_byte(i, j);
      user_store(s.out(), b, len);
      put_sin(s.addr(), parse_ip(a1), n1);
      int32_t r = usys::call(kSendto, {fd, i32(s.out()), i32(len), 0, i32(s.addr()), 16});
      if (r != i32(len)) {
        err = r < 0 ? -r : EIO;
        break;
      }
      r = receive(s, fd, nullptr);
      uint8_t back[scratch::kBuf];
      if (r > 0) user_load(s.in(), back, static_cast<size_t>(r));
      if (r == i32(len) && memcmp(b, back, len) == 0) {
        equal++;
      } else if (first_bad < 0) {
        first_bad = i;
        user_say(s, seq, "bad_len", r);
      }
    }
    user_say(s, seq, "equal", equal);
    user_say(s, seq, "first_bad", first_bad);
  } else if (cmd == "urecv" && sscanf(line, "%*s %d %u", &fd, &n1) == 2) {
    long long got = 0;
    for (unsigned i = 0; i < n1; i++) {
      uint32_t from = 0;
      int32_t r = receive(s, fd, &from);
      if (r < 0) {
        err = -r;
        break;
      }
      got++;
      char text[41] = {};
      const size_t shown = r < 40 ? static_cast<size_t>(r) : 40;
      user_load(s.in(), text, shown);
      for (size_t j = 0; j < shown; j++)
        if (text[j] <= ' ' || text[j] > '~') text[j] = '_';
      user_say(s, seq, "data", text);
      user_say(s, seq, "from", from_text(s).c_str());
    }
    if (got == n1) err = 0;
    user_say(s, seq, "got", got);
  } else if (cmd == "uping" && sscanf(line, "%*s %d %31s %u %u", &fd, a1, &n1, &n2) == 4) {
    user_say(s, seq, "replies", ping(s, fd, parse_ip(a1), n1, n2));
    err = 0;
  } else if (cmd == "uhdr" && sscanf(line, "%*s %d %31s %31s %u %u", &fd, a1, a2, &n1, &n2) == 5) {
    // A UDP datagram with the program's own IPv4 header: the total length
    // in host order as the interface has it, the identification n1 as given.
    static const char kText[] = "header included";
    std::vector<uint8_t> p = datagram(parse_ip(a1), parse_ip(a2), 17, 28 + sizeof kText - 1);
    const uint16_t total = static_cast<uint16_t>(p.size());
    memcpy(&p[2], &total, 2);
    put16(&p[4], static_cast<uint16_t>(n1));
    put16(&p[20], 4444);
    put16(&p[22], static_cast<uint16_t>(n2));
    put16(&p[24], static_cast<uint16_t>(p.size() - 20));
    memcpy(&p[28], kText, sizeof kText - 1);
    user_store(s.out(), p.data(), p.size());
    put_sin(s.addr(), parse_ip(a2), 0);
    int32_t r = usys::call(kSendto, {fd, i32(s.out()), i32(p.size()), 0, i32(s.addr()), 16});
    err = r == i32(p.size()) ? 0 : r < 0 ? -r : EIO;
  } else if (cmd == "usa" && sscanf(line, "%*s %d %31s %31s", &fd, a1, a2) == 3) {
    // The socket's packets to a1 (either family) go under the SA of the
    // name a2.
    uint8_t v[IPSEC_SAINFO_LEN] = {};
    const uint16_t sop = IPSEC_SAINFO_ADD, flags = IPSEC_SAINFO_F_ADDR;
    uint8_t peer[16] = {};
    const bool six = strchr(a1, ':') != nullptr;
    const uint32_t peer4 = six ? 0 : parse_ip(a1);
    if (!six) memcpy(peer, &peer4, 4);
    if (!six || parse_ip6(a1, peer)) {
      memcpy(v, &sop, 2);
      memcpy(v + 2, &flags, 2);
      memcpy(v + 4 + offsetof(struct sainfo_key, addr), peer, six ? 16 : 4);
      memcpy(v + 4 + IPSEC_SAINFO_KEYLEN, a2, strnlen(a2, IPSEC_SAINFO_NAMELEN));
      err = -set_opt(s, fd, kLevelSocket, SO_IPSEC_SA, v, sizeof v);
    }
  } else if (cmd == "usend" && sscanf(line, "%*s %d %31s %u %u %u", &fd, a1, &n1, &n2, &n3) == 5) {
    // n2 datagrams of n3 bytes to a1 port n1.
    err = n3 == 0 || n3 > scratch::kBuf ? EINVAL : 0;
    long long sent = 0;
    for (unsigned i = 0; err == 0 && i < n2; i++) {
      uint8_t b[scratch::kBuf];
      for (unsigned j = 0; j < n3; j++) b[j] = pattern_byte(i, j);
      user_store(s.out(), b, n3);
      const int32_t len = put_addr(s.addr(), a1, n1);
      const int32_t r = usys::call(kSendto, {fd, i32(s.out()), i32(n3), 0, i32(s.addr()), len});
      if (r != i32(n3)) err = r < 0 ? -r : EIO;
      else sent++;
    }
    user_say(s, seq, "sent", sent);
  } else if (cmd == "uclose" && sscanf(line, "%*s %d", &fd) == 1) {
    err = -usys::call(kClose, {fd});
  }
  user_say(s, seq, "err", err);
  char done[32];
  int n = snprintf(done, sizeof done, "@%d done", seq);
  user_store(s.answer(), done, static_cast<size_t>(n));
  usys::call(kSay, {i32(s.answer()), n});
}

void inet_node_main() {
  uint32_t sp = user_esp() - 64;
  sp -= scratch::kSize;
  const scratch s{sp};
  user_set_esp(sp - 64);
  for (;;) {
    const int32_t n = usys::call(kServe, {i32(s.line()), 512});
    if (n <= 0) break;
    char line[513];
    user_load(s.line(), line, static_cast<size_t>(n) + 1);
    line[n] = 0;
    const char *body = strchr(line, ' ');
    run_user_command(s, atoi(line), body != nullptr ? body + 1 : "");
  }
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("inetnode", inet_node_main);
  sysent[kServe] = {2, serve, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
  sysent[kSay] = {2 | SYF_MPSAFE, say_line, 0};
}
SYSINIT(inet_node_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

}  // namespace

// ---- the test side ----

std::string node::boot(const std::vector<port> &ports, const std::vector<std::string> &env,
                       const std::vector<std::pair<std::string, std::string>> &settings,
                       const std::function<std::string()> &started, bool own_controllers) {
  if (ports.size() >= BOARD_FRAMEPORTS) return "at most three ports";
  image_ = testboot::root_image({{"sbin/init", "#hosted inetnode\\n"}, {"mnt/", ""}});
  if (image_.empty()) return "xorriso is missing (scripts/setup installs it)";
  int p[2];
  if (pipe(p) != 0) return "pipe";
  cmd_fd_ = p[1];
  const int child_end = p[0];
  std::vector<port> keep = ports;
  // A clock of 100 Hz: the timers the tests watch count tenths of seconds,
  // and a slower clock leaves the host more room beside other kernels.
  std::vector<std::string> kenv = {"inetnode.cmd=" + std::to_string(child_end), "kern.hz=100"};
  kenv.insert(kenv.end(), env.begin(), env.end());
  std::vector<std::pair<std::string, std::string>> board = testboot::pro1000_ports(own_controllers ? 1 : static_cast<int>(ports.size()) + 1);
  board.insert(board.end(), settings.begin(), settings.end());
  testboot::started s = testboot::start(image_, kenv, "", {}, memory_ != 0 ? memory_ : kMemory, board, 0, true, [&] {
                                          close(p[1]);
                                          // A controller's cable raises no line of its own.
                                          for (size_t i = 0; i < keep.size(); i++) {
                                            const int unit = static_cast<int>(i) + 1;
                                            (void)board_frameport_attach(unit, keep[i].fd, keep[i].mac, -1);
                                          }
                                        });
  close(child_end);
  for (const port &pt : ports) close(pt.fd);  // the child has its own
  if (s.pid < 0) return "could not start the kernel";
  pid_ = s.pid;
  console_fd_ = s.console;
  reader_ = std::thread([this] { read_console(); });
  if (started) {
    if (std::string e = started(); !e.empty()) return e;
  }
  if (!wait_console("inetnode ready", 0, 60000)) return "the kernel did not come up: " + console();
  return "";
}

void node::read_console() {
  char b[4096];
  for (ssize_t n; (n = read(console_fd_, b, sizeof b)) > 0;) {
    std::shared_lock<std::shared_mutex> gate(testboot::fork_gate());
    std::lock_guard<std::mutex> l(mu_);
    for (ssize_t i = 0; i < n; i++)
      if (b[i] != '\r') console_ += b[i];
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> l(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::string node::console() {
  std::lock_guard<std::mutex> l(mu_);
  return console_;
}

bool node::wait_console(const std::string &text, size_t from, int ms) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
    return ended_ || (console_.size() >= from && console_.find(text, from) != std::string::npos);
  }) && console_.find(text, from) != std::string::npos;
}

answer node::cmd(const std::string &line, int timeout_ms) {
  answer a;
  const int seq = ++seq_;
  size_t from = console().size();
  std::string text = std::to_string(seq) + " " + line + "\n";
  if (cmd_fd_ < 0 || write(cmd_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    a["err"] = "no kernel";
    return a;
  }
  const std::string tag = "@" + std::to_string(seq) + " ";
  if (!wait_console(tag + "done\n", from, timeout_ms)) {
    a["timeout"] = "1";
    a["err"] = "timeout";
    return a;
  }
  std::string c = console();
  for (size_t at = c.find(tag, from); at != std::string::npos; at = c.find(tag, at + 1)) {
    size_t key = at + tag.size(), sp = c.find(' ', key), nl = c.find('\n', key);
    if (sp == std::string::npos || nl == std::string::npos || sp > nl) continue;
    a[c.substr(key, sp - key)] = c.substr(sp + 1, nl - sp - 1);
  }
  return a;
}

node::~node() {
  if (cmd_fd_ >= 0) {
    std::string end = std::to_string(++seq_) + " end\n";
    (void)!write(cmd_fd_, end.data(), end.size());
    close(cmd_fd_);
  }
  if (pid_ > 0) {
    int status;
    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) usleep(10 * 1000);
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      (void)waitpid(pid_, &status, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (console_fd_ >= 0) close(console_fd_);
  if (!image_.empty()) testboot::remove_image(image_);
}

}  // namespace inetnode
