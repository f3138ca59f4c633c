// Fuzz target for the control data and options of IPv4 datagram sockets:
// send records through ip_parsecontrol and parse_cmsg_to_mtag (with the
// engine-tag hook of the products that have one), options records through
// ip_checkopts and ip_checkoptions, option bytes through ip_pcbopts, set
// requests of any IP-level option through ip_ctloutput, received headers
// and tags through ip_savecontrol and parse_mtag_to_cmsg, on a PCB of a
// test socket over the default table with a unit that can join groups.
//
// Input: records of a control byte (bits 0-2 the operation, bits 3-7 pick
// the option of a set request), a length byte and that many bytes (fewer
// at the end of the input).
//
// Afterwards, once the PCB is detached, no buffer, tag, membership or
// other kernel memory is held.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_mcast.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip.h"
#include "netinet/ip_pfetag.h"
#include "netinet/ip_var.h"
#include "netvpls/vpls_oam.h"
#include "sys/domain.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"
#include "vm/uma_int.h"

namespace {

fuzz::input_log input_log("ip_cmsg_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

// What the kernel's allocator holds, but for the index tables, which keep
// the buckets they grew (next-hop indexes of the group routes).
std::vector<kmem::holding> memory() {
  std::vector<kmem::holding> h = kmem::holdings();
  std::erase_if(h, [](const kmem::holding &x) {
    return x.type == M_ITABLE16 || x.type == M_ITABLE32 || x.type == M_INDEXBUCKET;
  });
  return h;
}

int64_t buffers() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust); }

constexpr uint32_t kUnit = 9101;
constexpr uint8_t kOwn[4] = {10, 9, 0, 1};
ifd_t dev;
ifl_t unit;
iff_t fam;
domain inet_dom;
protosw udp_sw;
socket so;
ucred cred;

int drop_moutput(iff_t *, struct mbuf *m, rnh_t *) {
  m_freem(m);
  return 0;
}
struct iff_procs procs;

// The IP-level options a set request may name.
constexpr int kOptions[32] = {
    IP_OPTIONS, IP_TOS, IP_TTL, IP_RECVOPTS, IP_RECVRETOPTS, IP_RECVDSTADDR, IP_RETOPTS, IP_MULTICAST_IF,
    IP_MULTICAST_TTL, IP_MULTICAST_LOOP, IP_ADD_MEMBERSHIP, IP_DROP_MEMBERSHIP, IP_MULTICAST_VIF, IP_PORTRANGE,
    IP_RECVIF, IP_DONTFRAG, IP_ADD_MEMBERSHIP_IFL, IP_DROP_MEMBERSHIP_IFL, IP_MULTICAST_IFL, IP_BOUND_IFL,
    IP_TABLE_INDEX, IP_LR_TABLES, IP_OPT112, IP_IFL_RESTRICT, IP_PKT_MARK, IP_RECVTOS, IP_RECV_TAG_IFL,
    IP_RECV_SRC_LINK, IP_ADD_MEMBERSHIP_IFL, IP_DROP_MEMBERSHIP_IFL, IP_ADD_MEMBERSHIP, 200,
};

void set_up() {
  mbuf_zones_start();
  inet_start();
  if (maxsockets < 64) maxsockets = 64;
  if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  igmp_init();
  procs.moutput = drop_moutput;
  unit.ifl_index = kUnit;
  unit.ifl_dev = &dev;
  fam.iff_af = AF_INET_CODE;
  fam.iff_ifl = &unit;
  fam.iff_procs = &procs;
  unit.ifl_iffs = &fam;
  uint32_t index = kUnit;
  if (itable32_insert(iftable[0], &unit, &index) != 0) die("no unit");
  if (itable32_insert(iftable[IF_AF_INET], &fam, &index) != 0) die("no family");
  struct rtb *t = rt_table_get(AF_INET_CODE, 0);
  rnh_t *own = nullptr;
  if (in_nhlocal(kOwn, &fam, &own) != 0) die("no local next hop");
  if (rt_add(t, 32, kOwn, 0, 7, kUnit, 0, own, nullptr) == nullptr) die("no route");
  inet_dom.dom_family = AF_INET;
  udp_sw.pr_protocol = 17;
  udp_sw.pr_domain = &inet_dom;
  so.so_type = SOCK_DGRAM;
  so.so_cred = &cred;
  so.so_lrid = SO_LRID_NONE;
  so.so_proto = &udp_sw;
  so.so_count = 1;
  mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
  ip_cmsg_platform_dependent_pfe_tag_handler = usp_parse_cmsg_to_pfe_tag;
}

// The bytes as one control buffer (a cluster for the longer ones).
struct mbuf *control_of(const std::vector<uint8_t> &b) {
  struct mbuf *m = m_getone(M_NOWAIT, MT_CONTROL);
  if (m == nullptr) die("no buffer");
  if (b.size() > MLEN) {
    m_addclust(m, M_NOWAIT);
    if (!(m->m_flags & M_EXT)) die("no cluster");
  }
  if (!b.empty()) memcpy(mtod(m, uint8_t *), b.data(), b.size());
  m->m_len = static_cast<int32_t>(b.size());
  return m;
}

// A received datagram whose header (and options) come from the bytes.
struct mbuf *packet_of(const std::vector<uint8_t> &b) {
  std::vector<uint8_t> p(b);
  if (p.size() < 28) p.resize(28);
  size_t hlen = (p[0] & 0xfu) * 4u;
  if (hlen < 20 || hlen > p.size()) hlen = 20;
  p[0] = static_cast<uint8_t>(0x40 | hlen / 4);
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) die("no buffer");
  m->m_len = 0;
  m->m_pkthdr.len = 0;
  m->m_pkthdr.rcvif = p[1] & 1 ? kUnit : p[1];
  if (m_append(m, static_cast<int>(p.size() > 200 ? 200 : p.size()), p.data()) == 0) die("no buffer");
  return m;
}

void add_tag(struct mbuf *m, int type, const uint8_t *data, size_t len) {
  struct m_tag *t = m_tag_alloc(0, type, static_cast<int>(len), M_NOWAIT);
  if (t == nullptr) die("no tag");
  if (len != 0) memcpy(t + 1, data, len);
  ip_pfe_tag_prepend(m, t);
}

void one(struct inpcb *inp, uint8_t ctl, const std::vector<uint8_t> &b) {
  switch (ctl & 7) {
    case 0: {
      struct mbuf *c = control_of(b);
      int idx = -1, src_given, lookup_given, vpls_given;
      uint32_t lookup_ifl = 0, out_ifl = 0;
      struct in_addr src{}, lookup{};
      const struct ip_optrec *opts = nullptr;
      const uint8_t *labels = nullptr;
      uint8_t ttl;
      vpls_oam_req vpls;
      (void)ip_parsecontrol(c, &idx, &lookup_ifl, &out_ifl, ctl >> 7, &src_given, &src, &lookup_given, &lookup,
                            &opts, &labels, (ctl & 0x40) ? nullptr : inp, &ttl, &vpls_given, &vpls);
      m_freem(c);
      break;
    }
    case 1: {
      struct mbuf *c = control_of(b);
      struct mbuf *m = packet_of({});
      const uint8_t labels[8] = {0, 1};
      (void)parse_cmsg_to_mtag(c, m, (ctl & 0x08) ? labels : nullptr, (ctl & 0x10) ? SO_DONTROUTE : 0);
      m_freem(c);
      m_freem(m);
      break;
    }
    case 2: (void)ip_pcbopts(inp, b.data(), b.size()); break;
    case 3: {
      std::vector<uint8_t> v(b);
      sockopt s{SOPT_SET, 0, kOptions[ctl >> 3], v.empty() ? nullptr : v.data(), static_cast<u_int>(v.size()),
                nullptr};
      (void)ip_ctloutput(&so, &s);
      std::vector<uint8_t> out(64);
      sockopt g{SOPT_GET, 0, kOptions[ctl >> 3], out.data(), static_cast<u_int>(out.size()), nullptr};
      (void)ip_ctloutput(&so, &g);
      break;
    }
    case 4:
    case 7: {
      std::vector<uint8_t> rec(b);
      rec.resize(4 + IP_MAX_OPTLEN);
      const auto *r = reinterpret_cast<const struct ip_optrec *>(rec.data());
      if ((ctl & 7) == 4)
        (void)ip_checkopts(r);
      else
        (void)ip_checkoptions(r, nullptr);
      break;
    }
    case 5: {
      struct mbuf *m = packet_of(b);
      inp->flags = (inp->flags & ~PCBF_RECV_MASK) | ((b.size() > 2 ? b[2] * 0x01010101u : 0) & PCBF_RECV_MASK);
      inp->flags2 = b.size() > 3 ? b[3] & PCBF2_RECV_SRC_LINK : 0;
      so.so_options = (ctl & 0x08) ? SO_TIMESTAMP : 0;
      if (b.size() > 10) add_tag(m, 32, b.data() + 4, 4);
      if (b.size() > 12) add_tag(m, 54, b.data() + 4, 6);
      struct mbuf *c = nullptr;
      ip_savecontrol(inp, &c, mtod(m, struct ip *), m);
      m_freem(c);
      m_freem(m);
      break;
    }
    case 6: {
      struct mbuf *m = packet_of({});
      add_tag(m, MTAG_PFE, b.data(), b.size());
      struct mbuf *c = (ctl & 0x08) ? control_of(std::vector<uint8_t>(ctl & 0xf0)) : nullptr;
      parse_mtag_to_cmsg(&c, m);
      m_freem(c);
      m_freem(m);
      break;
    }
  }
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  const int64_t before = buffers();
  const std::vector<kmem::holding> held = memory();
  if (in_pcballoc(&so, &udbinfo, "udpinp") != 0) die("no PCB");
  auto *inp = static_cast<struct inpcb *>(so.so_pcb);
  inp->version |= PCBV_IPV4;
  for (size_t at = 0; at + 2 <= size;) {
    const uint8_t ctl = data[at];
    size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    one(inp, ctl, std::vector<uint8_t>(data + at, data + at + len));
    at += len;
  }
  in_pcbdetach(inp);
  so.so_pcb = nullptr;
  so.so_options = 0;
  if (in_ifmulti_lookup(kUnit) != nullptr) die("a membership left over");
  if (buffers() != before) die("buffers left over");
  if (memory() != held) die("kernel memory left over");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    set_up();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {

void put(std::vector<uint8_t> &s, const std::vector<uint8_t> &b) { s.insert(s.end(), b.begin(), b.end()); }

// A well-formed record of a type with `len` data bytes from the generator.
std::vector<uint8_t> record(uint32_t &x, int type, size_t len) {
  std::vector<uint8_t> r(12 + len);
  const uint32_t total = static_cast<uint32_t>(r.size());
  memcpy(&r[0], &total, 4);
  memcpy(&r[8], &type, 4);
  for (size_t i = 12; i < r.size(); i++) r[i] = static_cast<uint8_t>(fuzz::next(x));
  r.resize((r.size() + 3) & ~size_t{3});
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  // ip_cmsg_fuzz [random inputs]
  constexpr int kTypes[] = {6, 7, 24, 29, 106, 107, 109, 111, 112, 116, 119, 5};
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    for (uint32_t n = 1 + fuzz::next(x) % 6; n > 0; n--) {
      const uint8_t ctl = static_cast<uint8_t>(fuzz::next(x));
      std::vector<uint8_t> body;
      if ((ctl & 7) <= 1 && fuzz::next(x) % 2 == 0) {
        // Mostly well-framed records, so that the walk reaches each kind.
        for (uint32_t k = 1 + fuzz::next(x) % 3; k > 0 && body.size() < 200; k--)
          put(body, record(x, kTypes[fuzz::next(x) % 12], fuzz::next(x) % 60));
        if (fuzz::next(x) % 4 == 0 && !body.empty()) body[fuzz::next(x) % body.size()] ^= 1u << (fuzz::next(x) % 8);
      } else {
        body.resize(fuzz::next(x) % 64);
        for (uint8_t &b : body) b = static_cast<uint8_t>(fuzz::next(x));
        if ((ctl & 7) == 3 && fuzz::next(x) % 2 == 0 && body.size() >= 8) {
          // Groups and units that exist, now and then.
          const uint8_t group[4] = {239, 0, 0, static_cast<uint8_t>(fuzz::next(x) % 4)};
          memcpy(&body[0], group, 4);
          const uint32_t u = kUnit;
          memcpy(&body[4], fuzz::next(x) % 2 ? &u : reinterpret_cast<const uint32_t *>(kOwn), 4);
          body.resize(8);
        }
      }
      if (body.size() > 255) body.resize(255);
      s.push_back(ctl);
      s.push_back(static_cast<uint8_t>(body.size()));
      put(s, body);
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("ip_cmsg_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
