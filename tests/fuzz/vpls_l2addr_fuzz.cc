// Fuzz target for the engines' layer-2 address messages.
//
// Byte 0: bits 0-3 the number of engines a bundle unit spans (above eight
// no query may ask them all), bit 4 the raw form, bit 5 the query timers
// run out afterwards. Raw form: the rest is the message itself. Otherwise
// the rest is 3-byte records {unit (bit 0: the bundle's, else one on one
// engine; bit 1 another unit), address key, operation} made into a
// well-formed message. Two units each learned four addresses first.
// Afterwards every unit's learned count equals its list's length, every
// running query holds a timer, and deleting the records leaves no entry,
// no learned route and no timer.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge_domains.h"
#include "fuzz_replay.h"
#include "vpls_fuzz_units.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_mesh.h"
#include "netvpls/vpls_aging.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_learn.h"
#include "netvpls/vpls_rtb.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/socket.h"

namespace {

constexpr uint16_t kInstance = 78;
constexpr uint32_t kUnits[] = {900, 901, 902};
uint64_t records, queries;
unsigned nengines;

void fail(const char *what) {
  fprintf(stderr, "vpls_l2addr_fuzz: %s\n", what);
  abort();
}

using vpls_fuzz::unit;
unit units[3];

void setup() {
  if (hz == 0) hz = 100;  // no start-up set the clock rate
  mbuf_zones_start();
  rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  rts_mesh_group_ifstate_init(nullptr);
  struct vpls_hw_vectors_t v = {};
  v.vhw_age_query = [](const uint32_t *, unsigned n, const struct vpls_l2addr_rec *const *recs, unsigned nr) {
    if (n == 0 || nr == 0) fail("an empty query");
    for (unsigned i = 0; i < nr; i++)
      if (recs[i]->op != VPLS_L2ADDR_QUERY) fail("a query record that is no query");
    queries++;
    return 0;
  };
  v.vhw_ifl_pfes = [](const struct ifl *, uint32_t *arr, unsigned *count, unsigned size) -> uint32_t * {
    *count = 0;
    for (unsigned i = 0; i < nengines && *count < size; i++) arr[(*count)++] = i + 1;
    return arr;
  };
  vpls_hw_vectors_register(&v);
}

void learned_lists_agree() {
  for (uint32_t index : kUnits) {
    const struct vpls_iff_aux *a = vpls_iff_aux_table(index);
    uint32_t len = 0;
    for (const struct learn_l2addr *e = a->viff_learnt; e != nullptr; e = e->la_next) {
      if (e->la_ifl != index) fail("an entry on another unit's list");
      len++;
    }
    if (len != a->viff_num_learnt) fail("a learned count other than the list's length");
  }
}

void run(const uint8_t *data, size_t size) {
  if (size == 0) return;
  qrv_cap_p->replica = 0;
  struct rtb *table = bdt::make_table(kInstance);
  if (table == nullptr) fail("instance add");
  for (unsigned i = 0; i < 3; i++) {
    unit &u = units[i];
    char name[16];
    snprintf(name, sizeof name, i == 1 ? "ae0" : "ge-0/0/%u", i);
    if (!vpls_fuzz::add(u, name, static_cast<uint16_t>(2 + i), kUnits[i], kInstance)) fail("unit add");
    u.dev.ifd_porttype = i == 1 ? 29 : 0;  // a bundle spans engines
  }
  for (unsigned i = 0; i < 8; i++) {
    struct vpls_l2addr_rec rec = {};
    rec.ifl = kUnits[i & 1];
    rec.len = 8;
    const uint8_t addr[8] = {0, 0, 0x02, 0, 0, 0, 0, static_cast<uint8_t>(i)};
    memcpy(rec.addr, addr, 8);
    if (vpls_learn_l2addr(nullptr, &rec, nullptr) != 0) fail("learning");
  }
  nengines = data[0] & 15;
  std::vector<uint8_t> msg;
  if (data[0] & 0x10) {
    msg.assign(data + 1, data + size);
  } else {
    const size_t n = (size - 1) / 3;
    msg = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0};
    for (size_t i = 0; i < n; i++) {
      const uint8_t *r = data + 1 + 3 * i;
      const uint32_t ifl = kUnits[(r[0] & 2) ? 2 : (r[0] & 1)];
      msg.insert(msg.end(), {static_cast<uint8_t>(ifl >> 24), static_cast<uint8_t>(ifl >> 16),
                             static_cast<uint8_t>(ifl >> 8), static_cast<uint8_t>(ifl), 0, 8,
                             static_cast<uint8_t>(r[2] % 7), 0, 0, 0, 0x02, 0, 0, 0, 0, static_cast<uint8_t>(r[1] & 15)});
    }
    records += n;
  }
  const int failed = vpls_process_l2addr_msg(nullptr, msg.data(), static_cast<uint32_t>(msg.size()));
  if (failed < 0) fail("a negative count of failed records");
  learned_lists_agree();
  uint32_t querying = 0;
  struct vpls_rtb_aux *inst = get_vpls_rtb_aux(kInstance);
  for (uint32_t index : kUnits)
    for (const struct learn_l2addr *e = vpls_iff_aux_table(index)->viff_learnt; e != nullptr; e = e->la_next)
      if (e->la_replies != 0) querying++;
  if (querying != num_vpls_aging_timers) fail("running queries and timers disagree");
  if (data[0] & 0x20) {
    for (unsigned i = 0; i < (learn_pfe_wait_timeout_sec + 1) * static_cast<unsigned>(hz); i++) {
      ticks++;
      softclock(nullptr);
    }
    if (num_vpls_aging_timers != 0) fail("a query outlived its timeout");
  }
  for (unit &u : units)
    if (!vpls_fuzz::remove(u)) fail("record delete");
  if (num_vpls_aging_timers != 0) fail("a timer outlived its entry");
  if (inst->vaux_num_learnt != 0) fail("a learned entry outlived its record");
  if (table->rtb_counters[RTB_CNT_ROUTES] != 1) fail("a learned route outlived its entry");
  if (bdt::delete_table(kInstance) != 0) fail("instance delete");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    setup();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // vpls_l2addr_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds = {
      {3, 1, 1, 2, 1, 1, 4, 1, 1, 4, 1, 1, 4},
      {0x23, 1, 3, 2, 1, 5, 2, 1, 7, 2, 0, 0, 2, 1, 3, 5},
      {9, 1, 1, 2, 2, 0, 2, 0, 9, 1, 3, 0, 9},
      {0x12, 0, 2, 0, 0, 0, 0, 3, 0x84, 0, 8, 2, 0, 0, 0, 2, 0, 0, 0, 0, 1},
      {0x11, 0, 1, 0, 0, 0, 0, 3, 0x85, 0, 12, 2, 0},
  };
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r, 0, 64); });
  printf("vpls_l2addr_fuzz: %u inputs, %llu records, %llu queries\n", rounds, static_cast<unsigned long long>(records),
         static_cast<unsigned long long>(queries));
  return 0;
}
#endif
