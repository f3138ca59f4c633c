// Fuzz target for IGMP input: a message from the input behind an IPv4
// header, as IPv4 input hands it on (the header contiguous in the first
// buffer), cut into buffers where the input says, arriving on a unit of
// the default table that has joined three groups and whose multicast
// output records what IGMP sends.
//
// Input: byte 0 settings (bits 0-1 the header's option words, bit 2 the
// unit receives all multicast, bit 3 the checksum as given, bit 4 a stated
// total length one byte beyond the packet, bits 5-6 the destination),
// byte 1 the first buffer's length (0: all in one), byte 2 the source;
// then the message.
//
// Every message that leaves is 32 bytes with Router Alert, TTL 1 and good
// checksums; afterwards no buffer is left.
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
#include "ip_fuzz_packet.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/route_table.h"
#include "netinet/igmp.h"
#include "netinet/in.h"
#include "netinet/in_mcast.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_proto.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

namespace {

fuzz::input_log input_log("igmp_input_fuzz");
uint32_t sent;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return mbuf_buffers_in_use(); }

constexpr uint32_t kRcv = 41;
const uint8_t kOwn[4] = {192, 0, 2, 7};
const uint8_t kGroups[3][4] = {{239, 1, 1, 1}, {224, 0, 0, 251}, {232, 9, 8, 7}};
const uint8_t kSources[4][4] = {{198, 51, 100, 9}, {192, 0, 2, 7}, {0, 0, 0, 0}, {239, 1, 1, 1}};
const uint8_t kDests[4][4] = {{224, 0, 0, 1}, {239, 1, 1, 1}, {224, 0, 0, 2}, {192, 0, 2, 7}};

uint16_t cksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

int record_moutput(iff_t *, struct mbuf *m, rnh_t *) {
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  if (b.size() != 32 || b[0] != 0x46 || b[8] != 1 || b[9] != 2) die("a message not of IGMP's form");
  if (b[20] != 0x94 || b[21] != 4) die("a message without Router Alert");
  if (cksum(b.data(), 24) != 0 || cksum(b.data() + 24, 8) != 0) die("a message with a bad checksum");
  sent++;
  return 0;
}

const struct iff_procs kProcs = [] {
  struct iff_procs p{};
  p.moutput = record_moutput;
  return p;
}();

ifd_t dev;
ifl_t ifl;
iff_t family;
rnh_t *own;

void setup() {
  mbuf_zones_start();
  inet_start();
  igmp_init();
  ifl.ifl_index = kRcv;
  ifl.ifl_dev = &dev;
  family.iff_af = AF_INET_CODE;
  family.iff_rtb_id = 0;
  family.iff_ifl = &ifl;
  family.iff_procs = &kProcs;
  ifl.ifl_iffs = &family;
  uint32_t unit = kRcv;
  if (itable32_insert(iftable[0], &ifl, &unit) != 0 || itable32_insert(iftable[IF_AF_INET], &family, &unit) != 0)
    die("no receiving unit");
  if (in_nhlocal(kOwn, &family, &own) != 0) die("no address of our own");
  for (const uint8_t *g : kGroups) {
    struct in_addr a;
    memcpy(&a.s_addr, g, 4);
    struct in_grentry *e;
    if (in_addgroup(a, kRcv, &e) != 0) die("no membership");
  }
  struct mbuf *warm = m_getclust(M_NOWAIT, MT_HEADER, M_PKTHDR);
  if (warm == nullptr) die("no packet buffer");
  m_freem(warm);
}

struct mbuf *chain(const std::vector<uint8_t> &p, size_t first) {
  struct mbuf *m = fuzz::cut_chain(p, first, kRcv);
  if (m == nullptr) die("no buffer for the input");
  return m;
}

void set_all_multicast(bool on) {
  if ((ifl.ifl_mcast_users[0] != 0) == on) return;
  ifl.ifl_mcast_users[0] = on ? 1 : 0;
  igmp_ifchange(&family);
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 3) return;
  uint8_t set = data[0], cut = data[1], src = data[2];
  std::vector<uint8_t> msg(data + 3, data + size);
  if (msg.size() > 2000) msg.resize(2000);
  if (!(set & 0x08) && msg.size() >= 4) {
    msg[2] = msg[3] = 0;
    uint16_t s = cksum(msg.data(), msg.size());
    msg[2] = static_cast<uint8_t>(s >> 8);
    msg[3] = static_cast<uint8_t>(s);
  }
  size_t hlen = 20 + 4 * (set & 3u);
  std::vector<uint8_t> p(hlen, 1);
  p[0] = static_cast<uint8_t>(0x40 | hlen / 4);
  p[1] = 0;
  size_t total = hlen + msg.size() + ((set & 0x10) ? 1 : 0);
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 1;
  p[9] = 2;
  p[10] = p[11] = 0;
  memcpy(&p[12], kSources[src & 3u], 4);
  memcpy(&p[16], kDests[(set >> 5) & 3u], 4);
  p.insert(p.end(), msg.begin(), msg.end());

  set_all_multicast(set & 0x04);
  int64_t before = held();
  size_t first = cut < hlen ? hlen : cut;
  igmp_input(chain(p, first), static_cast<int>(hlen));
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
  // igmp_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 6000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s = {static_cast<uint8_t>(fuzz::next(x) & ~0x18u), static_cast<uint8_t>(fuzz::next(x)),
                              static_cast<uint8_t>(fuzz::next(x))};
    if (fuzz::next(x) % 16 == 0) s[0] |= 0x08;
    if (fuzz::next(x) % 32 == 0) s[0] |= 0x10;
    if (fuzz::next(x) % 2) s[1] = 0;
    static constexpr uint8_t kTypes[] = {0x11, 0x12, 0x16, 0x17, 0x14, 0x13};
    uint8_t type = fuzz::next(x) % 4 ? kTypes[fuzz::next(x) % 6] : static_cast<uint8_t>(fuzz::next(x));
    uint8_t code = static_cast<uint8_t>(fuzz::next(x) % 3 ? fuzz::next(x) % 101 : fuzz::next(x));
    std::vector<uint8_t> msg = {type, code, 0, 0};
    if (fuzz::next(x) % 3 == 0)
      msg.insert(msg.end(), {0, 0, 0, 0});
    else if (const uint8_t *g = kGroups[fuzz::next(x) % 3])
      msg.insert(msg.end(), g, g + 4);
    if (fuzz::next(x) % 8 == 0)
      for (uint32_t k = 0, n = fuzz::next(x) % 40; k < n; k++) msg.push_back(static_cast<uint8_t>(fuzz::next(x)));
    if (fuzz::next(x) % 8 == 0) msg.resize(fuzz::next(x) % (msg.size() + 1));
    s.insert(s.end(), msg.begin(), msg.end());
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("igmp_input_fuzz: %u random inputs, %u messages sent, %u received, %u queries, %u reports\n", rounds,
         sent, igmpstat.igmps_received, igmpstat.igmps_queries, igmpstat.igmps_reports);
  return 0;
}
#endif
