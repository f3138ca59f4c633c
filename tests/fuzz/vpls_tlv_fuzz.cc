// Fuzz target for the VPLS TLV lists and the spanning-tree peer messages.
//
// Byte 0 picks the mode. Bits 6 and 7 clear: the instance TLV lists of
// VPLS route-table messages, a list of 12-byte records {u32 type, 8 value
// bytes} applied to a plain or a bridge-domain instance on the master or a
// backup; bit 0 picks a bridge-domain instance, bit 1 the backup, bit 2 an
// upgrade state and bit 3 the table (id 5, else 2). Every record is counted,
// the report has 10 or 11 entries, the default domain (when there is one)
// exists and is the instance's own, and removing the record leaves no
// domain of the instance behind.
//
// Bit 6: the per-family TLV lists of a unit's VPLS data, 12-byte records
// {u32 type, 8 value bytes} (the type's low byte picks one of the family
// TLVs, or another type); bit 0 the backup, bit 1 a VE unit, bits 2-4 the
// number of learned entries made first (odd ones static). Every record is
// counted, the learned count equals the list's length, and deleting the
// record leaves no record and no entry on a list.
//
// Bits 6 and 7: the TLV lists of bridge-domain point changes, 12-byte
// records {u32 type, 8 value bytes} (the type's low bits pick one of the
// five domain TLVs unless bit 8 is set) against an explicit domain; bit 0
// on a backup, bit 1 a backup's full change with the list after it. Each
// record alone is refused exactly when its type is not a domain TLV, the
// list as a whole stops at the first such one, every record is counted, a
// backup keeps the master's values, and the domain's delete leaves none.
//
// Bit 7 alone: spanning-tree peer messages and requests, 6-byte records {kind,
// entry, a, b, c, client} against three entries (bit 0: on a backup):
// epoch clears, latest clears, acknowledgements, state changes, engines
// opening and closing, deletes. Epochs stay below 64, no entry but GLOBAL
// waits for an engine that is not connected, and destroying the entries
// leaves none.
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
#include "libkern/itable.h"
#include "netvpls/vpls_learn.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "mbuf/mbuf_zones.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_mesh.h"
#include "idl/rts_idl.h"
#include "net/if_var.h"
#include "netrtsock/rtsock_stp.h"
#include "netvpls/stp_idx.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_mesh.h"
#include "netvpls/vpls_rtb.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/reboot.h"
#include "sys/socket.h"

namespace {

uint64_t applied;

void fail(const char *what) {
  fprintf(stderr, "vpls_tlv_fuzz: %s\n", what);
  abort();
}

void setup() {
  mbuf_zones_start();
  rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  rts_mesh_group_ifstate_init(nullptr);
  rts_stp_ifstate_init(nullptr);
  rts_bd_ifstate_init(nullptr);
  bridge_domain_init_index(nullptr);
  qrv_product_type = 34;  // runs spanning tree
  stp_init_idx(nullptr);
}

// ---- per-family TLV lists ----

constexpr uint32_t kFamilyTypes[] = {161, 162, 163, 164, 165, 166, 190, 193, 194, 196, 208, 209, 216, 223, 224, 244};

int unit_nhrequest(struct rtb *rtb, iff_t *, int, uint8_t, uint8_t, const void *, uint32_t, uint32_t, uint8_t, void *,
                   const uint8_t *, rnh_t **out) {
  *out = rt_table_perm_nh(rtb, RNH_DISCARD);
  return 0;
}
const struct iff_procs unit_procs = {nullptr, unit_nhrequest, nullptr, nullptr, nullptr, nullptr};

void run_family(const uint8_t *data, size_t size) {
  constexpr uint16_t kInstance = 77;
  qrv_cap_p->replica = 0;
  struct rtb *table = bdt::make_table(kInstance);
  if (table == nullptr) fail("instance add");
  qrv_cap_p->replica = (data[0] & 1) != 0;
  ifd_t dev = {};
  snprintf(dev.ifd_name, sizeof dev.ifd_name, "ge-0/0/0");
  dev.ifd_index = 2;
  ifl_t ifl = {};
  ifl.ifl_index = 900;
  ifl.ifl_dev = &dev;
  iff_t iff = {};
  iff.iff_ifl = &ifl;
  iff.iff_af = AF_VPLS;
  iff.iff_rtb_id = kInstance;
  iff.iff_procs = &unit_procs;
  ifl.ifl_iffs = &iff;
  if (itable32_insert(iftable[0], &ifl, &ifl.ifl_index) != 0) fail("unit insert");
  if (vpls_iff_aux_op(&iff, 1, ifl.ifl_index, (data[0] & 2) ? 0 : 1) != 0) fail("record add");
  struct vpls_iff_aux *a = vpls_iff_aux_table(ifl.ifl_index);
  const unsigned nlearn = (data[0] >> 2) & 7;
  for (unsigned i = 0; i < nlearn; i++) {
    struct vpls_l2addr_rec rec = {};
    rec.ifl = ifl.ifl_index;
    rec.len = 8;
    const uint8_t addr[8] = {0, 0, 0x02, 0, 0, 0, 0, static_cast<uint8_t>(i)};
    memcpy(rec.addr, addr, 8);
    if (vpls_learn_l2addr(nullptr, &rec, nullptr) != 0) fail("learning");
    if (i & 1) vpls_learn_lookup(get_vpls_rtb_aux(kInstance), addr, 8)->la_rt->rt_flags |= VIFF_RT_STATIC;
  }
  const size_t n = (size - 1) / 12;
  std::vector<struct rts_msg_info> items(n);
  std::vector<struct rts_msg_info *> list(n);
  size_t counted = 0;
  for (size_t i = 0; i < n; i++) {
    const uint8_t *r = data + 1 + 12 * i;
    uint32_t type;
    memcpy(&type, r, 4);
    items[i] = {};
    items[i].type = (type & 0x100) ? type : kFamilyTypes[type % (sizeof kFamilyTypes / sizeof kFamilyTypes[0])];
    memcpy(&items[i].u, r + 4, 8);
    list[i] = &items[i];
    int changed = 0;
    (void)vpls_iff_set_tlv(&iff, a, &items[i], &changed);
    counted++;
    uint32_t len = 0;
    for (const struct learn_l2addr *e = a->viff_learnt; e != nullptr; e = e->la_next) len++;
    if (len != a->viff_num_learnt) fail("a learned count other than the list's length");
  }
  if (counted != n) fail("a count other than the list's length");
  applied += n;
  int changed = 0;
  (void)vpls_set_iff_tlv_info(&iff, list.data(), static_cast<unsigned>(n), &changed);
  if (vpls_iff_tlv_records(&iff, nullptr) > VIFF_NTLVS) fail("more reported TLVs than the table has");
  qrv_cap_p->replica = 0;
  if (vpls_iff_aux_op(&iff, 3, ifl.ifl_index, 0) != 0) fail("record delete");
  if (vpls_iff_aux_table(ifl.ifl_index) != nullptr) fail("a record outlived its family");
  if (get_vpls_rtb_aux(kInstance)->vaux_num_learnt != 0) fail("a learned entry outlived its record");
  if (table->rtb_counters[RTB_CNT_ROUTES] != 1) fail("a learned route outlived its entry");
  itable32_remove(iftable[0], &ifl.ifl_index);
  if (bdt::delete_table(kInstance) != 0) fail("instance delete");
}

// ---- bridge-domain TLV lists ----

constexpr uint32_t kDomainTypes[] = {BD_TLV_FILTER_INDEX, BD_TLV_SEQUENCE_NO, BD_TLV_CONFIG_FLAGS, BD_TLV_STATE_FLAGS,
                                     BD_TLV_MAX_L2ADDR};

bool domain_type(uint32_t type) {
  for (uint32_t t : kDomainTypes)
    if (t == type) return true;
  return false;
}

void run_domain(const uint8_t *data, size_t size) {
  constexpr uint16_t kInstance = 78;
  qrv_cap_p->replica = 0;
  if (bdt::make_table(kInstance) == nullptr) fail("instance add");
  struct bd_params p = {};
  struct bridge_domain *bd = nullptr;
  if (bd_alloc_index(0, "fuzz-bd", kInstance, &p, &bd) != 0 || bd == nullptr) fail("domain add");
  const uint16_t index = bd->bd_index;
  const bool backup = data[0] & 1;
  qrv_cap_p->replica = backup;
  const uint16_t seq = bd->bd_seq, cfg = bd->bd_cfg_flags, state = bd->bd_state_flags;
  const uint32_t max = bd->bd_max_l2addr;
  const size_t n = (size - 1) / 12;
  std::vector<struct rts_msg_info> items(n);
  std::vector<struct rts_msg_info *> list(n);
  size_t counted = 0, first_bad = n;
  for (size_t i = 0; i < n; i++) {
    const uint8_t *r = data + 1 + 12 * i;
    uint32_t type;
    memcpy(&type, r, 4);
    items[i] = {};
    items[i].type = (type & 0x100) ? type : kDomainTypes[type % (sizeof kDomainTypes / sizeof kDomainTypes[0])];
    memcpy(&items[i].u, r + 4, 8);
    list[i] = &items[i];
    if (!domain_type(items[i].type) && first_bad == n) first_bad = i;
    const int e = bd_tlv_pointchange(index, &list[i], 1);
    if ((e == 0) != domain_type(items[i].type)) fail("a domain TLV answered against its type");
    counted++;
  }
  if (counted != n) fail("a count other than the list's length");
  applied += n;
  if ((bd_tlv_pointchange(index, list.data(), static_cast<uint32_t>(n)) == 0) != (first_bad == n))
    fail("a list that did not stop at its first foreign TLV");
  if (backup && (bd->bd_seq != seq || bd->bd_cfg_flags != cfg || bd->bd_state_flags != state || bd->bd_max_l2addr != max))
    fail("a backup took a value that is the master's");
  if (backup && (data[0] & 2) && bd_change_index(index, &p, list.data(), static_cast<uint32_t>(n), nullptr) != 0)
    fail("a backup's change");
  if (bd_lookup_index(index) != bd) fail("the domain moved");
  qrv_cap_p->replica = 0;
  if (bd_delete_index(index) != 0) fail("domain delete");
  if (bd_lookup_index(index) != nullptr) fail("a domain outlived its delete");
  if (bd_delete_index(index) != ENOENT) fail("a second delete found the domain");
  if (bdt::delete_table(kInstance) != 0) fail("instance delete");
}

// ---- spanning-tree peer messages ----

struct rts_ifcl clients[8];
bool opened[8];

void run_stp(const uint8_t *data, size_t size) {
  const bool backup = data[0] & 1;
  uint16_t idx[4] = {0, 0, 0, 0};
  for (int i = 0; i < 3; i++) {
    struct stp_ifr k = {};
    snprintf(k.name, sizeof k.name, "ge-0/0/%d", i);
    struct stp_params p = {};
    p.state = static_cast<uint8_t>(i);
    struct stp_entry *e = nullptr;
    if (stp_alloc_idx(&k, static_cast<uint16_t>(i + 1), 0, &p, 0, &e) != 0 || e == nullptr) fail("entry add");
    idx[i + 1] = e->index;
  }
  qrv_cap_p->replica = backup;
  const size_t n = (size - 1) / 6;
  size_t counted = 0;
  for (size_t i = 0; i < n; i++) {
    const uint8_t *r = data + 1 + 6 * i;
    const uint16_t index = idx[r[1] % 4];
    const uint8_t a = r[2], b = r[3], c = r[4];
    const unsigned id = r[5] % 8;
    struct rts_ifcl *cl = &clients[id];
    *cl = opened[id] ? *cl : rts_ifcl{};
    cl->rts_ifcl_id = id;
    cl->rts_ifcl_type = (r[5] & 0x80) ? IFSTATE_CLIENT_RE_PEER : IFSTATE_CLIENT_PFE_PEER;
    if (opened[id]) cl->rts_ifcl_type = IFSTATE_CLIENT_PFE_PEER;
    cl->rts_ifcl_interests = 1ull << RTS_IFS_STP;
    struct rts_ifcl *owner = cl;
    switch (r[0] % 7) {
      case 0: stp_handle_epoch_clear(cl, index, a, b); break;
      case 1: stp_handle_latest_clear_epoch_msg(cl, index, a); break;
      case 2: stp_handle_block_complete_msg(cl, index, a); break;
      case 3: {
        struct stp_params p = {};
        p.state = (a & 3) == 3 ? STP_STATE_NO_CHANGE : static_cast<uint8_t>(a & 3);
        p.action = b % 7;
        p.epoch = c;
        p.clear_epoch = static_cast<uint8_t>(c >> 1);
        p.from_epoch = b;
        p.seq = a;
        p.fd = -1;
        (void)stp_change_idx(index, &p, nullptr);
        break;
      }
      case 4:
        if (!opened[id] && cl->rts_ifcl_type == IFSTATE_CLIENT_PFE_PEER) {
          uint64_t wants = cl->rts_ifcl_interests;
          stp_handle_client_open(&owner, &wants);
          opened[id] = true;
        }
        break;
      case 5:
        if (opened[id]) {
          stp_handle_client_close(&owner);
          opened[id] = false;
        }
        break;
      default:
        if (index != 0) (void)stp_delete_idx(index);
        break;
    }
    counted++;
    uint64_t connected = 0;
    for (unsigned k = 0; k < 8; k++)
      if (opened[k]) connected |= 1ull << k;
    // GLOBAL (index 0) is left alone by client events.
    for (uint16_t k : idx)
      if (const struct stp_entry *e = k != 0 ? stp_lookup_idx(k) : nullptr) {
        if (e->epoch >= 64 || e->clear_epoch >= 64) fail("an epoch out of range");
        if (e->ack_pending & ~connected) fail("an entry waits for an engine that is gone");
      }
  }
  if (counted != n) fail("a count other than the list's length");
  applied += n;
  qrv_cap_p->replica = 0;
  for (unsigned k = 0; k < 8; k++)
    if (opened[k]) {
      struct rts_ifcl *owner = &clients[k];
      stp_handle_client_close(&owner);
      opened[k] = false;
    }
  (void)stp_destroy(1);
  for (uint32_t i = 1; i < STP_INDEX_ALL_BUT_GLOBAL; i++) {
    if (stp_lookup_idx(static_cast<uint16_t>(i)) != nullptr) fail("an entry outlived the destroy");
    stp_remove_idx(static_cast<uint16_t>(i));
  }
  if (stp_lookup_idx(0) == nullptr) fail("GLOBAL was destroyed");
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  if ((data[0] & 0xc0) == 0xc0) return run_domain(data, size);
  if (data[0] & 0x80) return run_stp(data, size);
  if (data[0] & 0x40) return run_family(data, size);
  const bool bd_instance = data[0] & 1;
  qrv_cap_p->replica = (data[0] & 2) != 0;
  issu_state = (data[0] & 4) ? 100 : 0;
  // A real instance table whose record the case makes itself, as master
  // or as a backup told what the master numbered.
  const uint16_t id = (data[0] & 8) ? 5 : 2;
  const uint8_t replica = qrv_cap_p->replica;
  qrv_cap_p->replica = 0;
  struct rtb *table = bdt::make_table(id, bd_instance ? VRTB_INST_BD : 0);
  if (table == nullptr) fail("table add");
  if (vpls_rtb_aux_op(table, 3) != 0) fail("the table made no record");
  qrv_cap_p->replica = replica;
  struct vpls_rtb *v = vpls_rtb_of(table);
  auto done = [&] {
    qrv_cap_p->replica = 0;
    if (bdt::delete_table(id) != 0) fail("table delete");
    if (rt_table_get(AF_VPLS, id) != nullptr) fail("a table outlived its delete");
  };
  if (vpls_rtb_aux_op(table, 1) != 0) {
    // A backup told no default domain outside an upgrade: the record is undone.
    if (!qrv_backup_replicated() || bd_instance) fail("record add");
    if (get_vpls_rtb_aux(id) != nullptr) fail("a failed add left its record");
    done();
    return;
  }

  const size_t n = (size - 1) / sizeof(struct vpls_rtb_tlv);
  std::vector<struct vpls_rtb_tlv> list(n);
  if (n != 0) memcpy(list.data(), data + 1, n * sizeof(struct vpls_rtb_tlv));
  if (vpls_tlv_info(1, table, list.data(), static_cast<int>(n)) != static_cast<int>(n))
    fail("a count other than the list's length");
  applied += n;
  const int reported = vpls_tlv_info(255, table, nullptr, 0);
  if (reported != (bd_instance ? 10 : 11)) fail("a report of the wrong length");
  const uint16_t def = v->vrtb_default_bd;
  if (def != 0xffff) {
    const struct bridge_domain *bd = bd_lookup_index(def);
    if (bd == nullptr || bd->bd_rtb_id != id) fail("a default domain that is not the instance's");
  }
  qrv_cap_p->replica = 0;
  if (vpls_rtb_aux_op(table, 3) != 0) fail("record delete");
  if (get_vpls_rtb_aux(id) != nullptr) fail("a record outlived its table");
  if (def != 0xffff && bd_lookup_index(def) != nullptr) fail("the default domain outlived its record");
  if (v->vrtb_nobjects != 0) fail("mesh groups outlived the record");
  done();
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
      list(0x40 | (5 << 2), {{161, 2}, {244, 1}, {165, 1}, {165, 0}, {162, 3}, {194, 2}, {0x1ff, 9}}),
      list(0x41 | (3 << 2), {{162, 7}, {244, 1}, {166, 4}, {164, 1}, {208, 3}, {209, 1}}),
      list(0x42, {{165, 1}, {223, 1}, {216, 1}, {224, 5}, {190, 0}, {196, 0}}),
      list(0xc0, {{0, 7}, {1, 2}, {2, 0x000a000a}, {3, 0x00010001}, {4, 500}}),
      list(0xc3, {{1, 2}, {4, 9}, {0x1ff, 0}, {2, 0x00020002}}),
      {0x80, 3, 1, 0, 1, 0, 0, 4, 2, 0, 0, 0, 3, 3, 1, 2, 0, 0, 3, 0, 1, 1, 3, 0, 0, 1, 3, 4, 0, 3,
       2, 1, 0, 0, 3, 5, 2, 0, 0, 0, 3, 6, 1, 0, 0, 0, 3},
      {0x81, 4, 0, 0, 0, 0, 1, 3, 2, 1, 9, 20, 0, 0, 3, 4, 30, 0, 2, 6, 3, 0, 0, 0, 5},
  };
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r, 0, 64); });
  printf("vpls_tlv_fuzz: %u inputs, %llu records applied\n", rounds, static_cast<unsigned long long>(applied));
  return 0;
}
#endif
