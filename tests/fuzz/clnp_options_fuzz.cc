// Fuzz target for the CLNP options reader: any option octets behind a
// header's fixed part. The result must be 0 or one of the reasons the
// options can give, every recorded option must lie inside the options
// area, and nothing outside the area may be read (ASan).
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
#include "netiso/clnp.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("clnp_options_fuzz");
uint32_t accepted;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

constexpr int kFixed = 20;

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size > 200) size = 200;
  uint32_t mbufs = mbstat.ms_mbufs;
  mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  memset(m->m_data, 0, kFixed);
  memcpy(m->m_data + kFixed, data, size);
  m->m_len = m->m_pkthdr.len = kFixed + static_cast<int>(size);
  clnp_optidx ix;
  int r = clnp_opt_sanity(m, reinterpret_cast<uint8_t *>(m->m_data) + kFixed, static_cast<int>(size), &ix);
  static const int reasons[] = {0, 0x04, 0x06, 0x07, 0x91, 0xb0};
  bool known = false;
  for (int v : reasons) known |= v == r;
  if (!known) die("unexpected reason");
  if (r == 0) {
    accepted++;
    int end = kFixed + static_cast<int>(size);
    struct {
      int off, len;
    } recs[] = {{ix.secure_off, ix.secure_len}, {ix.srcrt_off, ix.srcrt_len}, {ix.recrt_off, ix.recrt_len},
                {ix.qos_off, ix.qos_len}, {ix.prior_off, ix.prior_off ? 1 : 0}};
    for (auto &rec : recs)
      if (rec.off != 0 && (rec.off < kFixed + 2 || rec.off + rec.len > end)) die("option recorded outside the area");
    clnp_update_srcrt(m, &ix);
  }
  m_freem(m);

  // The same octets as a discarded header from some unit: the report's
  // checks read only inside it, and the packet is consumed once.
  if (size >= 9) {
    mbuf *d = m_gethead(M_WAITOK, MT_DATA);
    memcpy(d->m_data, data, size);
    d->m_len = d->m_pkthdr.len = static_cast<int>(size);
    d->m_pkthdr.rcvif = 5;
    clnp_discard(d, data[size - 1]);
  }
  if (mbstat.ms_mbufs != mbufs) die("buffers leaked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // clnp_options_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  static const uint8_t codes[] = {0xc1, 0xc3, 0xc5, 0xc8, 0xcb, 0xcc, 0xcd};
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    // Mostly well-formed option chains with random values.
    for (uint32_t k = fuzz::next(x) % 5; k > 0; k--) {
      uint8_t len = static_cast<uint8_t>(fuzz::next(x) % 12);
      s.push_back(fuzz::next(x) % 10 == 0 ? static_cast<uint8_t>(fuzz::next(x)) : codes[fuzz::next(x) % 7]);
      s.push_back(fuzz::next(x) % 10 == 0 ? static_cast<uint8_t>(fuzz::next(x)) : len);
      for (uint8_t j = 0; j < len; j++) s.push_back(static_cast<uint8_t>(fuzz::next(x) % 4 == 0 ? j : fuzz::next(x)));
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("clnp_options_fuzz: %u random inputs, %u accepted\n", rounds, accepted);
  return 0;
}
#endif
