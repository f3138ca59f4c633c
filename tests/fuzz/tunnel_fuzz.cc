// Fuzz target for the IP-IP and GRE tunnel families: inner packets from
// the input through the families' output (recursion byte, TTL, options,
// lengths, fragmentation to the family MTU) and the outer packets they
// make back through decapsulation, and the input itself as the payload of
// an outer datagram for the tunnel's local endpoint (IP-IP or GRE, IPv6
// in IPv4 and PIM, each through the protocol switch to the decapsulation
// routes the units made through their requests hold), and the same outer
// datagrams into the GRE and multicast tunnel link inputs and the PIM
// register and IP-IP decapsulation next hops.
//
// Input: byte 0 the tunnel (bit 0 GRE, bits 1-3 key, sequence, checksum,
// bit 4 forwarded, bit 5 multicast-only, bits 6-7 the template's
// recursion field: each GRE header a unit of its own), bytes 1-2 the
// family MTU, the rest the inner packet.
//
// Every outer packet sent has a good header checksum and its own length
// and protocol; every packet is consumed; afterwards no buffer is left.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_ttp_consumers.h"
#include "netinet/if_mt_tun.h"
#include "netinet/if_pimd.h"
#include "netinet/if_pime.h"
#include "net/if_tunnel.h"
#include "net/if_var_req.h"
#include "tunnel_units.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_gre.h"
#include "netinet/in_ipip.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "vm/uma_int.h"

namespace {

std::vector<std::vector<uint8_t>> sent;
uint64_t outer_sent;  // over the whole run

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t sum16(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += get16(p + i);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

int endpoint_output(struct rnh *, struct mbuf *m, int) {
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  if (b.size() < 20 || sum16(b.data(), 20) != 0 || get16(&b[2]) != b.size() || (b[9] != 4 && b[9] != 47)) {
    fprintf(stderr, "tunnel_fuzz: a bad outer header left\n");
    abort();
  }
  sent.push_back(std::move(b));
  outer_sent++;
  return 0;
}

}  // namespace

// IPv4 input and ICMP errors end here: consumed, nothing sent.
namespace {
uint64_t delivered;  // inner datagrams handed to IPv4 input
}  // namespace
extern "C" void __wrap_ip_recv_input(struct mbuf *m) {
  delivered++;
  m_freem(m);
}
extern "C" int __wrap_icmp_error(struct mbuf *m, int, int, uint32_t, int flags, const uint8_t *, int) {
  if (!(flags & 2)) m_freem(m);
  return 0;
}

namespace {

constexpr uint8_t kLocal[4] = {192, 0, 2, 1}, kFar[4] = {192, 0, 2, 2};

struct tunnel {
  ifd_t dev;
  ifl_t *unit = nullptr;
  iff_t *fam = nullptr;
  uint8_t kind = 0;
};
// The IP-IP unit, then a GRE unit for each header the input can ask for:
// key, sequence and checksum bits, then the recursion field.
constexpr unsigned kGreUnits = 32;
tunnel ipip_tun, gre_tun[kGreUnits];
struct rnh endpoint;
ifl_t *pimd_unit;

unsigned gre_of(uint8_t ctl) { return ((ctl >> 1) & 7) | (ctl >> 6) << 3; }

void make(tunnel &t, bool gre, unsigned n) {
  char suffix[16];
  snprintf(suffix, sizeof suffix, "0/0/%u", n);
  tunnel_units::device(&t.dev, gre, suffix, static_cast<uint16_t>(900 + n));
  t.kind = gre ? TUN_KIND_GRE : TUN_KIND_IPIP;
  tunnel_units::gre_options o;
  o.key_on = n & 1;
  o.key = 0x1234;
  o.seq = (n >> 1) & 1;
  o.csum = (n >> 2) & 1;
  o.recursion = static_cast<uint8_t>(n >> 3);
  struct in_addr src, dst;
  memcpy(&src, kLocal, 4);
  memcpy(&dst, kFar, 4);
  if (tunnel_units::add(&t.dev, gre, src, dst, 0, &t.unit, o) != 0) abort();
  iffconfig_req r{};
  r.ifr_af = 2;
  int e = gre ? ingre_iffconfig(t.unit, nullptr, IFOP_ADD, &r, &t.fam, nullptr)
              : in_ipip_iffconfig(t.unit, nullptr, IFOP_ADD, &r, &t.fam, nullptr);
  if (e != 0) abort();
  // An IPv6 family too, through the kind's own entry: GRE protocol 0x86DD
  // and IP-IP inner protocol 41 reach it.
  iffconfig_req r6{};
  r6.ifr_af = 28;
  iff_t *fam6 = nullptr;
  e = gre ? gre_iffconfig(t.unit, nullptr, IFOP_ADD, &r6, &fam6, 0)
          : ipip_iffconfig(t.unit, nullptr, IFOP_ADD, &r6, &fam6, 0);
  if (e != 0) abort();
}

void outer_input(uint8_t proto, const uint8_t *payload, size_t n);

// A PIM decapsulation unit on the static device, its IPv4 family and the
// route through which Registers from the far end reach it.
void make_pimd(struct rtb *rtb) {
  uint8_t rec[16] = {16, 18};
  rec[13] = 2;
  iflconfig_req r{};
  r.ilr_addr = reinterpret_cast<sockaddr *>(rec);
  r.ilr_subunit = 1;
  if (pimd_iflconfig(&pimd_device, nullptr, IFOP_ADD, &r, &pimd_unit) != 0) abort();
  iffconfig_req fr{};
  fr.ifr_af = 2;
  iff_t *v4 = nullptr;
  if (pimd_iffconfig(pimd_unit, nullptr, IFOP_ADD, &fr, &v4, 0) != 0) abort();
  uint8_t key[13] = {};
  memcpy(key, kLocal, 4);
  memcpy(key + 4, kFar, 4);
  key[8] = 103, key[9] = 0x21;
  rtentry_t *rt = nullptr;
  if (v4->iff_procs->rtrequest(rtb, IFOP_ADD, 80, key, 9, pimd_unit->ifl_index, 8, 0, nullptr, &rt) != 0) abort();
}

// The decapsulation route of an outer protocol to the local end.
bool has_decaps_route(struct rtb *rtb, uint8_t proto, const ifl_t *l) {
  uint8_t key[TUN_DECAPS_KEYLEN];
  uint8_t tmpl[20] = {0x45};
  memcpy(tmpl + 12, kLocal, 4);
  memcpy(tmpl + 16, kFar, 4);
  if_tunnel_decaps_key(tmpl, proto, key);
  return rtb->rtb_ops->rn_find(rtb, 72, key, TUN_DECAPS_RTT, l->ifl_index, 0, 0) != nullptr;
}

void setup() {
  mbuf_zones_start();
  inet_start();
  static_locks_start();
  ipforwarding = 1;
  struct rtb *rtb = rt_table_get(2, 0);
  endpoint.rnh_type = 2;
  endpoint.rnh_output = endpoint_output;
  if (rt_add(rtb, 32, kFar, 0, 7, 0, 0, &endpoint, nullptr) == nullptr) abort();
  make(ipip_tun, false, 0);
  for (unsigned i = 0; i < kGreUnits; i++) make(gre_tun[i], true, i);
  make_pimd(rtb);
  // Protocols 4, 41 and 47 have their units' decapsulation routes.
  if (!has_decaps_route(rtb, 4, ipip_tun.unit) || !has_decaps_route(rtb, 41, ipip_tun.unit) ||
      !has_decaps_route(rtb, 47, gre_tun[0].unit)) {
    fprintf(stderr, "tunnel_fuzz: a decapsulation route is missing\n");
    abort();
  }
  // A Register of the far end reaches IPv4 input through the PIM route.
  uint8_t reg[8 + 20] = {0x21, 0, 0, 0, 0, 0, 0, 0, 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 239, 1, 1, 1};
  uint16_t cs = sum16(reg, 8);
  reg[2] = static_cast<uint8_t>(cs >> 8), reg[3] = static_cast<uint8_t>(cs);
  cs = sum16(reg + 8, 20);
  reg[18] = static_cast<uint8_t>(cs >> 8), reg[19] = static_cast<uint8_t>(cs);
  const uint64_t was = delivered;
  outer_input(103, reg, sizeof reg);
  if (delivered != was + 1) {
    fprintf(stderr, "tunnel_fuzz: a Register did not reach its decapsulation unit\n");
    abort();
  }
}

void outer_input(uint8_t proto, const uint8_t *payload, size_t n) {
  std::vector<uint8_t> o(20 + n);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(o.size() >> 8), static_cast<uint8_t>(o.size()), 0, 0, 0, 0,
                            64, proto, 0, 0, kFar[0], kFar[1], kFar[2], kFar[3], kLocal[0], kLocal[1], kLocal[2], kLocal[3]};
  memcpy(o.data(), head, 20);
  memcpy(o.data() + 20, payload, n);
  // Received on no unit: the decapsulation routes of table 0 take it.
  struct mbuf *m = m_devget(o.data(), static_cast<int>(o.size()), 0, 0, nullptr);
  if (m != nullptr) inetsw[ip_protox[proto]].pr_input(m, 20);
}

// The same outer datagram as the engines pass it to a GRE unit's link
// input; an outer fragment would wait for the rest, so none is made.
void link_input(ifl_t *gre, const uint8_t *payload, size_t n) {
  std::vector<uint8_t> o(20 + n);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(o.size() >> 8), static_cast<uint8_t>(o.size()), 0, 0, 0, 0,
                            64, 47, 0, 0, kFar[0], kFar[1], kFar[2], kFar[3], kLocal[0], kLocal[1], kLocal[2], kLocal[3]};
  memcpy(o.data(), head, 20);
  memcpy(o.data() + 20, payload, n);
  struct mbuf *m = m_devget(o.data(), static_cast<int>(o.size()), 0, 1, nullptr);
  if (m != nullptr) (void)gre_l2input(gre, m);
  if ((m = m_devget(o.data(), static_cast<int>(o.size()), 0, 1, nullptr)) != nullptr) (void)mt_l2input(gre, m);
  // The decapsulation next hops of the other kinds, on the IP-IP unit.
  struct rnh nh{};
  nh.rnh_ifl_index = ipip_tun.unit->ifl_index;
  o[9] = 103;
  if ((m = m_devget(o.data(), static_cast<int>(o.size()), 0, 1, nullptr)) != nullptr) (void)pime_nhinput(&nh, m);
  if ((m = m_devget(o.data(), static_cast<int>(o.size()), 0, 1, nullptr)) != nullptr) (void)pimd_nhinput_v4(&nh, m);
  o[9] = n > 0 ? payload[0] : 4;  // the inner protocol
  if ((m = m_devget(o.data(), static_cast<int>(o.size()), 0, 1, nullptr)) != nullptr) (void)ipip_nhinput(&nh, m);
}

void run(const uint8_t *data, size_t size) {
  if (size < 3) return;
  uint8_t ctl = data[0];
  tunnel &t = (ctl & 1) ? gre_tun[gre_of(ctl)] : ipip_tun;
  iffconfig_req r{};
  r.ifr_af = 2;
  r.ifr_mtu = get16(data + 1);
  r.ifr_flags[0] = (ctl & 0x20) ? IN_TUN_IFF_MCASTONLY : 0;
  iff_t *out = nullptr;
  (void)(t.kind == TUN_KIND_GRE ? ingre_iffconfig(t.unit, t.fam, IFOP_CHANGE, &r, &out, nullptr)
                                : in_ipip_iffconfig(t.unit, t.fam, IFOP_CHANGE, &r, &out, nullptr));
  int64_t before = uma_zone_in_use(zone_mbuf);
  sent.clear();
  const uint8_t *inner = data + 3;
  size_t n = size - 3;
  if (n > 0 && n <= 9000) {
    struct rnh *nh = nullptr;
    if (t.fam->iff_procs->nhrequest(nullptr, t.fam, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh) != 0) abort();
    struct mbuf *m = m_devget(inner, static_cast<int>(n), 0, 1, nullptr);
    if (m != nullptr) (void)nh->rnh_output(nh, m, (ctl & 0x10) ? 1 : 2);
    struct mbuf *mm = m_devget(inner, static_cast<int>(n), 0, 1, nullptr);
    if (mm != nullptr) (void)t.fam->iff_procs->moutput(t.fam, mm, nullptr);
  }
  // What left comes back through decapsulation, and the input as a payload.
  std::vector<std::vector<uint8_t>> back = sent;
  for (const auto &o : back) {
    outer_input(o[9], o.data() + 20, o.size() - 20);
    if (o[9] == 47) link_input(t.unit, o.data() + 20, o.size() - 20);
  }
  outer_input(t.kind == TUN_KIND_GRE ? 47 : 4, data, size);
  outer_input(41, data, size);   // IPv6 in IPv4
  outer_input(103, data, size);  // a PIM datagram for this system
  // A PIM Register with a good header checksum, through the decapsulation
  // unit's route.
  std::vector<uint8_t> reg = {0x21, 0, 0, 0, 0, 0, 0, 0};
  reg.insert(reg.end(), data, data + size);
  const uint16_t cs = sum16(reg.data(), 8);
  reg[2] = static_cast<uint8_t>(cs >> 8), reg[3] = static_cast<uint8_t>(cs);
  outer_input(103, reg.data(), reg.size());
  link_input((ctl & 1) ? t.unit : gre_tun[0].unit, data, size);
  if (uma_zone_in_use(zone_mbuf) != before) {
    fprintf(stderr, "tunnel_fuzz: a packet was not released\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    setup();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // tunnel_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  // A plain inner UDP packet, an inner GRE packet with recursion 3, one
  // with options, and a long one on a small MTU, on both tunnels.
  for (uint8_t ctl : {0x00, 0x01, 0x0f, 0xd1, 0x10, 0x31}) {
    fuzz::Input s(3 + 48, 0);
    s[0] = ctl;
    s[1] = 0;
    s[2] = (ctl & 0x10) ? 68 : 0;
    const uint8_t ip[20] = {0x45, 0x10, 0, 48, 0, 1, 0, 0, 5, static_cast<uint8_t>((ctl & 1) ? 47 : 17),
                            0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    memcpy(s.data() + 3, ip, 20);
    s[3 + 20] = 3;
    seeds.push_back(s);
  }
  fuzz::Input opt(3 + 1200, 0);
  opt[0] = 0x01;
  opt[1] = 0x02;
  opt[2] = 0x00;
  const uint8_t ipo[24] = {0x46, 0, 0x04, 0xb0, 0, 2, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x07, 4, 4, 0};
  memcpy(opt.data() + 3, ipo, 24);
  seeds.push_back(opt);
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("tunnel_fuzz: %u inputs, %llu outer packets, %llu inner datagrams delivered\n", rounds,
         static_cast<unsigned long long>(outer_sent), static_cast<unsigned long long>(delivered));
  return 0;
}
#endif
