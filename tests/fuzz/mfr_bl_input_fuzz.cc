// Fuzz target for the FRF.16 link device's receive path: frames into
// mfr_bl_input (the control-frame queue, then its software interrupt and
// the link integrity protocol) and into mfr_mb_lmi_input (the LMI's FRF.16
// header, then frame relay on the bundle).
//
// Input: byte 0 bit 0 picks mfr_mb_lmi_input, else mfr_bl_input; bits 1-3
// the protocol state (+ 1). The rest is the frame as the link received it.
// Every packet is consumed exactly once: after each input and a software
// interrupt run no buffer is left (ASan reports a second release).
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
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

namespace {
unsigned inputs, sent, to_fr;
int output(ifd_t *, struct mbuf *m) {
  sent++;
  m_freem(m);
  return 0;
}

ifd_t link_dev, bundle_dev;
ifl_t link_unit;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "mfr_bl_input_fuzz: %s\n", what);
  abort();
}

void build() {
  strcpy(link_dev.ifd_name, "se-0/0/0");
  link_dev.ifd_index = 70;
  link_dev.ifd_ops.output = output;
  link_dev.ifd_media.ifd_link = ML_IFML_MFR;
  ifd_add(&link_dev);
  if (ift_insert(&ifdevtable, &link_dev, link_dev.ifd_index) != 0) fail("no device index");
  strcpy(bundle_dev.ifd_name, "ls-0/0/0");
  bundle_dev.ifd_index = 71;
  bundle_dev.ifd_ml_devflags = MFR_IFD_READY;
  ifd_add(&bundle_dev);
  link_unit.ifl_subunit = 0;
  link_unit.ifl_index = 700;
  ifl_add(&link_dev, &link_unit);
  uint32_t index = link_unit.ifl_index;
  (void)itable32_insert(iftable[0], &link_unit, &index);
  struct mfr_bl_link *l = mfr_bl_link_of(&link_unit);
  if (l == nullptr) fail("no link record");
  static const char record[ML_NAMEREC_LEN] = {'l', 's', '-', '0', '/', '0', '/', '0', 0, 0, 0, 0, 0, 0, 0, 8, 0};
  l->bundle_name = record;
  strcpy(l->own_bid, "ls-0/0/0");
  if (mfr_mb_lid_add(&bundle_dev, link_unit.ifl_index, 0) != 0) fail("no link record");
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  inputs++;
  link_unit.ifl_mfr->state = static_cast<uint32_t>(((data[0] >> 1) & 7) + 1);
  link_unit.ifl_mfr->retry = 0;
  const int64_t before = uma_zone_in_use(zone_mbuf);
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, 0, nullptr);
  if (m == nullptr) {
    if (size > 1) fail("no buffer for the frame");
    m = m_gethead(M_NOWAIT, MT_DATA);
    if (m == nullptr) return;
    m->m_len = m->m_pkthdr.len = 0;
  }
  if (data[0] & 1)
    mfr_mb_lmi_input(&link_dev, m);
  else
    (void)mfr_bl_input(&link_dev, m);
  while (mfr_q.ifq_npkts != 0) mfr_softintr(nullptr);
  mfrlip_stop_timers(&link_unit);
  if (uma_zone_in_use(zone_mbuf) != before) fail("a frame kept a buffer");
  if (mfr_q.ifq_len != 0) fail("the queue counts bytes it does not hold");
}

}  // namespace

extern "C" {
struct callout_handle __wrap_timeout(timeout_t *, void *, int) { return {}; }
void __wrap_untimeout(timeout_t *, void *, struct callout_handle) {}
void __wrap_ifl_change(ifl_t *, uint32_t) {}
void __wrap_ifd_change(ifd_t *, uint32_t) {}
void __wrap_netisr_schedule(int) {}
int __wrap_fr_input(ifd_t *, struct mbuf *m) {
  to_fr++;
  m_freem(m);
  return 0;
}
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
  // mfr_bl_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds = {
      {0, 0xE1, 0, 4, 3, 6, 0, 0, 0, 9},
      {6, 0xE1, 0, 5, 3, 6, 0, 0, 0, 9, 5, 10, 1, 0, 0, 0, 2, 0, 0, 0},
      {0, 0x21, 0, 1, 2, 3},
      {0, 0x21, 0, 1, 2},
      {0, 0xD3, 0x23, 0x00, 0x01, 0x03, 0x08, 0x00, 0x75},
      {1, 0xD3, 0x23, 0x00, 0x01, 0x03, 0x08, 0x00, 0x75},
      {1, 0x81, 0x00, 0x00, 0x01, 0x03, 0x08},
      {1, 0x00, 0x00, 0x40, 0x81, 0x03, 0xCC, 0x45},
      {1, 0x01},
  };
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x, [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("mfr_bl_input_fuzz: %u inputs, %u sent, %u to frame relay\n", inputs, sent, to_fr);
  return 0;
}
#endif
