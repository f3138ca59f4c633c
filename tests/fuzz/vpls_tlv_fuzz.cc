// Fuzz target for the instance TLV lists of VPLS route-table messages:
// a list of 12-byte records {u32 type, 8 value bytes} applied to a plain
// or a bridge-domain instance on the master or a backup.
//
// Input: byte 0 picks the instance (bit 0: bridge-domain instance), the
// role (bit 1: backup), an upgrade state (bit 2: inside one) and the table
// (bit 3: id 5, else 2); the rest
// is the list, a trailing partial record dropped. Every record is counted,
// the report has 10 or 11 entries, the default domain (when there is one)
// exists and is the instance's own, and removing the record leaves no
// domain of the instance behind.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "mbuf/mbuf_zones.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_mesh.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_mesh.h"
#include "netvpls/vpls_rtb.h"
#include "sys/reboot.h"
#include "sys/socket.h"

namespace {

struct rtb table;
uint64_t applied;

void fail(const char *what) {
  fprintf(stderr, "vpls_tlv_fuzz: %s\n", what);
  abort();
}

void setup() {
  mbuf_zones_start();
  rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  rts_mesh_group_ifstate_init(nullptr);
  bridge_domain_init_index(nullptr);
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  const bool bd_instance = data[0] & 1;
  qrv_cap_p->replica = (data[0] & 2) != 0;
  issu_state = (data[0] & 4) ? 100 : 0;
  table = {};
  table.rtb_af = AF_VPLS;
  table.rtb_id = (data[0] & 8) ? 5 : 2;
  snprintf(table.rtb_name, sizeof table.rtb_name, "fuzzed");
  if (rt_ift_insert(&rt_table_list[AF_VPLS], &table, table.rtb_id) != 0) fail("table insert");
  struct vpls_rtb *v = vpls_rtb_of(&table, 1);
  if (bd_instance) v->vrtb_inst_flags = VRTB_INST_BD;
  if (vpls_rtb_aux_op(&table, 1) != 0) {
    // A backup told no default domain outside an upgrade: the record is undone.
    if (!qrv_backup_replicated() || bd_instance) fail("record add");
    if (get_vpls_rtb_aux(table.rtb_id) != nullptr) fail("a failed add left its record");
    qrv_cap_p->replica = 0;
    vpls_rtb_forget(&table);
    rt_ift_remove(&rt_table_list[AF_VPLS], table.rtb_id);
    return;
  }

  const size_t n = (size - 1) / sizeof(struct vpls_rtb_tlv);
  std::vector<struct vpls_rtb_tlv> list(n);
  if (n != 0) memcpy(list.data(), data + 1, n * sizeof(struct vpls_rtb_tlv));
  if (vpls_set_tlv_info(&table, list.data(), static_cast<uint32_t>(n)) != static_cast<int>(n))
    fail("a count other than the list's length");
  applied += n;
  const int reported = vpls_get_tlv_info(&table, nullptr);
  if (reported != (bd_instance ? 10 : 11)) fail("a report of the wrong length");
  const uint16_t def = v->vrtb_default_bd;
  if (def != 0xffff) {
    const struct bridge_domain *bd = bd_lookup_index(def);
    if (bd == nullptr || bd->bd_rtb_id != table.rtb_id) fail("a default domain that is not the instance's");
  }
  qrv_cap_p->replica = 0;
  if (vpls_rtb_aux_op(&table, 3) != 0) fail("record delete");
  if (get_vpls_rtb_aux(table.rtb_id) != nullptr) fail("a record outlived its table");
  if (def != 0xffff && bd_lookup_index(def) != nullptr) fail("the default domain outlived its record");
  if (v->vrtb_nobjects != 0) fail("mesh groups outlived the record");
  vpls_rtb_forget(&table);
  rt_ift_remove(&rt_table_list[AF_VPLS], table.rtb_id);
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
  // vpls_tlv_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  uint32_t x = fuzz::kSeed;
  auto list = [](uint8_t head, std::vector<std::pair<uint32_t, uint32_t>> tlvs) {
    fuzz::Input b = {head};
    for (auto [type, value] : tlvs) {
      uint8_t rec[12] = {};
      memcpy(rec, &type, 4);
      memcpy(rec + 4, &value, 4);
      b.insert(b.end(), rec, rec + 12);
    }
    return b;
  };
  std::vector<fuzz::Input> seeds = {
      list(0, {{1, 10}, {2, 0x0fff0fff}, {3, 5}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 40}, {10, 1}, {12, 1}}),
      list(10, {{11, 33}, {4, 9}}),
      list(14, {{1, 3}}),
      list(10, {{11, 0xffff}}),
      list(6, {{12, 0}}),
      list(3, {{11, 5}, {1, 0}}),
      list(1, {}),
  };
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r, 0, 64); });
  printf("vpls_tlv_fuzz: %u inputs, %llu TLVs applied\n", rounds, static_cast<unsigned long long>(applied));
  return 0;
}
#endif
