// Fuzz target for what the channels read from outside: messages of the
// blob major (27) and the asynchronous opaque major (30) of any bytes into
// their receive handlers while a blob statistics request and an opaque
// query wait (pfe_channel_fuzz_blob.h).
//
// Input: records of a control byte (see pfe_channel_fuzz_blob.h), a
// subtype byte, a two-byte length and that many body bytes (fewer at the
// end of the input).
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "mbuf/mbuf_zones.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "pfe_channel_fuzz_blob.h"

namespace {

fuzz::input_log input_log("pfe_channel_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust) + uma_zone_in_use(zone_pack); }

uint32_t results[4];

int slot_of(int result) {
  switch (result) {
    case 0: return 0;
    case ENOENT: return 1;
    case EINVAL: return 2;
    case EOPNOTSUPP: return 3;
    default: return -1;
  }
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  const int64_t before = held();
  pfe_channel_blob::pending p = pfe_channel_blob::begin();
  if (p.stats == nullptr || p.query_req == nullptr) die("no request to wait");
  size_t off = 0;
  while (off + 4 <= size) {
    const uint8_t ctl = data[off];
    const uint8_t subtype = data[off + 1];
    size_t len = static_cast<size_t>(data[off + 2]) << 8 | data[off + 3];
    off += 4;
    len = std::min(len, size - off);
    const int s = slot_of(pfe_channel_blob::run_one(p, ctl, subtype, data + off, len));
    if (s < 0) die("a result other than 0, 2, 22 or 45");
    results[s]++;
    off += len;
  }
  if (!pfe_channel_blob::end(p)) die("a query slot or request left");
  if (held() != before) die("buffers left over");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    pfe_channel_blob::set_up();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {
void put16(std::vector<uint8_t> &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void record(std::vector<uint8_t> &s, uint8_t ctl, uint8_t subtype, const std::vector<uint8_t> &body) {
  s.push_back(ctl);
  s.push_back(subtype);
  put16(s, static_cast<uint32_t>(body.size()));
  s.insert(s.end(), body.begin(), body.end());
}
}  // namespace

int main(int argc, char **argv) {
  // pfe_channel_fuzz [random inputs]
  const uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    for (uint32_t n = 1 + fuzz::next(x) % 4; n > 0; n--) {
      const bool opaque = fuzz::next(x) % 2;
      uint8_t ctl = static_cast<uint8_t>((opaque ? 0x04 : 0) | (fuzz::next(x) % 3 ? 0x08 : 0) |
                                         (fuzz::next(x) % 4) << 4 | (fuzz::next(x) % 10 == 0 ? 0x02 : 0));
      static constexpr uint8_t kBlob[] = {17, 17, 17, 2, 4, 10, 7};
      static constexpr uint8_t kOpaque[] = {5, 11, 5, 11, 3, 7};
      const uint8_t subtype = fuzz::next(x) % 6 == 0 ? static_cast<uint8_t>(fuzz::next(x))
                              : opaque           ? kOpaque[fuzz::next(x) % 6]
                                                 : kBlob[fuzz::next(x) % 7];
      std::vector<uint8_t> body;
      if (!opaque) {
        // A statistics reply: the fixed part, mostly whole, and a part
        // whose total, offset and length are mostly small.
        const size_t fixed = fuzz::next(x) % 4 ? 280 : fuzz::next(x) % 300;
        body.assign(fixed, 0);
        for (auto &b : body)
          if (fuzz::next(x) % 16 == 0) b = static_cast<uint8_t>(fuzz::next(x));
        if (body.size() >= 28) {
          body[0] = 0;
          body[1] = fuzz::next(x) % 4 ? 10 : static_cast<uint8_t>(fuzz::next(x));
          const uint16_t total = static_cast<uint16_t>(fuzz::next(x) % 64);
          const uint16_t part_off = static_cast<uint16_t>(fuzz::next(x) % 3 ? 0 : fuzz::next(x) % 64);
          const uint16_t part = static_cast<uint16_t>(fuzz::next(x) % 48);
          for (auto [at, v] : {std::pair<size_t, uint16_t>{22, total}, {24, part_off}, {26, part}}) {
            body[at] = static_cast<uint8_t>(v >> 8);
            body[at + 1] = static_cast<uint8_t>(v);
          }
          for (size_t j = 0; j < static_cast<size_t>(fuzz::next(x) % 3 ? part : fuzz::next(x) % 80); j++)
            body.push_back(static_cast<uint8_t>(fuzz::next(x)));
        }
      } else {
        for (size_t j = 0, n2 = fuzz::next(x) % 40; j < n2; j++) body.push_back(static_cast<uint8_t>(fuzz::next(x)));
      }
      record(s, ctl, subtype, body);
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("pfe_channel_fuzz: %u inputs; results 0 %u, 2 %u, 22 %u, 45 %u\n", rounds, results[0], results[1],
         results[2], results[3]);
  return 0;
}
#endif
