// Fuzz target for the packet filter machine.
//
// Input: byte 0 is the instruction count n (up to 64), then n 8-byte
// instructions; then a byte c (up to 7) and c cut points; the rest is the
// packet. A program the validator accepts runs over the packet as one flat
// buffer and as a chain cut at the cut points (each piece in a heap block
// of exactly its size): both results must be equal, and no load may read
// outside the packet (the sanitizers see every stray read).
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of each, for ctest.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "net/bpf_filter.h"
#include "sys/mbuf.h"

namespace {

uint32_t accepted;

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  size_t n = std::min<size_t>(data[0], 64);
  size_t at = 1;
  if (size < at + n * 8) return;
  auto *insns = static_cast<struct bpf_insn *>(malloc(std::max<size_t>(n, 1) * sizeof(struct bpf_insn)));
  memcpy(insns, data + at, n * 8);
  at += n * 8;
  if (!bpf_validate(insns, static_cast<int>(n))) {
    free(insns);
    return;
  }
  accepted++;
  std::vector<size_t> cuts;
  if (at < size) {
    size_t c = data[at++] % 8;
    for (size_t i = 0; i < c && at < size; i++) cuts.push_back(data[at++]);
  }
  const uint8_t *pkt = data + at;
  size_t len = size - at;
  for (size_t &c : cuts) c = len == 0 ? 0 : c % (len + 1);
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(len);

  u_int flat = 0;
  if (len > 0) {
    auto *buf = static_cast<u_char *>(malloc(len));
    memcpy(buf, pkt, len);
    flat = bpf_filter(insns, buf, static_cast<u_int>(len), static_cast<u_int>(len));
    free(buf);
  }

  std::vector<struct mbuf> m(cuts.size());
  size_t from = 0;
  for (size_t i = 0; i < cuts.size(); i++) {
    memset(&m[i], 0, sizeof m[i]);
    size_t piece = cuts[i] - from;
    m[i].m_data = static_cast<uint8_t *>(malloc(std::max<size_t>(piece, 1)));
    memcpy(m[i].m_data, pkt + from, piece);
    m[i].m_len = static_cast<int32_t>(piece);
    m[i].m_next = i + 1 < cuts.size() ? &m[i + 1] : nullptr;
    from = cuts[i];
  }
  u_int chained = bpf_filter(insns, reinterpret_cast<const u_char *>(m.data()), static_cast<u_int>(len), 0);
  for (auto &e : m) free(e.m_data);
  free(insns);
  // A flat buffer needs at least one byte; an empty packet is only a chain.
  if (len > 0 && flat != chained) {
    fprintf(stderr, "bpf_filter_fuzz: flat %u, chain %u\n", flat, chained);
    abort();
  }
}

void put(fuzz::Input &b, std::initializer_list<struct bpf_insn> prog) {
  b.push_back(static_cast<uint8_t>(prog.size()));
  for (const struct bpf_insn &i : prog) {
    const auto *p = reinterpret_cast<const uint8_t *>(&i);
    b.insert(b.end(), p, p + 8);
  }
}

// An Ethernet/IPv4/UDP frame to port 53.
fuzz::Input udp_frame() {
  fuzz::Input f(60, 0);
  f[12] = 0x08;
  f[14] = 0x45;
  f[23] = 17;
  f[36] = 0;
  f[37] = 53;
  return f;
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> out;
  fuzz::Input frame = udp_frame();
  {
    // IPv4, UDP, unfragmented, destination port 53: keep 96 bytes.
    fuzz::Input b;
    put(b, {BPF_STMT(0x28, 12), BPF_JUMP(0x15, 0x0800, 0, 8), BPF_STMT(0x30, 23), BPF_JUMP(0x15, 17, 0, 6),
            BPF_STMT(0x28, 20), BPF_JUMP(0x45, 0x1fff, 4, 0), BPF_STMT(0xb1, 14), BPF_STMT(0x48, 16),
            BPF_JUMP(0x15, 53, 0, 1), BPF_STMT(0x06, 96), BPF_STMT(0x06, 0)});
    b.insert(b.end(), {3, 13, 14, 37});
    b.insert(b.end(), frame.begin(), frame.end());
    out.push_back(b);
  }
  {
    // Arithmetic through scratch words and X, returning A.
    fuzz::Input b;
    put(b, {BPF_STMT(0x80, 0), BPF_STMT(0x02, 3), BPF_STMT(0x07, 0), BPF_STMT(0x3c, 0), BPF_STMT(0x64, 33),
            BPF_STMT(0x61, 3), BPF_STMT(0x1c, 0), BPF_STMT(0x84, 0), BPF_STMT(0x16, 0)});
    b.insert(b.end(), {1, 7});
    b.insert(b.end(), frame.begin(), frame.begin() + 20);
    out.push_back(b);
  }
  {
    // Indexed loads walking the packet.
    fuzz::Input b;
    put(b, {BPF_STMT(0x01, 10), BPF_STMT(0x40, 2), BPF_STMT(0x48, 5), BPF_STMT(0x50, 0x30), BPF_STMT(0x20, 56),
            BPF_STMT(0x16, 0)});
    b.insert(b.end(), {2, 1, 59});
    b.insert(b.end(), frame.begin(), frame.end());
    out.push_back(b);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 5000);
  std::vector<fuzz::Input> all = seeds();
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 1, 128); });
  printf("bpf_filter_fuzz: %zu seeds, %u mutations each, %u programs accepted\n", all.size(), rounds, accepted);
  if (accepted < all.size()) {
    fprintf(stderr, "bpf_filter_fuzz: a seed was refused\n");
    return 1;
  }
  return 0;
}
#endif
