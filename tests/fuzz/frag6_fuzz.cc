// Fuzz target for IPv6 reassembly: a train of fragments built from the
// input, fed to the fragment header's input routine with slow-timer ticks
// and drains between them.
//
// Input: byte 0 the limits (low nibble: datagrams held, 15 for none; high
// nibble: fragments held, times 4, 15 for none), then records of a flags
// byte (bit 0 more fragments, bits 1-2 the congestion field, bit 3 an
// 8-byte destination-options header in front, bit 4 a slow-timer tick
// first, bit 5 a drain first, bit 6 a payload length of 0 (as a jumbo payload would have), bit 7 the
// fragment data split from its headers into a second buffer), the 13-bit
// offset in 8-byte units (two bytes), the identification byte, the data
// length and that many data bytes. As the receive path leaves it, a
// payload length never runs past the packet. Whatever they hold, every fragment is
// consumed once or comes back as a datagram whose lengths agree, and once
// everything is drained no buffer and no reassembly record is left.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "netinet6/ip6_var.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

MALLOC_DECLARE(M_FTABLE);

namespace {

fuzz::input_log input_log("frag6_fuzz");
uint32_t total_runs, total_fragments, total_datagrams;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

void start() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
  frag6_init();
}

struct mbuf *piece(const uint8_t *p, size_t len, bool head) {
  struct mbuf *m = head ? m_gethead(M_WAITOK, MT_DATA) : m_getone(M_WAITOK, MT_DATA);
  if (len > (head ? MHDRLEN : MLEN)) m_addclust(m, M_WAITOK);
  memcpy(m->m_data, p, len);
  m->m_len = int32_t(len);
  return m;
}

// One fragment of the train; false when the record runs past the input.
bool fragment(const uint8_t *&p, const uint8_t *end) {
  if (end - p < 5) return false;
  uint8_t flags = p[0];
  uint16_t offlg = static_cast<uint16_t>(((p[1] << 8 | p[2]) << 3) | (flags & 1));
  uint8_t ident = p[3], len = p[4];
  p += 5;
  if (end - p < len) return false;
  if (flags & 0x10) frag6_slowtimo();
  if (flags & 0x20) frag6_drain();
  int ext = flags & 8 ? 8 : 0;
  std::vector<uint8_t> b(40 + ext + 8, 0);
  b[0] = 0x60;
  b[1] = static_cast<uint8_t>((flags >> 1 & 3) << 4);
  int plen = flags & 0x40 ? 0 : ext + 8 + len;
  b[4] = static_cast<uint8_t>(plen >> 8);
  b[5] = static_cast<uint8_t>(plen);
  b[6] = ext ? 60 : 44;
  b[7] = 64;
  b[8] = 0x20, b[9] = 0x01, b[23] = 1;
  b[24] = 0x20, b[25] = 0x01, b[39] = 2;
  if (ext) b[40] = 44;
  uint8_t *fh = &b[40 + ext];
  fh[0] = 17;
  fh[2] = static_cast<uint8_t>(offlg >> 8);
  fh[3] = static_cast<uint8_t>(offlg);
  fh[7] = ident;
  size_t hdr = b.size();
  b.insert(b.end(), p, p + len);
  p += len;
  bool split = (flags & 0x80) && len > 0;
  struct mbuf *m = piece(b.data(), split ? hdr : b.size(), true);
  if (split) m->m_next = piece(b.data() + hdr, b.size() - hdr, false);
  m->m_pkthdr.len = int32_t(b.size());
  int off = 40 + ext;
  total_fragments++;
  int r = frag6_input(&m, &off, 44);
  if (r < 256) {
    total_datagrams++;
    if (r != 17) die("a datagram with another next header");
    uint8_t h[40];
    m_copydata(m, 0, 40, h);
    uint32_t length = 0;
    for (struct mbuf *n = m; n != nullptr; n = n->m_next) length += uint32_t(n->m_len);
    if (length != uint32_t(m->m_pkthdr.len) || uint32_t(h[4] << 8 | h[5]) + 40 != length)
      die("a datagram whose lengths disagree");
    if (off != 40 && off != 48) die("a datagram whose header offset is not its first fragment's");
    m_freem(m);
  } else if (r != IP6_PROTO_FAILED && r != IP6_PROTO_HELD) {
    die("an answer outside the contract");
  }
  return true;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  start();
  if (size < 1) return;
  total_runs++;
  ip6_maxfragpackets = (data[0] & 0xf) == 15 ? -1 : data[0] & 0xf;
  ip6_maxfrags = (data[0] >> 4) == 15 ? -1 : (data[0] >> 4) * 4;
  int64_t before = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack);
  const uint8_t *p = data + 1, *end = data + size;
  while (fragment(p, end)) {
  }
  frag6_drain();
  if (uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack) != before) die("a fragment kept or freed twice");
  if (kmem::blocks(M_FTABLE) != 0) die("a reassembly record left after the drain");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // frag6_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  // A record: flags, offset in 8-byte units, identification, data.
  auto train = [](uint8_t limits, std::vector<std::vector<uint8_t>> frags) {
    fuzz::Input s = {limits};
    for (const auto &f : frags) s.insert(s.end(), f.begin(), f.end());
    return s;
  };
  auto frag = [](uint8_t flags, uint16_t units, uint8_t ident, uint8_t len) {
    std::vector<uint8_t> f = {flags, static_cast<uint8_t>(units >> 8), static_cast<uint8_t>(units), ident, len};
    for (uint8_t i = 0; i < len; i++) f.push_back(static_cast<uint8_t>(i * 13));
    return f;
  };
  const std::vector<fuzz::Input> seeds = {
      train(0xff, {frag(1, 0, 1, 16), frag(1, 2, 1, 16), frag(0, 4, 1, 8)}),        // in order
      train(0xff, {frag(0, 4, 1, 8), frag(0x81, 2, 1, 16), frag(9, 0, 1, 16)}),     // reverse, split, options
      train(0x32, {frag(1, 0, 1, 16), frag(1, 1, 1, 16), frag(0, 2, 2, 8)}),        // overlap, small limits
      train(0xff, {frag(3, 0, 1, 16), frag(6, 2, 1, 8), frag(0x11, 0, 3, 8)}),     // congestion marks, a tick
      train(0xff, {frag(0, 8190, 1, 24), frag(0x41, 0, 1, 12), frag(0x21, 0, 1, 8)}),  // overrun, no length
  };
  for (uint32_t i = 0; i < rounds; i++) {
    fuzz::Input s = fuzz::mutate(seeds[i % seeds.size()], x, 0, 64);
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("frag6_fuzz: %u inputs, %u fragments, %u datagrams\n", total_runs, total_fragments, total_datagrams);
  return 0;
}
#endif
