// Fuzz target for the messages the secure-ND daemon hands back: a
// parameter block and a packet, both from the input.
//
// Input: byte 0 the form (bit 0 the block's tag is set, bit 1 the unit
// index tag is set, bit 2 the block names the index of a next hop that
// exists), then the 56-byte block, then the packet bytes, cut into two
// buffers at the length byte 0 gives in its high nibble. Whatever they
// hold, the answer is 0 or 258, the packet is consumed exactly once (the
// mbufs in use return to their count) and a message reaches each of
// neighbour-discovery input, the raw ICMPv6 sockets and the next hop's
// output at most once.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "libkern/itable.h"
#include "net/nh_index.h"
#include "net/nh_rusage.h"
#include "net/rt_nexthop.h"
#include "netinet6/ip6_upper_record.h"
#include "netinet6/nd6_snd.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("nd6_daemon_output_fuzz");
uint32_t total_runs, total_sent, total_refused;
rnh_t *g_nh;
int g_nh_outputs;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int nh_output(rnh_t *, struct mbuf *m, int) {
  g_nh_outputs++;
  m_freem(m);
  return 0;
}

void start() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
  nhid_init(nhid_reserved_size(10), 192);
  nhid_set_maxidx(NHID_PUBLIC_MAX);
  rnhnoreftable = itable32_create(0, 0);
  rnh_rusage_init();
  g_nh = rnh_alloc2(sizeof(rnh_t), 0, 0);
  g_nh->rnh_type = RNH_UNICAST;
  g_nh->rnh_output = nh_output;
  rnh_attach(g_nh);
}

struct mbuf *piece(const uint8_t *p, size_t len, bool head) {
  struct mbuf *m = head ? m_gethead(M_WAITOK, MT_DATA) : m_getone(M_WAITOK, MT_DATA);
  if (len > MHDRLEN) m_addclust(m, M_WAITOK);
  memcpy(m->m_data, p, len);
  m->m_len = int32_t(len);
  return m;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  start();
  if (size < 1 + sizeof(nd6_snd_params) || size > 1 + sizeof(nd6_snd_params) + 2 * MCLSIZE) return;
  total_runs++;
  uint8_t form = data[0];
  nd6_snd_params p;
  memcpy(&p, data + 1, sizeof p);
  if (form & 4) p.nh_index = g_nh->rnh_index;
  const uint8_t *pkt = data + 1 + sizeof p;
  size_t plen = size - 1 - sizeof p;
  size_t cut = size_t(form >> 4) * 4;
  if (cut > plen) cut = plen;
  if (cut > MCLSIZE || plen - cut > MCLSIZE) return;

  int64_t before = uma_zone_in_use(zone_mbuf);
  struct mbuf *m = piece(pkt, cut, true);
  if (plen > cut) m->m_next = piece(pkt + cut, plen - cut, false);
  m->m_pkthdr.len = int32_t(plen);
  if ((form & 1) && nd6_snd_set_params(m, &p) != 0) die("no tag for the block");
  if ((form & 2) && nd6_snd_set_ifindex(m, 7) != 0) die("no tag for the unit");
  ip6_nd_input_last = {};
  g_nh_outputs = 0;
  int r = nd6_daemon_output(m, nullptr);
  if (r == 0)
    total_sent++;
  else if (r == ND6_SND_REFUSED)
    total_refused++;
  else
    die("an answer other than 0 or 258");
  if (uma_zone_in_use(zone_mbuf) != before) die("the packet was kept or freed twice");
  uint32_t inputs = 0;
  for (uint32_t n : ip6_nd_input_last.input) inputs += n;
  if (inputs > 1 || ip6_nd_input_last.rip6 > 1 || g_nh_outputs > 1) die("a message delivered twice");
  if (r == ND6_SND_REFUSED && (inputs != 0 || ip6_nd_input_last.rip6 != 0 || g_nh_outputs != 0))
    die("a refused message delivered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // nd6_daemon_output_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  auto seed = [](uint8_t form, uint32_t off, uint32_t flags, uint8_t hdrlen, uint8_t icmp6_type, size_t len) {
    fuzz::Input s(1 + sizeof(nd6_snd_params) + len, 0);
    s[0] = form;
    memcpy(&s[1], &off, 4);
    memcpy(&s[5], &flags, 4);
    s[9] = hdrlen;
    uint8_t *pkt = &s[1 + sizeof(nd6_snd_params)];
    pkt[0] = 0x60;
    pkt[6] = 58;
    if (len > 40) pkt[40] = icmp6_type;
    return s;
  };
  const std::vector<fuzz::Input> seeds = {
      seed(0x53, 40, 1, 0, 136, 64),   // an echoed advertisement, cut in two
      seed(0x03, 40, 1, 0, 135, 72),   // a solicitation
      seed(0x03, 40, 1, 0, 128, 48),   // not a neighbour-discovery message
      seed(0x07, 40, 6, 0, 135, 64),   // outgoing through the next hop
      seed(0x03, 40, 6, 0, 135, 64),   // through a next hop that does not exist
      seed(0x03, 40, 2, 14, 135, 64),  // outgoing with a header, no family
      seed(0x02, 40, 1, 0, 136, 64),   // no block
      seed(0x01, 62, 1, 17, 136, 64),  // a block that does not fit
  };
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input s = fuzz::mutate(seeds[i % seeds.size()], x, 1, 64);
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("nd6_daemon_output_fuzz: %u inputs, %u taken, %u refused\n", total_runs, total_sent, total_refused);
  return 0;
}
#endif
