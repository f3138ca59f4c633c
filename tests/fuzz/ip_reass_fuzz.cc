// Fuzz target for IPv4 reassembly: a stream of fragments, as IPv4 input
// passes them on (a header of at least 20 bytes and the length it states,
// contiguous in the first buffer), with offsets, lengths, flags, header
// lengths, stated total lengths and buffer layouts from the input, with the
// block and queue limits and the clock moved by it too.
//
// Input: byte 0 the block limit, byte 1 the queue limit, then records of 8
// bytes: key (identification low 2 bits, protocol bit 2), flags (bit 0 more
// fragments, bits 1-2 layout, bit 3 a stated total length off by the last
// byte, bit 4 a slow-timer tick, bit 5 ten seconds pass, bit 6 a drain),
// offset in 8-byte units (2 bytes), data length (2 bytes, below 1700),
// option words (low 2 bits), length error.
//
// Every datagram that comes out holds the bytes its key's fragments carry at
// each offset, with its stated length and no fragment field; afterwards no
// queue and no buffer is left.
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
#include "mbuf/mbuf_zones.h"
#include "netinet/ip_var.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

namespace {

fuzz::input_log input_log("ip_reass_fuzz");
uint32_t datagrams;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust) + uma_zone_in_use(ipq_zone); }

// The byte a datagram of key k carries at data offset o.
uint8_t pattern(unsigned k, uint32_t o) { return static_cast<uint8_t>(o * 13 + (o >> 8) + k * 71); }

struct mbuf *chain(const std::vector<uint8_t> &f, unsigned layout, size_t hlen) {
  // Clusters are attached one by one: the packet zone's cache would blur
  // the count of buffers held.
  struct mbuf *top = m_gethead(M_NOWAIT, MT_DATA);
  if (top == nullptr) die("no buffer for the input");
  if (layout == 2) m_addclust(top, M_NOWAIT);
  top->m_len = 0;
  if (layout == 1) top->m_data += 40;
  int first = layout == 3 ? static_cast<int>(hlen) : static_cast<int>(f.size());
  int room = (top->m_flags & M_EXT) ? MCLSIZE : static_cast<int>(M_DATAEND(top) - top->m_data);
  if (first > room) first = room;
  memcpy(top->m_data, f.data(), static_cast<size_t>(first));
  top->m_len = first;
  top->m_pkthdr.len = first;
  if (static_cast<size_t>(first) < f.size() &&
      m_append(top, static_cast<int>(f.size()) - first, f.data() + first) == 0)
    die("no buffer for the input");
  return top;
}

void check(struct mbuf *m, unsigned k) {
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  if (m_length(m, nullptr) != b.size()) die("packet length differs from the chain");
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  size_t hlen = (b[0] & 0xfu) * 4u;
  if (b.size() != static_cast<size_t>(b[2] << 8 | b[3])) die("stated length differs from the datagram");
  if (b[6] != 0 || b[7] != 0) die("fragment field left set");
  if ((b[5] & 3u) + (b[9] == 17 ? 4u : 0u) != k) die("datagram of another key");
  for (size_t i = 20; i < hlen; i++)
    if (b[i] != 1) die("option bytes changed");
  for (size_t i = hlen; i < b.size(); i++)
    if (b[i] != pattern(k, static_cast<uint32_t>(i - hlen))) die("wrong data byte");
  datagrams++;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 2) return;
  int64_t before = held();
  int saved_per = maxfragsperpacket, saved_max = maxnipq;
  maxfragsperpacket = data[0] % 40;
  maxnipq = static_cast<int>(data[1] % 12) - 1;
  maxnipq_update();
  time_t saved_time = time_uptime;
  for (size_t at = 2; at + 8 <= size; at += 8) {
    const uint8_t *r = data + at;
    unsigned k = r[0] & 7u, flags = r[1];
    uint32_t off8 = (static_cast<uint32_t>(r[2]) << 8 | r[3]) & 0x1fff;
    size_t dlen = (static_cast<size_t>(r[4]) << 8 | r[5]) % 1700;
    size_t hlen = 20 + 4 * (r[6] & 3u);
    std::vector<uint8_t> f(hlen + dlen);
    f[0] = static_cast<uint8_t>(0x40 | hlen / 4);
    f[4] = 0x12;
    f[5] = static_cast<uint8_t>(0x30 | (k & 3));
    f[8] = 64;
    f[9] = (k & 4) ? 17 : 6;
    const uint8_t addrs[8] = {192, 0, 2, 1, 198, 51, 100, 7};
    memcpy(f.data() + 12, addrs, 8);
    for (size_t i = 20; i < hlen; i++) f[i] = 1;
    for (size_t i = 0; i < dlen; i++) f[hlen + i] = pattern(k, off8 * 8 + static_cast<uint32_t>(i));
    size_t stated = f.size();
    if (flags & 8) stated -= r[7] % (stated - hlen + 1);  // trailing bytes the length does not cover
    f[2] = static_cast<uint8_t>(stated >> 8);
    f[3] = static_cast<uint8_t>(stated);
    uint16_t field = static_cast<uint16_t>(off8 | ((flags & 1) ? 0x2000 : 0));
    f[6] = static_cast<uint8_t>(field >> 8);
    f[7] = static_cast<uint8_t>(field);
    struct mbuf *whole = ip_reass(chain(f, (flags >> 1) & 3u, hlen), static_cast<int>(hlen));
    if (whole != nullptr) {
      check(whole, k);
      m_freem(whole);
    }
    if (flags & 0x20) time_uptime += 10;
    if (flags & 0x10) ip_slowtimo();
    if (flags & 0x40) ip_drain();
    if (nipq < 0 || (maxnipq > 0 && nipq > maxnipq + 1)) die("queue count out of bounds");
  }
  ip_drain();
  if (nipq != 0) die("queues left after the drain");
  if (held() != before) die("buffers or queues left over");
  time_uptime = saved_time;
  maxfragsperpacket = saved_per;
  maxnipq = saved_max;
  maxnipq_update();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // ip_reass_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 6000);
  uint32_t x = fuzz::kSeed;
  auto record = [&](std::vector<uint8_t> &s, unsigned k, uint32_t off8, uint32_t len, uint8_t flags) {
    const uint8_t r[8] = {static_cast<uint8_t>(k), flags, static_cast<uint8_t>(off8 >> 8),
                          static_cast<uint8_t>(off8), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                          static_cast<uint8_t>(fuzz::next(x)), static_cast<uint8_t>(fuzz::next(x))};
    s.insert(s.end(), r, r + 8);
  };
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s = {static_cast<uint8_t>(fuzz::next(x)), static_cast<uint8_t>(fuzz::next(x))};
    if (i % 2 == 0) {
      // Whole datagrams of a few keys cut on 8-byte bounds, the pieces
      // shuffled, a few duplicated, no clock or drain in between.
      s[0] = static_cast<uint8_t>(16 + fuzz::next(x) % 24);
      s[1] = static_cast<uint8_t>(1 + fuzz::next(x) % 11);
      std::vector<std::vector<uint8_t>> recs;
      for (unsigned k = 0, keys = 1 + fuzz::next(x) % 3; k < keys; k++) {
        uint32_t total = 1 + fuzz::next(x) % 6000, at = 0;
        while (at < total) {
          uint32_t len = 8 * (1 + fuzz::next(x) % 120);
          if (at + len >= total) len = total - at;
          std::vector<uint8_t> r;
          uint8_t flags = static_cast<uint8_t>((fuzz::next(x) & 0x06) | (at + len < total ? 1 : 0));
          record(r, k * 5 % 8, at / 8, len, flags);
          recs.push_back(r);
          if (fuzz::next(x) % 10 == 0) recs.push_back(r);
          at += len;
        }
      }
      for (size_t j = recs.size(); j > 1; j--) std::swap(recs[j - 1], recs[fuzz::next(x) % j]);
      for (const auto &r : recs) s.insert(s.end(), r.begin(), r.end());
    } else {
      // Pieces that mostly line up, with the odd stray, tick and drain.
      for (uint32_t p = 0, n = 1 + fuzz::next(x) % 24; p < n; p++) {
        uint32_t off8 = fuzz::next(x) % 64, len = 8 * (1 + fuzz::next(x) % 40);
        if (fuzz::next(x) % 8 == 0) len += fuzz::next(x) % 8;
        uint8_t flags = static_cast<uint8_t>(fuzz::next(x) % 4 ? (fuzz::next(x) & 0x7f) & ~0x08 : fuzz::next(x));
        if (fuzz::next(x) % 3 == 0) flags |= 1;
        record(s, fuzz::next(x) % 3, off8, len, flags);
      }
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("ip_reass_fuzz: %u random inputs, %u datagrams reassembled\n", rounds, datagrams);
  return 0;
}
#endif
