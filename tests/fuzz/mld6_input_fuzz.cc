// Fuzz target for MLD input: a message behind an IPv6 header, as ICMPv6
// input hands it on, cut into buffers where the input says, arriving on a
// unit of the default table that joins and leaves three groups as the
// input says; the clock and the callout wheel move by the input's ticks,
// so that the timer sends what queries scheduled. The unit's link-local
// address and the local delivery of the looped copies are the harness's.
//
// Input: byte 0 settings (bit 0 the unit receives all multicast, bit 1 a
// global source, bit 2 the stated payload length one byte short, bit 3 a
// loopback family, bit 4 received on unit 0, bits 5-7 tenths of a second
// to let pass afterwards), byte 1 the first buffer's length (0: all in
// one), byte 2 a membership step (bits 0-1: 1 join, 2 leave, 3 the
// all-multicast change; bits 2-3 which group); then the message.
//
// Every message that leaves is 72 bytes with hop limit 1, the hop-by-hop
// header with Router Alert, a report or Done type and a good checksum;
// afterwards no buffer is left.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../route/route_start.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "ip_fuzz_packet.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/route_table.h"
#include "netinet/in_mcast.h"
#include "netinet6/in6.h"
#include "netinet6/in6_mcast.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/time.h"
#include "virtual_clock.h"
#include "vm/uma_int.h"

namespace {

fuzz::input_log input_log("mld6_input_fuzz");
uint32_t sent, looped;
struct timeval clock_now = {1000, 0};

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return mbuf_buffers_in_use(); }

constexpr uint32_t kRcv = 61;
const uint8_t kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 61};
const uint8_t kGroups[4][16] = {{0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01},
                                {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb},
                                {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34},
                                {}};
const uint8_t kPeer[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
const uint8_t kGlobal[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The ICMPv6 checksum of a message at `off` of a packet, over a buffer of
// its own.
bool checksum_good(const std::vector<uint8_t> &b, int off, int len) {
  struct mbuf *m = m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
  if (m == nullptr) die("no buffer for the check");
  bool ok = in6_cksum(m, 58, static_cast<uint32_t>(off), static_cast<uint32_t>(len)) == 0;
  m_freem(m);
  return ok;
}

int record_moutput(iff_t *, struct mbuf *m, rnh_t *) {
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  if (b.size() != MLD_MSG_LEN || b[0] != 0x60 || b[6] != 0 || b[7] != 1) die("a message not of MLD's form");
  if (memcmp(&b[40], hbh6, MLD_HBH_LEN) != 0 || b[44] != 5 || b[45] != 2) die("a message without Router Alert");
  if (b[48] != MLD_LISTENER_REPORT && b[48] != MLD_LISTENER_DONE) die("a message of another type");
  if (memcmp(&b[8], kLinkLocal, 16) != 0) die("a message from another source");
  if (!checksum_good(b, 48, MLD_MINLEN)) die("a message with a bad checksum");
  sent++;
  return 0;
}
int accept_mfilter(iff_t *, int, uint16_t, const void *) { return 0; }

const struct iff_procs kProcs = [] {
  struct iff_procs p{};
  p.moutput = record_moutput;
  p.mfilter = accept_mfilter;
  return p;
}();

ifd_t dev;
ifl_t ifl;
iff_t family;
struct in_grentry *joined[4];

}  // namespace

extern "C" {
void __wrap_getmicrouptime(struct timeval *tv) { *tv = clock_now; }
const uint8_t *__wrap_in6_get_linklocal(iff_t *iff) { return iff == &family ? kLinkLocal : nullptr; }
int __wrap_ip6_local_input(struct mbuf *m, rnh_t *) {
  looped++;
  m_freem(m);
  return 0;
}
}

namespace {

void setup() {
  mbuf_zones_start();
  route_layer_start(true);
  if (hz == 0) hz = 100;
  mld6_init();
  ifl.ifl_index = kRcv;
  ifl.ifl_dev = &dev;
  family.iff_af = AF_INET6_CODE;
  family.iff_rtb_id = 0;
  family.iff_ifl = &ifl;
  family.iff_procs = &kProcs;
  ifl.ifl_iffs = &family;
  uint32_t unit = kRcv;
  if (itable32_insert(iftable[0], &ifl, &unit) != 0 || itable32_insert(iftable[IF_AF_INET6], &family, &unit) != 0)
    die("no receiving unit");
  for (int k = 0; k < 3; k++) {
    struct in6_addr g;
    memcpy(g.s6_addr, kGroups[k], 16);
    if (in6_addgroup(&g, kRcv, &joined[k]) != 0) die("no membership");
  }
}

void advance_tenths(uint32_t n) { vclock::advance_tenths(clock_now, n); }

void membership_step(uint8_t step) {
  int k = (step >> 2) & 3;
  if (k == 3) k = 0;
  switch (step & 3) {
    case 1:
      if (joined[k] == nullptr) {
        struct in6_addr g;
        memcpy(g.s6_addr, kGroups[k], 16);
        if (in6_addgroup(&g, kRcv, &joined[k]) != 0) die("no membership");
      }
      break;
    case 2:
      if (joined[k] != nullptr) {
        in6_remgroup(joined[k]);
        joined[k] = nullptr;
      }
      break;
    case 3: mld6_ifchange(&family); break;
    default: break;
  }
}

struct mbuf *chain(const std::vector<uint8_t> &p, size_t first, uint32_t rcvif) {
  struct mbuf *m = fuzz::cut_chain(p, first, rcvif);
  if (m == nullptr) die("no buffer for the input");
  return m;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 3) return;
  uint8_t set = data[0], cut = data[1], step = data[2];
  std::vector<uint8_t> msg(data + 3, data + size);
  if (msg.size() > 2000) msg.resize(2000);

  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  size_t plen = msg.size() - ((set & 0x04) && !msg.empty() ? 1 : 0);
  p[4] = static_cast<uint8_t>(plen >> 8);
  p[5] = static_cast<uint8_t>(plen);
  p[6] = 58;
  p[7] = 1;
  memcpy(&p[8], (set & 0x02) ? kGlobal : kPeer, 16);
  memcpy(&p[24], kAllNodes, 16);
  p.insert(p.end(), msg.begin(), msg.end());

  ifl.ifl_mcast_users[1] = (set & 0x01) ? 1 : 0;
  family.iff_flags = (set & 0x08) ? 0x08 : 0;
  int64_t before = held();
  membership_step(step);
  mld6_input(chain(p, cut, (set & 0x10) ? 0 : kRcv), 40);
  advance_tenths(set >> 5);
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
  // mld6_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 6000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    uint8_t set = static_cast<uint8_t>(fuzz::next(x) & 0xe0);
    if (fuzz::next(x) % 16 == 0) set |= 0x01;
    if (fuzz::next(x) % 16 == 0) set |= 0x02;
    if (fuzz::next(x) % 16 == 0) set |= 0x04;
    if (fuzz::next(x) % 32 == 0) set |= 0x08;
    if (fuzz::next(x) % 32 == 0) set |= 0x10;
    std::vector<uint8_t> s = {set, static_cast<uint8_t>(fuzz::next(x) % 2 ? 0 : fuzz::next(x) % 72),
                              static_cast<uint8_t>(fuzz::next(x) % 4 ? 0 : fuzz::next(x))};
    static constexpr uint8_t kTypes[] = {130, 131, 143, 206, 132};
    uint8_t type = fuzz::next(x) % 6 ? kTypes[fuzz::next(x) % 5] : static_cast<uint8_t>(fuzz::next(x));
    uint16_t delay = static_cast<uint16_t>(fuzz::next(x) % 3 ? fuzz::next(x) % 10001 : fuzz::next(x));
    std::vector<uint8_t> msg = {type, 0, 0, 0, static_cast<uint8_t>(delay >> 8), static_cast<uint8_t>(delay), 0, 0};
    const uint8_t *g = kGroups[fuzz::next(x) % 4];
    if (fuzz::next(x) % 8 == 0) g = kGlobal;
    msg.insert(msg.end(), g, g + 16);
    if (fuzz::next(x) % 8 == 0)
      for (uint32_t k = 0, n = fuzz::next(x) % 40; k < n; k++) msg.push_back(static_cast<uint8_t>(fuzz::next(x)));
    if (fuzz::next(x) % 8 == 0) msg.resize(fuzz::next(x) % (msg.size() + 1));
    s.insert(s.end(), msg.begin(), msg.end());
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("mld6_input_fuzz: %u random inputs, %u messages sent, %u looped back\n", rounds, sent, looped);
  return 0;
}
#endif
