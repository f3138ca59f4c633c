// Fuzz target for the FRF.16 link integrity protocol's reader of the
// wire: frames into mfrlip_input on a link unit in every protocol state,
// with and without a receive-time tag.
//
// Input: byte 0 picks the state (low 3 bits + 1) and whether the frame
// carries a receive-time tag (bit 3); the rest is the frame after its two
// address octets. Every packet is consumed exactly once: after each input
// no buffer is left (ASan reports a second release).
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_ift.h"
#include "net/if_mfr_bl.h"
#include "net/if_mfr_mb.h"
#include "net/if_mlsubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

namespace {
unsigned inputs, sent;
int output(ifd_t *, struct mbuf *m) {
  sent++;
  m_freem(m);
  return 0;
}

ifd_t link_dev, bundle_dev;
ifl_t link_unit;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "mfrlip_input_fuzz: %s\n", what);
  abort();
}

void build() {
  strcpy(link_dev.ifd_name, "se-0/0/0");
  link_dev.ifd_index = 60;
  link_dev.ifd_ops.output = output;
  link_dev.ifd_media.ifd_link = ML_IFML_MFR;
  ifd_add(&link_dev);
  strcpy(bundle_dev.ifd_name, "ls-0/0/0");
  bundle_dev.ifd_index = 61;
  bundle_dev.ifd_ml_devflags = MFR_IFD_READY;
  link_unit.ifl_subunit = 0;
  link_unit.ifl_index = 600;
  ifl_add(&link_dev, &link_unit);
  uint32_t index = link_unit.ifl_index;
  (void)itable32_insert(iftable[0], &link_unit, &index);
  struct mfr_bl_link *l = mfr_bl_link_of(&link_unit);
  if (l == nullptr) fail("no link record");
  static const char record[ML_NAMEREC_LEN] = {'l', 's', '-', '0', '/', '0', '/', '0', 0, 0, 0, 0, 0, 0, 0, 8, 0};
  l->bundle_name = record;
  strcpy(l->own_bid, "ls-0/0/0");
  ifd_add(&bundle_dev);
  if (mfr_mb_lid_add(&bundle_dev, link_unit.ifl_index, 0) != 0) fail("no link record");
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  inputs++;
  struct mfr_bl_link *l = link_unit.ifl_mfr;
  l->state = static_cast<uint32_t>((data[0] & 7) + 1);
  l->retry = 0;
  const int64_t before = uma_zone_in_use(zone_mbuf);
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, link_unit.ifl_index, nullptr);
  if (m == nullptr) {
    if (size > 1) fail("no buffer for the frame");
    m = m_gethead(M_NOWAIT, MT_DATA);
    if (m == nullptr) return;
    m->m_len = m->m_pkthdr.len = 0;
  }
  if (data[0] & 8) {
    if (struct m_tag *t = m_tag_alloc(0, MFRLIP_RXTIME_TAG, 8, M_NOWAIT); t != nullptr) {
      memset(t + 1, data[0], 8);
      t->mt_next = m->m_pkthdr.tags;
      m->m_pkthdr.tags = t;
    }
  }
  mfrlip_input(&link_dev, m);
  if (l->ts_len > MFRLIP_TS_LEN) fail("a timestamp past its store");
  mfrlip_stop_timers(&link_unit);
  if (uma_zone_in_use(zone_mbuf) != before) fail("a frame kept a buffer");
}

}  // namespace

extern "C" {
struct callout_handle __wrap_timeout(timeout_t *, void *, int) { return {}; }
void __wrap_untimeout(timeout_t *, void *, struct callout_handle) {}
void __wrap_ifl_change(ifl_t *, uint32_t) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    patricia_root_init(&ifd_root, 1, IFD_NAMELEN, 0);
    ift_init(&ifdevtable, 1, 1);
    for (auto &t : iftable)
      if (t == nullptr) t = itable32_create(0, 0);
    build();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // mfrlip_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds = {
      {0, 1, 1, 6, 'a', 'b', 'c', 0, 2, 6, 'l', 'n', 'k', 0, 3, 6, 0, 0, 0, 9},
      {3, 2, 3, 6, 0, 0, 0, 9, 5, 5, 1, 2, 3},
      {3 | 8, 5, 3, 6, 0, 0, 0, 9, 5, 10, 1, 0, 0, 0, 2, 0, 0, 0},
      {3, 4, 3, 6, 0, 0, 0, 9, 5, 10, 1, 0, 0, 0, 2, 0, 0, 0},
      {1, 3, 1, 5, 'b', 'i', 0, 2, 5, 'l', 'i', 0, 3, 6, 1, 2, 3, 4, 7, 9, 7, 'C', 'i', 's', 0},
      {4, 6, 3, 6, 0, 0, 0, 9, 7, 8, 4, 'd', 'o', 'w', 'n', 0},
      {4, 7, 3, 6, 0, 0, 0, 9},
      {0, 1, 7, 40, 1},
      {2, 5, 3, 6, 0, 0, 0, 9, 5, 20, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {0, 9, 6, 6, 1, 2, 3, 4},
  };
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x, [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("mfrlip_input_fuzz: %u inputs, %u sent\n", inputs, sent);
  return 0;
}
#endif
