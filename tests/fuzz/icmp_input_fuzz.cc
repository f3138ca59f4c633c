// Fuzz target for ICMP input: a message from the input behind an IPv4
// header, as IPv4 input hands it on (the header contiguous in the first
// buffer), cut into buffers where the input says, under settings the input
// picks, arriving on a unit of the default table with an address of its
// own and routes back to every sender through a recording next hop. The
// same packet may then be the offending packet of an error.
//
// Input: byte 0 settings (bit 0 maskrepl, bit 1 forwarding, bit 2
// drop_redirect, bit 3 bmcastecho, bit 4 link broadcast, bit 5 a stated
// total length one byte long, bit 6 the checksum as given, bit 7 an error
// about the packet too, its type and code from the message's bytes 4-5),
// byte 1 the first buffer's length (0: all in one), byte 2 the header's
// option words (bits 0-1), the source (bits 2-4) and the destination (bits
// 5-6); then the ICMP message.
//
// Every reply that leaves carries a valid ICMP checksum and the host's
// own source; afterwards no buffer is left.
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
#include "libkern/itable.h"
#include "machine/in_cksum.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_proto.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "vm/uma_int.h"

extern "C" int ipforwarding;

// Redirects are applied by the route layer; here they are only counted, so
// that the table stays the same from one input to the next.
uint32_t redirects;
extern "C" void __wrap_rt_redirect(struct rtb *, uint16_t, const uint8_t *, const uint8_t *, uint32_t,
                                   const uint8_t *) {
  redirects++;
}

namespace {

fuzz::input_log input_log("icmp_input_fuzz");
uint32_t replies, errors, notices;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return mbuf_buffers_in_use(); }

constexpr uint32_t kRcv = 41;
const uint8_t kOwn[4] = {192, 0, 2, 7};
const uint8_t kSources[8][4] = {{198, 51, 100, 9}, {0, 0, 0, 0},   {255, 255, 255, 255}, {192, 0, 2, 7},
                                {224, 0, 0, 5},    {203, 0, 113, 1}, {10, 1, 2, 3},       {198, 51, 100, 10}};
const uint8_t kDests[4][4] = {{192, 0, 2, 7}, {255, 255, 255, 255}, {224, 0, 0, 1}, {203, 0, 113, 9}};

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
uint16_t cksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return static_cast<uint16_t>(~fold(sum) & 0xffff);
}

// What leaves: replies to requests and errors about the packet.
int record_output(rnh_t *, struct mbuf *m, int) {
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  if (b.size() < 28) die("a message shorter than its headers");
  size_t hlen = (b[0] & 0xfu) * 4u;
  if (hlen < 20 || hlen + 8 > b.size()) die("a header longer than the message");
  if (cksum(b.data() + hlen, b.size() - hlen) != 0) die("a message with a bad checksum");
  uint8_t type = b[hlen];
  if (type == ICMP_ECHOREPLY || type == ICMP_TSTAMPREPLY || type == ICMP_MASKREPLY) {
    const uint8_t primary[4] = {192, 0, 2, 1};
    if (memcmp(&b[12], kOwn, 4) != 0 && memcmp(&b[12], primary, 4) != 0) die("a reply from a foreign source");
    replies++;
  } else {
    errors++;
  }
  return 0;
}

// A transport's control input: the quoted header and 8 bytes are there.
uint8_t ctl_sink;
void read_ctlinput(int, struct sockaddr *sa, void *arg) {
  auto *p = static_cast<struct icmp_ctlparam *>(arg);
  auto *q = reinterpret_cast<const uint8_t *>(p->icp_ip);
  size_t qlen = (q[0] & 0xfu) * 4u + 8;
  if (qlen < 28 || reinterpret_cast<const uint8_t *>(sa)[1] != AF_INET_CODE) die("a malformed notice");
  for (size_t i = 0; i < qlen; i++) ctl_sink ^= q[i];
  notices++;
}

iff_t family;
rnh_t *own, *rec;
uint8_t rec_ifa[sizeof(ifa_t)];

void setup() {
  mbuf_zones_start();
  inet_start();
  struct rtb *t = rt_table_get(AF_INET_CODE, 0);
  if (iftable[IF_AF_INET] == nullptr) iftable[IF_AF_INET] = itable32_create(0, 64);
  family.iff_af = AF_INET_CODE;
  family.iff_rtb_id = 0;
  uint32_t unit = kRcv;
  if (itable32_insert(iftable[IF_AF_INET], &family, &unit) != 0) die("no receiving unit");
  if (in_nhlocal(kOwn, &family, &own) != 0) die("no address of our own");
  auto *sin = reinterpret_cast<struct sockaddr_in *>(t->rtb_addr);
  const uint8_t primary[4] = {192, 0, 2, 1};
  memcpy(&sin->sin_addr, primary, 4);
  rec = rnh_alloc2(sizeof(struct rnh), 0, 0);
  rec->rnh_type = RNH_UNICAST;
  rec->rnh_output = record_output;
  auto *ifa = reinterpret_cast<ifa_t *>(rec_ifa);
  ifa->ifa_plen = 24;
  rec->rnh_ifa = ifa;
  own->rnh_output = record_output;  // errors about our own packets
  const uint8_t low[4] = {0, 0, 0, 0}, high[4] = {128, 0, 0, 0};
  if (rt_add(t, 1, low, 0, 7, kRcv, 0, rec, nullptr) == nullptr ||
      rt_add(t, 1, high, 0, 7, kRcv, 0, rec, nullptr) == nullptr)
    die("no routes back");
  for (int proto : {17, 6}) inetsw[ip_protox[proto]].pr_ctlinput = read_ctlinput;
  // The packet zone fills its cache with clusters on first use; after that
  // the counts of the three zones are steady.
  struct mbuf *warm = m_getclust(M_NOWAIT, MT_HEADER, M_PKTHDR);
  if (warm == nullptr) die("no packet buffer");
  m_freem(warm);
}

struct mbuf *chain(const std::vector<uint8_t> &p, size_t first) {
  struct mbuf *top = m_gethead(M_NOWAIT, MT_DATA);
  if (top == nullptr) die("no buffer for the input");
  if (first == 0 || first > p.size()) first = p.size();
  if (first > static_cast<size_t>(M_DATAEND(top) - top->m_data)) m_addclust(top, M_NOWAIT);
  size_t room = (top->m_flags & M_EXT) ? MCLSIZE : static_cast<size_t>(M_DATAEND(top) - top->m_data);
  if (first > room) first = room;
  memcpy(top->m_data, p.data(), first);
  top->m_len = static_cast<int>(first);
  top->m_pkthdr.len = top->m_len;
  top->m_pkthdr.rcvif = kRcv;
  if (first < p.size() && m_append(top, static_cast<int>(p.size() - first), p.data() + first) == 0)
    die("no buffer for the input");
  return top;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 3) return;
  uint8_t set = data[0], cut = data[1], hdr = data[2];
  std::vector<uint8_t> msg(data + 3, data + size);
  if (msg.size() > 4000) msg.resize(4000);
  if (!(set & 0x40) && msg.size() >= 4) {
    msg[2] = msg[3] = 0;
    uint16_t s = cksum(msg.data(), msg.size());
    msg[2] = static_cast<uint8_t>(s >> 8);
    msg[3] = static_cast<uint8_t>(s);
  }
  size_t hlen = 20 + 4 * (hdr & 3u);
  std::vector<uint8_t> p(hlen, 1);  // options: no-operations
  p[0] = static_cast<uint8_t>(0x40 | hlen / 4);
  p[1] = 0;
  size_t total = hlen + msg.size() + ((set & 0x20) ? 1 : 0);
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 1;
  p[10] = p[11] = 0;
  memcpy(&p[12], kSources[(hdr >> 2) & 7u], 4);
  memcpy(&p[16], kDests[(hdr >> 5) & 3u], 4);
  uint16_t s = cksum(p.data(), hlen);
  p[10] = static_cast<uint8_t>(s >> 8);
  p[11] = static_cast<uint8_t>(s);
  p.insert(p.end(), msg.begin(), msg.end());

  int64_t before = held();
  icmpmaskrepl = set & 1;
  ipforwarding = (set >> 1) & 1;
  drop_redirect = (set >> 2) & 1;
  icmpbmcastecho = (set >> 3) & 1;
  icmp_tokens = 1000;
  size_t first = cut < hlen ? hlen : cut;
  struct mbuf *m = chain(p, first);
  if (set & 0x10) m->m_flags |= 0x100;
  if (set & 0x80) {
    struct mbuf *copy = m_dup(m, M_NOWAIT);
    if (copy == nullptr) die("no buffer for the copy");
    copy = m_pullup(copy, static_cast<int>(hlen < p.size() ? hlen + 1 : hlen));
    if (copy != nullptr) {
      static constexpr int kErrors[] = {ICMP_UNREACH, ICMP_SOURCEQUENCH, ICMP_REDIRECT, ICMP_TIMXCEED, ICMP_PARAMPROB};
      int type = msg.size() > 4 ? kErrors[msg[4] % 5] : ICMP_UNREACH, code = msg.size() > 5 ? msg[5] % 16 : 0;
      uint8_t ext[16] = {0x20};
      int extlen = msg.size() > 6 && (msg[6] & 1) ? 16 : 0;
      (void)icmp_error(copy, type, code, 1400, msg.size() > 7 ? msg[7] & 1 : 0, extlen ? ext : nullptr, extlen);
    }
  }
  icmp_input(m, static_cast<int>(hlen));
  if (held() != before) die("buffers left over");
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
  // icmp_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 6000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s = {static_cast<uint8_t>(fuzz::next(x) & ~0x40u), static_cast<uint8_t>(fuzz::next(x)),
                              static_cast<uint8_t>(fuzz::next(x))};
    if (fuzz::next(x) % 16 == 0) s[0] |= 0x40;
    if (fuzz::next(x) % 2) s[1] = 0;
    uint8_t type = static_cast<uint8_t>(fuzz::next(x) % 4 ? fuzz::next(x) % 19 : fuzz::next(x));
    uint8_t code = static_cast<uint8_t>(fuzz::next(x) % 4 ? fuzz::next(x) % 17 : fuzz::next(x));
    std::vector<uint8_t> msg = {type, code, 0, 0};
    for (int k = 0; k < 4; k++) msg.push_back(static_cast<uint8_t>(fuzz::next(x)));
    if (fuzz::next(x) % 2) {
      // A quoted header of a random length and protocol, with 8 bytes or
      // thereabouts after it.
      unsigned qwords = 5 + fuzz::next(x) % 11;
      if (fuzz::next(x) % 8 == 0) qwords = fuzz::next(x) % 16;
      std::vector<uint8_t> q(qwords * 4, 1);
      if (q.size() >= 20) {
        q[0] = static_cast<uint8_t>(0x40 | qwords);
        q[9] = fuzz::next(x) % 2 ? 17 : 6;
        memcpy(&q[16], kSources[fuzz::next(x) % 8], 4);
      }
      msg.insert(msg.end(), q.begin(), q.end());
      int tail = static_cast<int>(fuzz::next(x) % 12) - 2;
      for (int k = 0; k < 8 + tail; k++) msg.push_back(static_cast<uint8_t>(fuzz::next(x)));
    } else {
      for (uint32_t k = 0, n = fuzz::next(x) % 64; k < n; k++) msg.push_back(static_cast<uint8_t>(fuzz::next(x)));
    }
    if (fuzz::next(x) % 8 == 0) msg.resize(fuzz::next(x) % (msg.size() + 1));
    s.insert(s.end(), msg.begin(), msg.end());
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("icmp_input_fuzz: %u random inputs, %u replies, %u errors, %u notices, %u redirects\n", rounds, replies,
         errors, notices, redirects);
  return 0;
}
#endif
