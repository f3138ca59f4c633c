// Fuzz target for the packet options of IPv6 sockets: send control data
// through ip6_setpktopts (over a sticky block now and then), options
// buffers through ip6_pcbopts, and set and get requests of any IPv6-level
// option through ip6_ctloutput, on a PCB of a test socket over the
// default IPv6 table.
//
// Input: records of a control byte (bits 0-1 the operation, bits 2-7 pick
// the option of a set request and the privilege), a length byte and that
// many bytes (fewer at the end of the input).
//
// Afterwards, once the PCB is detached, no buffer or kernel memory is held.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "kmem_hooks.h"
#include "mbuf/mbuf_zones.h"
#include "net/route.h"
#include "netinet/in_pcb.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "sys/domain.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"
#include "vm/uma_int.h"

namespace {

fuzz::input_log input_log("ip6_cmsg_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

std::vector<kmem::holding> memory() {
  std::vector<kmem::holding> h = kmem::holdings();
  std::erase_if(h, [](const kmem::holding &x) {
    return x.type == M_ITABLE16 || x.type == M_ITABLE32 || x.type == M_INDEXBUCKET;
  });
  return h;
}

int64_t buffers() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust); }

domain inet6_dom;
protosw udp6_sw;
socket so;
ucred cred;

// The IPv6-level options a set request may name.
constexpr int kOptions[64] = {
    4,  14, 19, 20, 22, 23, 24, 25, 27, 35, 36, 37, 38, 39, 40, 41, 42, 43, 46, 47, 48, 49,
    50, 51, 57, 59, 61, 62, 63, 64, 67, 68, 69, 70, 71, 72, 73, 21, 26, 99, 25, 46, 48, 49,
    50, 51, 35, 25, 46, 51, 4,  42, 61, 62, 63, 64, 67, 69, 70, 25, 46, 49, 50, 51,
};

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

void set_up() {
  mbuf_zones_start();
  inet_start();
  if (rt_table_get(28, 0) == nullptr) net_add_domain(&inet6domain);
  if (maxsockets < 64) maxsockets = 64;
  if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  if (udbinfo.zone == nullptr) in_pcbinfo_init(&udbinfo, "udp", "udpcb", &udb, 16, 16);
  inet6_dom.dom_family = AF_INET6;
  udp6_sw.pr_protocol = 17;
  udp6_sw.pr_domain = &inet6_dom;
  so.so_type = SOCK_DGRAM;
  so.so_cred = &cred;
  so.so_lrid = SO_LRID_NONE;
  so.so_proto = &udp6_sw;
  so.so_count = 1;
  mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
}

void one(struct inpcb *inp, uint8_t ctl, const std::vector<uint8_t> &b) {
  const int priv = (ctl >> 2) & 1;
  switch (ctl & 3) {
    case 0:
    case 1: {
      struct mbuf *c = control_of(b);
      struct ip6_pktopts opts;
      ip6_sendopts out{};
      out.want_src = (ctl >> 3) & 1;
      out.trust_src = (ctl >> 4) & 1;
      const struct ip6_pktopts *sticky = (ctl & 3) == 1 ? in6p(inp)->outputopts.p : nullptr;
      (void)ip6_setpktopts(c, &opts, sticky, priv, 17, (ctl >> 5) & 1 ? nullptr : &out, inp);
      ip6_clearpktopts(&opts, -1);
      m_freem(c);
      break;
    }
    case 2: {
      struct ip6_pktopts *sticky = in6p(inp)->outputopts.p;
      struct mbuf *m = b.empty() ? nullptr : control_of(b);
      sockopt s{SOPT_SET, 41, 25, nullptr, 0, nullptr};
      (void)ip6_pcbopts(&sticky, m, &so, &s);
      in6p(inp)->outputopts.p = sticky;
      m_freem(m);
      break;
    }
    case 3: {
      std::vector<uint8_t> v(b);
      const int name = kOptions[ctl >> 2];
      sockopt s{SOPT_SET, 41, name, v.empty() ? nullptr : v.data(), static_cast<u_int>(v.size()), nullptr};
      (void)(name == 26 ? ip6_raw_ctloutput(&so, &s) : ip6_ctloutput(&so, &s));
      std::vector<uint8_t> out(256);
      sockopt g{SOPT_GET, 41, name, out.data(), static_cast<u_int>(out.size()), nullptr};
      (void)(name == 26 ? ip6_raw_ctloutput(&so, &g) : ip6_ctloutput(&so, &g));
      break;
    }
  }
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  const int64_t before = buffers();
  const std::vector<kmem::holding> held = memory();
  if (in_pcballoc(&so, &udbinfo, "udp6inp") != 0) die("no PCB");
  auto *inp = static_cast<struct inpcb *>(so.so_pcb);
  inp->version |= PCBV_IPV6 | PCBV_IPV4;
  in6p(inp)->hlim = -1;
  in6p(inp)->cksum = -1;
  const uint16_t hopopts = ip6_recv_hopopts[17];
  for (size_t at = 0; at + 2 <= size;) {
    const uint8_t ctl = data[at];
    size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    one(inp, ctl, std::vector<uint8_t>(data + at, data + at + len));
    at += len;
  }
  // What detach of a UDP socket does for the hop-by-hop count.
  if (inp->flags & PCBF_RECV_HOPOPTS) ip6_recv_hopopts[17]--;
  if (ip6_recv_hopopts[17] != hopopts) die("hop-by-hop count off");
  in6_pcbdetach(inp);
  so.so_pcb = nullptr;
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

// A well-framed message of a type and level 41 whose data come from the
// generator, with an extension-header length byte that fits now and then.
std::vector<uint8_t> message(uint32_t &x, int type, size_t len) {
  std::vector<uint8_t> r(12 + len);
  const uint32_t total = static_cast<uint32_t>(r.size());
  const int level = 41;
  memcpy(&r[0], &total, 4);
  memcpy(&r[4], &level, 4);
  memcpy(&r[8], &type, 4);
  for (size_t i = 12; i < r.size(); i++) r[i] = static_cast<uint8_t>(fuzz::next(x));
  if (len >= 8 && len % 8 == 0 && fuzz::next(x) % 2) {
    r[13] = static_cast<uint8_t>(len / 8 - 1);
    r[14] = 0;
    r[15] = static_cast<uint8_t>(r[13] / 2);
  }
  if (len == 28 && fuzz::next(x) % 2) {
    r[12] = 28;
    r[13] = 28;
  }
  r.resize((r.size() + 3) & ~size_t{3});
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  // ip6_cmsg_fuzz [random inputs]
  constexpr int kTypes[] = {19, 20, 21, 22, 23, 24, 35, 42, 46, 47, 48, 49, 50, 51, 61, 62, 63, 64, 65, 66, 67};
  constexpr size_t kLens[] = {0, 4, 8, 16, 20, 24, 28, 32};
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    for (uint32_t n = 1 + fuzz::next(x) % 6; n > 0; n--) {
      const uint8_t ctl = static_cast<uint8_t>(fuzz::next(x));
      std::vector<uint8_t> body;
      if ((ctl & 3) <= 2 && fuzz::next(x) % 3 != 0) {
        for (uint32_t k = 1 + fuzz::next(x) % 3; k > 0 && body.size() < 200; k--)
          put(body, message(x, kTypes[fuzz::next(x) % 21], kLens[fuzz::next(x) % 8]));
        if (fuzz::next(x) % 4 == 0 && !body.empty()) body[fuzz::next(x) % body.size()] ^= 1u << (fuzz::next(x) % 8);
      } else {
        body.resize(fuzz::next(x) % 2 ? 4 : fuzz::next(x) % 64);
        for (uint8_t &b : body) b = static_cast<uint8_t>(fuzz::next(x) % 3 ? fuzz::next(x) : 0);
      }
      if (body.size() > 255) body.resize(255);
      s.push_back(ctl);
      s.push_back(static_cast<uint8_t>(body.size()));
      put(s, body);
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("ip6_cmsg_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
