// Fuzz target for the resets TCP sends when a filter rejects a segment:
// packets of any bytes handed to tcp_sendreset as the IPv4 filter hands
// them, with the header length of the filter (20, or the header's own),
// or as the IPv6 filter does (40, or 48 behind an extension header), and
// the answers leaving through a sink.
//
// Input: records of a control byte (bit 0 the header's own length, or for
// IPv6 an extension header; bit 1 seal the TCP checksum, or for IPv6 state
// the payload length the packet has; bit 2 seal the header checksum; bit 3
// a link broadcast; bit 4 IPv6; bit 7 split the packet), a length byte and
// that many packet bytes (fewer at the end of the input).
//
// Afterwards no buffer is held.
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
#include "mbuf/mbuf_zones.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/tcp_var.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("tcp_sendreset_fuzz");
uint32_t answered;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust); }

constexpr uint8_t kOwn[4] = {198, 51, 100, 1};
constexpr uint8_t kOwn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

int sink_output(rnh_t *, struct mbuf *m, int) {
  answered++;
  m_freem(m);
  return 0;
}

void set_up() {
  mbuf_zones_start();
  inet_start();
  struct rtb *t = rt_table_get(2, 0);
  rnh_t *out = rnh_alloc2(sizeof(struct rnh), 0, 1);
  if (out == nullptr) die("no next hop");
  out->rnh_output = sink_output;
  out->rnh_type = RNH_UNICAST;
  const uint8_t lower[4] = {0, 0, 0, 0}, upper[4] = {128, 0, 0, 0};
  if (rt_add(t, 1, lower, 0, RTT_USER, 0, 0, out, nullptr) == nullptr) die("no route");
  if (rt_add(t, 1, upper, 0, RTT_USER, 0, 0, out, nullptr) == nullptr) die("no route");
}

void seal_tcp(std::vector<uint8_t> &p) {
  size_t hlen = (p[0] & 0xfu) * 4u;
  if (hlen < 20 || hlen + 20 > p.size()) return;
  size_t tlen = p.size() - hlen;
  uint32_t sum = static_cast<uint32_t>(6 + tlen);
  for (int i = 12; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  p[hlen + 16] = p[hlen + 17] = 0;
  for (size_t i = 0; i < tlen; i += 2) sum += static_cast<uint32_t>(p[hlen + i] << 8 | (i + 1 < tlen ? p[hlen + i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[hlen + 16] = static_cast<uint8_t>(~sum >> 8);
  p[hlen + 17] = static_cast<uint8_t>(~sum);
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  int64_t before = held();
  for (size_t at = 0; at + 2 <= size;) {
    uint8_t ctl = data[at];
    size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> p(data + at, data + at + len);
    at += len;
    if (ctl & 0x10) {
      // IPv6: to our address, TCP or an extension header naming it.
      size_t hlen = (ctl & 1) ? 48 : 40;
      if (p.size() < hlen) continue;
      p[0] = static_cast<uint8_t>(0x60 | (p[0] & 0xf));
      p[6] = hlen == 48 ? 60 : 6;
      if (hlen == 48) p[40] = 6;
      if (ctl & 2) {  // the payload length the packet has
        p[4] = static_cast<uint8_t>((p.size() - 40) >> 8);
        p[5] = static_cast<uint8_t>(p.size() - 40);
      }
      memcpy(&p[24], kOwn6, 16);
      struct mbuf *m = fuzz::received_chain(p, ctl & 0x80, 0);
      if (m == nullptr) die("no buffer");
      if (ctl & 8) m->m_flags |= 0x100;
      tcp_sendreset(m, static_cast<int>(hlen));
      continue;
    }
    // The filter sees only packets that passed IPv4 input's checks.
    if (p.size() < 20) continue;
    memcpy(&p[16], kOwn, 4);
    p[9] = 6;
    size_t hlen = (ctl & 1) ? (p[0] & 0xfu) * 4u : 20;
    if (hlen < 20 || hlen > p.size()) hlen = 20;
    p[0] = static_cast<uint8_t>(0x40 | hlen / 4);
    if (ctl & 2) seal_tcp(p);
    if (ctl & 4) fuzz::seal_ip_header(p);
    struct mbuf *m = fuzz::received_chain(p, ctl & 0x80, 0);
    if (m == nullptr) die("no buffer");
    if (ctl & 8) m->m_flags |= 0x100;
    tcp_sendreset(m, static_cast<int>(hlen));
  }
  if (held() != before) die("buffers left over");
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
int main(int argc, char **argv) {
  // tcp_sendreset_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 10000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    for (uint32_t n = 1 + fuzz::next(x) % 4; n > 0; n--) {
      uint8_t ctl = static_cast<uint8_t>(fuzz::next(x));
      if (fuzz::next(x) % 4 != 0) ctl |= 0x02;
      size_t len = fuzz::next(x) % 4 == 0 ? fuzz::next(x) % 256 : 40 + fuzz::next(x) % 40;
      std::vector<uint8_t> p(len);
      for (auto &b : p) b = static_cast<uint8_t>(fuzz::next(x));
      if (len >= 40 && fuzz::next(x) % 4 != 0) {
        // A plausible header: its length, a unicast source, a data offset of 5 to 10 words.
        p[0] = 0x45;
        size_t iplen = fuzz::next(x) % 5 == 0 ? fuzz::next(x) % 300 : len;
        p[2] = static_cast<uint8_t>(iplen >> 8);
        p[3] = static_cast<uint8_t>(iplen);
        p[12] = static_cast<uint8_t>(1 + fuzz::next(x) % 200);
        p[32] = static_cast<uint8_t>((5 + fuzz::next(x) % 6) << 4);
        p[33] &= static_cast<uint8_t>(fuzz::next(x) % 2 ? 0x3f : 0x3b);
      }
      s.push_back(ctl);
      s.push_back(static_cast<uint8_t>(len));
      s.insert(s.end(), p.begin(), p.end());
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("tcp_sendreset_fuzz: %u inputs: %u resets sent, %u bad sums, %u bad offsets, %u short\n", rounds, answered,
         tcpstat.bad_checksum, tcpstat.bad_offset, tcpstat.short_segments);
  return 0;
}
#endif
