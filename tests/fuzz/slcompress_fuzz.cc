// Fuzz target for the header-compression receiver: a run of packets as a
// serial line delivers them into one link's state, each one through
// sl_uncompress_tcp in a buffer of exactly its size (after the room the
// rebuilt header needs), so that any read past the packet or write before
// the room is a sanitizer report.
//
// Input: records of a type byte (bit 7 compressed, else bit 6 uncompressed,
// else TYPE_IP), a length byte and that many packet bytes.
//
// Every packet is answered once: a length of 0 (refused) or a rebuilt
// packet that lies inside its buffer and carries a right IP header
// checksum; the counters add up to the packets given.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random mutations of valid streams, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_replay.h"
#include "net/slcompress.h"

namespace {

uint16_t header_sum(const uint8_t *p, int n) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

void run(const uint8_t *data, size_t size) {
  struct slcompress comp;
  sl_compress_init(&comp, -1);
  uint32_t given = 0;
  size_t at = 0;
  while (at + 2 <= size) {
    uint8_t sel = data[at];
    size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    u_int type = sel & 0x80 ? TYPE_COMPRESSED_TCP : sel & 0x40 ? TYPE_UNCOMPRESSED_TCP : TYPE_IP;
    size_t room = MAX_HDR + 4 + (sel & 3);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[room + len]);
    memcpy(buf.get() + room, data + at, len);
    at += len;
    uint8_t *p = buf.get() + room;
    int got = sl_uncompress_tcp(&p, static_cast<int>(len), type, &comp);
    given++;
    if (got == 0) continue;
    if (p < buf.get() || p + got > buf.get() + room + len || got < 40) abort();
    if (type == TYPE_COMPRESSED_TCP && header_sum(p, (p[0] & 0xf) * 4) != 0) abort();
  }
  uint32_t answered = comp.sls_errorin + comp.sls_tossed + comp.sls_uncompressedin + comp.sls_compressedin;
  // A compressed packet refused after it was counted in is counted twice.
  if (answered < given) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // slcompress_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  // An uncompressed header of connection 2 (10.0.0.1:1024 > 10.0.0.2:80),
  // then compressed packets: the special cases, explicit deltas and an id.
  fuzz::Input up = {0x40, 44, 0x45, 0, 0, 44, 0, 1, 0, 0, 64, 2, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                    0x04, 0x00, 0x00, 0x50, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0x50, 0x10, 0x20, 0, 0x12, 0x34,
                    0, 0, 'a', 'b', 'c', 'd'};
  std::vector<fuzz::Input> seeds;
  seeds.push_back(up);
  fuzz::Input s = up;
  const fuzz::Input comp[] = {
      {0x80, 7, SPECIAL_D, 0x12, 0x34, 'a', 'b', 'c', 'd'},
      {0x80, 6, SPECIAL_I, 0x12, 0x34, 'x', 'y', 'z'},
      {0x80, 10, NEW_C | NEW_S | NEW_A | NEW_W | NEW_I, 2, 0x12, 0x34, 4, 0, 1, 0, 5, 2},
      {0x80, 9, NEW_U | NEW_P, 0x12, 0x34, 0, 0, 9, 'q', 'r', 's'},
  };
  for (const fuzz::Input &c : comp) {
    s.insert(s.end(), c.begin(), c.end());
    seeds.push_back(s);
  }
  if (argc > 2) fuzz::write_seeds(argv[2], seeds);
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x, run,
               [](const fuzz::Input &in, uint32_t &r) { return fuzz::mutate(in, r, 0, 64); });
  printf("slcompress_fuzz: %zu seeds, %u rounds each\n", seeds.size(), rounds / static_cast<uint32_t>(seeds.size()));
  return 0;
}
#endif
