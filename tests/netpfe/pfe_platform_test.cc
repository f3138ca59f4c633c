// The attribute store and the forwarding-side platform layer: the settings
// every product type gets at start-up, the per-peer statistics the hooks
// keep, the reply and save callbacks that fill and fold them, the home-peer
// and listener-index routines, the MAC filter index hooks and the product
// queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../support/leak_check.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_local.h"
#include "idl/rts_idl.h"
#include "net/if_sul.h"
#include "net/if_var_req.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_vc.h"
#include "net/nh_index.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_attrib.h"
#include "netpfe/pic_attrib.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "peer_records.h"
#include "netpfe/pfestat.h"
#include "nettnp/tnp.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/unr.h"

namespace {

// ---- attribute store ----

struct attrib_key key(uint32_t kind, uint32_t id, uint16_t attr) {
  // Zeroing the whole struct first also clears padding and fields not set here, so two keys built
  // from the same three numbers do not differ by stray stack bytes.
  struct attrib_key k;
  memset(&k, 0, sizeof k);
  k.ak_kind = kind;
  k.ak_id = id;
  k.ak_attr = attr;
  return k;
}

// The length comes from av_len, not from a terminator: the cases store their text without its
// closing zero byte.
std::string text_of(const struct attrib_value &v) { return std::string(static_cast<const char *>(v.av_data), v.av_len); }

// Looks for an exact line, newline included, at exactly that priority, starting at index from.
// Callers take from as the log's size just before the step under test, so a line logged earlier
// cannot satisfy the check.
bool log_has(size_t from, int pri, const std::string &line) {
  const auto &log = kmem::log();
  for (size_t i = from; i < log.size(); i++)
    if (log[i].first == pri && log[i].second == line) return true;
  return false;
}

TEST(attrib_store, ASecondStoreKeepsTheFirstBytesUntilItsDelete) {
  const struct attrib_key k = key(ATTRIB_KIND_PIC, 0x4242, 10);
  char first[] = "first", second[] = "other bytes";
  // The lengths 5 and 11 leave out the closing zero of each array.
  const struct attrib_value v1 = {5, first}, v2 = {11, second};
  ASSERT_EQ(attrib_store(&k, &v1), 0);
  first[0] = 'X';  // the store keeps its own copy
  // Storing again under a key that is present succeeds but takes just a reference, and the new
  // bytes are dropped. The entry now counts two, so it outlives the first delete, goes with the
  // second, and a third delete finds nothing.
  ASSERT_EQ(attrib_store(&k, &v2), 0);
  struct attrib_value v = {};
  ASSERT_EQ(attrib_get(&k, &v), 0);
  EXPECT_EQ(text_of(v), "first");
  EXPECT_EQ(attrib_delete(&k), 0);
  ASSERT_EQ(attrib_get(&k, &v), 0) << "one delete leaves the second reference";
  EXPECT_EQ(text_of(v), "first");
  EXPECT_EQ(attrib_delete(&k), 0);
  EXPECT_EQ(attrib_get(&k, &v), ENOENT);
  EXPECT_EQ(attrib_delete(&k), ENOENT);
}

TEST(attrib_store, KindIdentifierAndNumberEachTellEntriesApart) {
  // The second, third and fourth keys differ from the first in one field each: kind, identifier,
  // attribute number. The last shows that zero is an ordinary identifier and number.
  const struct attrib_key keys[] = {key(2, 7, 1), key(3, 7, 1), key(2, 8, 1), key(2, 7, 2), key(2, 0, 0)};
  for (size_t i = 0; i < 5; i++) {
    // The value lives in a local that is gone when the iteration ends, so the reads in the next
    // loop can succeed only from the store's own copies.
    char byte = static_cast<char>('a' + i);
    const struct attrib_value v = {1, &byte};
    ASSERT_EQ(attrib_store(&keys[i], &v), 0);
  }
  for (size_t i = 0; i < 5; i++) {
    struct attrib_value v = {};
    ASSERT_EQ(attrib_get(&keys[i], &v), 0) << i;
    EXPECT_EQ(text_of(v), std::string(1, static_cast<char>('a' + i)));
  }
  for (const auto &k : keys) EXPECT_EQ(attrib_delete(&k), 0);
  // PIC attributes: kind 2 with the 16-bit PIC type id.
  const uint16_t mode = 3;
  // The identifier is cut to 16 bits: 0x10042 is stored as 0x42, which is why the get below finds
  // it under 0x42.
  ASSERT_EQ(attrib_pic_store(0x10042, 10, 2, &mode), 0);
  uint16_t len = 0;
  void *value = nullptr;
  ASSERT_EQ(attrib_pic_get(0x42, 10, &len, &value), 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(*static_cast<uint16_t *>(value), 3);
  struct attrib_value v = {};
  // The PIC routines share the general store, so the same entry is also reached with a plain key
  // of kind ATTRIB_KIND_PIC.
  const struct attrib_key pk = key(ATTRIB_KIND_PIC, 0x42, 10);
  EXPECT_EQ(attrib_get(&pk, &v), 0);
  EXPECT_EQ(attrib_pic_get(0x42, 11, &len, &value), ENOENT);
  EXPECT_EQ(attrib_pic_delete(0x42, 10), 0);
  EXPECT_EQ(attrib_pic_get(0x42, 10, &len, &value), ENOENT);
}

TEST(attrib_store, StepsAreLoggedOnlyWhenDebuggingAndFailuresLeaveNothing) {
  const struct attrib_key k = key(ATTRIB_KIND_PORT, 0x4242, 10);
  // The key prints as kind in decimal, identifier in hexadecimal and attribute number in decimal.
  // The log lines checked further down contain this same text.
  EXPECT_STREQ(attrib_get_key_str(&k), "3|0x4242|10");
  char b = 1;
  const struct attrib_value v = {1, &b};
  size_t from = kmem::log().size();
  ASSERT_EQ(attrib_store(&k, &v), 0);
  ASSERT_EQ(attrib_delete(&k), 0);
  EXPECT_EQ(kmem::log().size(), from) << "quiet without debugging";
  // The four calls take the reference count through 1, 2, 1 and 0, and each step has its own debug
  // line. The switch is a global, so it is turned off again before the failure rounds.
  attrib_store_dbg = 1;
  ASSERT_EQ(attrib_store(&k, &v), 0);
  ASSERT_EQ(attrib_store(&k, &v), 0);
  ASSERT_EQ(attrib_delete(&k), 0);
  ASSERT_EQ(attrib_delete(&k), 0);
  attrib_store_dbg = 0;
  for (const char *line : {"attrib_store: attribute (3|0x4242|10) stored successfully\n",
                           "attrib_store: attrib (3|0x4242|10) found, incrementing ref\n",
                           "attrib_delete: attrib (3|0x4242|10) non-zero ref, keeping node\n",
                           "attrib_delete: attrib (3|0x4242|10) ref is 0, freeing node\n"})
    EXPECT_TRUE(log_has(from, LOG_DEBUG, line)) << line;
  // Either allocation failing: 12, the warning, and no entry left behind.
  for (int nth : {1, 2}) {
    // Both snapshots are retaken for each round, so the warning and the memory balance belong to
    // that round's failure alone. In round 2 the first allocation has succeeded and must be given
    // back, which the comparison of holdings shows.
    from = kmem::log().size();
    const auto before = kmem::holdings();
    kmem::fail_once(nth);
    EXPECT_EQ(attrib_store(&k, &v), ENOMEM) << nth;
    kmem::fail_once(0);
    EXPECT_TRUE(log_has(from, LOG_WARNING, "attrib_store: unable to alloc memory for attrib (3|0x4242|10)\n"));
    EXPECT_EQ(kmem::holdings(), before);
    struct attrib_value out = {};
    EXPECT_EQ(attrib_get(&k, &out), ENOENT);
  }
}

// ---- platform settings ----

enum hooks { NONE, FULL, AGGREGATE, MFILTER };
// Selects the rt_pfe_nh_home_peer routine a row expects. NO_HOME stands for the null pointer that
// reset_settings leaves behind.
enum homes { NO_HOME, MRVN, DERVIL, FENDREL };

// 77 is not a value that a product row expects to be written, so finding it after start-up proves
// that the setting was left alone. The two table limits differ from each other, so a limit put
// into the wrong kind of table would show as well.
constexpr int kSentinel = 77;
constexpr uint32_t kSentinelMax = 5555, kSentinelNhMax = 6666;

// Every setting back to its start value, or to a sentinel where a product
// may leave it alone, so that "unchanged" can be seen.
void reset_settings() {
  // Called by SetUp and TearDown and again between products within a case. Without it, a hook or
  // limit installed for one product would still be there when the next product, which leaves it
  // alone, is checked.
  rt_pfe_transit_host = kSentinel;
  platform_has_mcast_ext = kSentinel;
  stats_peer_type = kSentinel;
  nstats_peers = kSentinel;
  ae_max_links = agg_max_links = kSentinel;
  tnp_detect_collisions = 0;
  platform_supports_agg_nh = kSentinel;
  list_idx_to_unique_idx = nullptr;
  sys_platform_max_pfe_per_lcc = nullptr;
  rt_pfe_nh_home_peer = nullptr;
  if_stats_slot_to_index = nullptr;
  if_pfe_platform_ifd_config = nullptr;
  if_pfe_platform_ifl_config = nullptr;
  if_pfe_platform_ifvc_config = nullptr;
  if_pfe_ifd_stats_reply_callback = nullptr;
  if_pfe_ifl_stats_reply_callback = nullptr;
  if_pfe_agg_link_ifl_stats_reply_callback = nullptr;
  if_pfe_ifvc_stats_reply_callback = nullptr;
  if_pfe_ifd_stats_save_callback = nullptr;
  mfilter_index_add_handle = mfilter_index_remove_handle = nullptr;
  // Filtering products come out of start-up with a map, so the old one is freed before its pointer
  // is cleared. Clearing the pointer alone would lose a map on each pass over products 35 to 46.
  if (mfilter_idx_bmap != nullptr) bit_vector_free(mfilter_idx_bmap);
  mfilter_idx_bmap = nullptr;
  // The services limits go back to usable numbers, not sentinels. EveryProductTypeGetsItsRow
  // expects exactly these for rows without the services flag, so a change here must be made there
  // too.
  services_max_subunits = 4096;
  services_max_service_sets = 4096;
  services_max_service_sets_per_pic = 2000;
  services_max_channels = 8192;
  services_max_ifls = 8192;
  services_output_alias_bit = 0x2000;
  if_pfe_services_tunnel_channel_op_callback = if_pfe_services_channel_op;
  // Six planes, entries 0 to 5. Zero is distinct from the 0xff that start-up writes on the product
  // with planes.
  memset(current_ttp_map, 0, 6);
  memset(&platform_attributes, 0, sizeof platform_attributes);
  // The address 1 is a marker and is not called. Start-up has to replace it with null, which a
  // plain null here could not show.
  platform_vectors.pv_ifd_config = reinterpret_cast<int (*)(ifd_t *, int)>(1);
  for (struct itable32 *t : iftable)
    if (t != nullptr) itable32_set_maxindex(t, kSentinelMax);
  nhid_set_maxidx(kSentinelNhMax);
}

// The product and chassis numbers the settings are read from, kept
// across a case.
class pfe_platform : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interface and next-hop tables are made on first use and stay for later cases, so
    // creation depends on what ran before. The maxima are read after this, when the tables are
    // sure to exist.
    for (auto &t : iftable)
      if (t == nullptr) t = itable32_create(0, 0);
    if (rnhtable == nullptr) nhid_init(0, 0);
    for (int i = 0; i < IF_NAF; i++) saved_ifl_max_[i] = iftable[i]->it32_max;
    saved_nh_max_ = rnhtable->it32_max;
    saved_product_ = qrv_product_type;
    saved_fpc_ = qrv_chassis_max_fpc_slots;
    saved_lcc_ = qrv_router_max_lcc_slots;
    saved_router_fpc_ = qrv_router_max_fpc_slots;
    // These copies have to be taken before reset_settings below, which overwrites several of the
    // saved settings with sentinels.
    saved_sys_re_ = qrv_cap_p->sys_re;
    saved_replica_ = qrv_cap_p->replica;
    saved_transit_ = rt_pfe_transit_host;
    saved_agg_ = agg_max_links;
    // Cases count on these numbers: the slot convertor reduces modulo 12, so 14 gives 2, and the
    // registered attributes are expected to report 16 FPC slots.
    qrv_chassis_max_fpc_slots = 12;
    qrv_router_max_lcc_slots = 4;
    qrv_router_max_fpc_slots = 16;
    // Cleared because the slot convertor is left out when this flag is set. The case that tests
    // this sets it itself.
    qrv_cap_p->sys_re = 0;
    reset_settings();
  }
  void TearDown() override {
    // Has to come first: it frees the MAC filter map but also writes sentinels, which the lines
    // after it replace with usable or saved values for the cases that follow.
    reset_settings();
    platform_vectors = {};
    platform_supports_agg_nh = 1;
    stats_peer_type = nstats_peers = 0;
    platform_has_mcast_ext = 0;
    ae_max_links = 8;
    agg_max_links = saved_agg_;
    rt_pfe_transit_host = saved_transit_;
    qrv_product_type = saved_product_;
    qrv_chassis_max_fpc_slots = saved_fpc_;
    qrv_router_max_lcc_slots = saved_lcc_;
    qrv_router_max_fpc_slots = saved_router_fpc_;
    qrv_cap_p->sys_re = saved_sys_re_;
    qrv_cap_p->replica = saved_replica_;
    // Through the tables' own routine: it lifts the limit the last maximum
    // put on its block, which a plain store of the field would leave.
    for (int i = 0; i < IF_NAF; i++) itable32_set_maxindex(iftable[i], saved_ifl_max_[i]);
    nhid_set_maxidx(saved_nh_max_);
    // Removes the records a case left attached, such as the two engines of the address case, so
    // that a later case does not find them by type and index.
    peer_records::reset();
    // Frees the context block alone. What hangs from it, such as per_peer_counters and
    // remote_counters, has to be released by the case beforehand. The devices belong to h_, which
    // lives until the fixture is destroyed.
    for (ifd_t *d : contexts_) {
      if (d->ifd_pfe != nullptr) kern_free(d->ifd_pfe, M_DEVBUF);
      d->ifd_pfe = nullptr;
    }
  }

  void start(int product) {
    // The product number has to be in place before ifinit_platform, which chooses the settings by
    // it. A failed ASSERT here leaves just this helper, and the calling case goes on.
    qrv_product_type = product;
    ASSERT_EQ(ifinit_platform(), 0);
  }

  // A device the engines serve: port type, FPC slot 0 and a context with
  // `queues` egress queues.
  ifd_t *pfe_device(const std::string &name, uint16_t index, uint16_t porttype, uint16_t queues = 8) {
    ifd_t *d = h_.device(name, index);
    // Port type and slot together decide whether the hooks give a device storage. Slot 0 counts as
    // being on an FPC; IFM_FPC_NONE is the value for a device that is not.
    d->ifd_porttype = porttype;
    d->ifd_media.ifm_fpc_slot = 0;
    give_context(d, queues);
    return d;
  }
  void give_context(ifd_t *d, uint16_t queues) {
    // The zeroed block starts without counter arrays, remote counters or an lsi flag. Call this
    // once per device: a second call would replace the pointer and lose the first block, since
    // TearDown frees just what ifd_pfe points to.
    d->ifd_pfe = static_cast<struct if_pfe_ifd_context *>(
        kern_malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_WAITOK | M_ZERO));
    d->ifd_pfe->queues = queues;
    contexts_.push_back(d);
  }

  iftest::hierarchy h_;
  std::vector<ifd_t *> contexts_;
  uint32_t saved_ifl_max_[IF_NAF] = {}, saved_nh_max_ = 0;
  int saved_product_ = 0, saved_fpc_ = 0, saved_lcc_ = 0, saved_router_fpc_ = 0, saved_sys_re_ = 0,
      saved_replica_ = 0, saved_transit_ = 0, saved_agg_ = 0;
};

// One row covers the products that end up with identical settings. The flags come last, so a row
// may stop early and the flags it leaves out are false.
struct product_expect {
  std::vector<int> products;
  int transit;
  uint32_t ifl_max, nh_max;
  int mcast;
  uint32_t peer_type, npeers;
  hooks hook_set;
  homes home;
  int links;
  bool slot_convertor, ttp_planes, services, soltane, mfilter, collisions;
};

// Both ends are included: range(35, 44) gives ten products.
std::vector<int> range(int lo, int hi) {
  std::vector<int> v;
  for (int i = lo; i <= hi; i++) v.push_back(i);
  return v;
}

const std::vector<product_expect> &product_table() {
  // Short names for cells that start-up must leave alone. S and P are the same 77, as int and as
  // unsigned, to match the fields they fill.
  constexpr int S = kSentinel;
  constexpr uint32_t M = kSentinelMax, N = kSentinelNhMax, P = kSentinel;
  // Cells are matched to fields by position, so a new field belongs at the end of product_expect
  // or every row shifts. Read the row for 7, 8 and 12 as: transit 0, limits 32766 and 1048574,
  // multicast extension 1, statistics from 12 peers of type 5, aggregate hooks, mrvn home peer, 16
  // links and the slot convertor.
  static const std::vector<product_expect> rows = {
      {{0, 11}, 0, M, N, S, P, P, NONE, NO_HOME, S},
      {{1}, 1, M, N, S, P, P, NONE, NO_HOME, S},
      {{2, 3, 4, 5, 14, 15}, 0, 16382, 262142, 0, P, P, NONE, NO_HOME, S},
      {{6}, 0, 16382, 262142, 0, 2, 4, FULL, NO_HOME, S},
      {{9}, 0, 16382, 262142, 0, 2, 2, FULL, NO_HOME, S},
      {{7, 8, 12}, 0, 32766, 1048574, 1, 5, 12, AGGREGATE, MRVN, 16, true},
      {{10}, 0, 32766, 1048574, 1, 12, 4, AGGREGATE, MRVN, 16},
      {{13}, 0, 32766, 1048574, 1, P, P, NONE, MRVN, 16},
      {{20}, 0, 32766, 1048574, 1, 14, 6, FULL, DERVIL, 16, false, true, true},
      {{21, 33, 48}, 0, 65534, 1048574, 1, 17, 12, AGGREGATE, FENDREL, 16, false, false, true},
      {{34, 47, 50, 51}, 0, 65534, 1048574, 1, P, P, NONE, FENDREL, 16, false, false, false, true},
      {range(35, 44), 1, M, N, S, P, P, MFILTER, NO_HOME, S, false, false, false, false, true},
      {{45, 46}, 1, M, N, S, P, P, MFILTER, NO_HOME, 12, false, false, false, false, true},
      {{19, 49, 56, 57, 99}, S, M, N, S, P, P, NONE, NO_HOME, S},
      {{16, 17, 18, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 52, 53, 54, 55}, 1, 16382, 262142, S, P, P, NONE, NO_HOME, S, false, false, false,
       false, false, true},
  };
  return rows;
}

TEST_F(pfe_platform, EveryProductTypeGetsItsRow) {
  // Numbers 0 to 55 have to appear in the table. The table also holds 56, 57 and 99, which are
  // checked like the others but not recorded, as they lie beyond this vector.
  std::vector<bool> seen(56);
  for (const product_expect &e : product_table())
    for (int product : e.products) {
      SCOPED_TRACE("product " + std::to_string(product));
      if (product < 56) seen[product] = true;
      // Needed for each product: otherwise a setting this one leaves alone would show the previous
      // product's value in place of the sentinel.
      reset_settings();
      start(product);
      EXPECT_EQ(rt_pfe_transit_host, e.transit);
      EXPECT_EQ(iftable[0]->it32_max, e.ifl_max);
      // The first and the last address family's table stand for the whole array.
      EXPECT_EQ(iftable[IF_NAF - 1]->it32_max, e.ifl_max);
      EXPECT_EQ(nhid_get_rnhtable_maxindex(), e.nh_max);
      EXPECT_EQ(platform_has_mcast_ext, e.mcast);
      EXPECT_EQ(stats_peer_type, e.peer_type);
      EXPECT_EQ(nstats_peers, e.npeers);
      EXPECT_EQ(if_pfe_platform_nstats_peer_count(), e.npeers);
      // The hook sets.
      const bool full = e.hook_set == FULL, aggr = e.hook_set == AGGREGATE, mf = e.hook_set == MFILTER;
      // FULL expects the device, unit and circuit hooks with all their replies and the save.
      // AGGREGATE expects the device hook and device reply plus a unit hook of its own. MFILTER
      // expects a unit hook and the two index handles, with no statistics hooks.
      EXPECT_EQ(if_pfe_platform_ifd_config, full || aggr ? if_pfe_platform_spec_ifd_config : nullptr);
      EXPECT_EQ(if_pfe_platform_ifl_config, full   ? if_pfe_platform_spec_ifl_config
                                            : aggr ? if_pfe_platform_spec_aggr_ifl_config
                                            : mf   ? if_pfe_brimwold_spec_ifl_config
                                                   : nullptr);
      EXPECT_EQ(if_pfe_platform_ifvc_config, full ? if_pfe_platform_spec_ifvc_config : nullptr);
      EXPECT_EQ(if_pfe_ifd_stats_reply_callback, full || aggr ? if_pfe_ifd_stats_platform_reply : nullptr);
      EXPECT_EQ(if_pfe_ifl_stats_reply_callback, full ? if_pfe_ifl_stats_platform_reply : nullptr);
      EXPECT_EQ(if_pfe_agg_link_ifl_stats_reply_callback, full ? if_pfe_agg_link_ifl_stats_platform_reply : nullptr);
      EXPECT_EQ(if_pfe_ifvc_stats_reply_callback, full ? if_pfe_ifvc_stats_platform_reply : nullptr);
      EXPECT_EQ(if_pfe_ifd_stats_save_callback, full ? if_pfe_ifd_stats_platform_save : nullptr);
      EXPECT_EQ(mfilter_index_add_handle, mf ? if_pfe_add_mac_mfilter_index : nullptr);
      EXPECT_EQ(mfilter_index_remove_handle, mf ? if_pfe_remove_mac_mfilter_index : nullptr);
      // The map exists exactly where the mfilter flag is set, and the same rows are the ones that
      // turn aggregate next hops off in the check below.
      EXPECT_EQ(mfilter_idx_bmap != nullptr, e.mfilter);
      EXPECT_EQ(platform_supports_agg_nh, e.mfilter ? 0 : 1);
      // Home peer and bundle limits.
      EXPECT_EQ(rt_pfe_nh_home_peer, e.home == MRVN      ? rt_pfe_nh_home_peer_mrvn
                                     : e.home == DERVIL  ? rt_pfe_nh_home_peer_dervil
                                     : e.home == FENDREL ? rt_pfe_nh_home_peer_fendrel
                                                         : nullptr);
      // Both link limits are expected to move together: 16 on most rows that set them, 12 on
      // products 45 and 46, and the sentinel elsewhere.
      EXPECT_EQ(ae_max_links, e.links);
      EXPECT_EQ(agg_max_links, e.links);
      // Further settings.
      EXPECT_EQ(if_stats_slot_to_index, e.slot_convertor ? if_stats_slot_to_index_convertor : nullptr);
      // Checks the first and last of the six planes. They were reset to 0, so 0xff means that
      // start-up marked them.
      EXPECT_EQ(current_ttp_map[0] == 0xff && current_ttp_map[5] == 0xff, e.ttp_planes);
      EXPECT_EQ(services_max_channels, e.services ? 65534u : 8192u);
      EXPECT_EQ(services_max_subunits, e.services ? 16383u : 4096u);
      EXPECT_EQ(services_max_service_sets, e.services ? 16384u : 4096u);
      EXPECT_EQ(services_max_service_sets_per_pic, e.services ? 6000u : 2000u);
      EXPECT_EQ(services_max_ifls, e.services ? 65534u : 8192u);
      EXPECT_EQ(services_output_alias_bit, e.services ? 0x8000u : 0x2000u);
      EXPECT_EQ(if_pfe_services_tunnel_channel_op_callback,
                e.services ? if_pfe_services_tunnel_channel_op : if_pfe_services_channel_op);
      EXPECT_EQ(list_idx_to_unique_idx, e.soltane ? list_idx_to_unique_idx_soltane : list_idx_to_unique_idx_default);
      EXPECT_EQ(sys_platform_max_pfe_per_lcc, e.soltane ? sys_platform_max_pfe_per_lcc_soltane : nullptr);
      EXPECT_EQ(tnp_detect_collisions, e.collisions ? 1 : 0);
      // Every product registers the same attributes and empty vectors.
      EXPECT_EQ(platform_attributes.pa_max_fpc_slots, 16u);
      EXPECT_EQ(platform_attributes.pa_per_fpc, 4u);
      EXPECT_EQ(platform_attributes.pa_flags, 0u);
      // Null here proves that start-up replaced the marker address 1 left by reset_settings.
      EXPECT_EQ(platform_vectors.pv_ifd_config, nullptr);
    }
  // Catches a product below 56 that was left out of the table, which the loop above could not
  // notice.
  for (int p = 0; p < 56; p++) EXPECT_TRUE(seen[p]) << "product " << p << " has no row";
}

TEST_F(pfe_platform, TheSlotConvertorIsLeftOutOnASystemRoutingEngine) {
  // Products 7 and 8 share a table row, convertor included, so the flag alone explains why one
  // start installs the convertor and the other does not.
  qrv_cap_p->sys_re = 1;
  start(7);
  EXPECT_EQ(if_stats_slot_to_index, nullptr);
  reset_settings();
  qrv_cap_p->sys_re = 0;
  start(8);
  ASSERT_EQ(if_stats_slot_to_index, if_stats_slot_to_index_convertor);
  EXPECT_EQ(if_stats_slot_to_index(14), 2u) << "slot modulo the chassis's 12 FPC slots";
  EXPECT_EQ(if_stats_slot_to_index(11), 11u);
}

TEST_F(pfe_platform, StartUpInitialisesTheAttributeStoreAndKeepsEarlierLimitsOnUnchangedProducts) {
  const uint16_t v = 1;
  {
    // Start-up drops an entry stored before it ran, node and blob: in a
    // booted kernel nothing stores one that early (engines connect later).
    leak_check::unreported_allocations before_start;
    ASSERT_EQ(attrib_pic_store(5, 5, 2, &v), 0);
  }
  // Product 19 belongs to the row that keeps the sentinels, so what is still checked as written
  // here is what start-up does for it regardless: an empty store, aggregate next hops on and the
  // default index routine.
  start(19);
  uint16_t len;
  void *value;
  EXPECT_EQ(attrib_pic_get(5, 5, &len, &value), ENOENT) << "start-up leaves the store empty";
  EXPECT_EQ(iftable[0]->it32_max, kSentinelMax);
  EXPECT_EQ(rt_pfe_transit_host, kSentinel);
  EXPECT_EQ(platform_supports_agg_nh, 1);
  EXPECT_EQ(list_idx_to_unique_idx, list_idx_to_unique_idx_default);
}

// ---- the PFE-device test and the storage hooks ----

TEST_F(pfe_platform, ThePfeDeviceTestDecidesWhoGetsStorageAndAnAddress) {
  // Product 6 installs the full hook set, so the device hook is reached through its pointer as the
  // interface layer would reach it.
  start(6);
  const struct {
    const char *what;
    uint16_t porttype;
    uint8_t fpc;
    bool context;
    bool ifd_storage;  // the ifd hook allocates
    uint32_t addrlen;  // the ifvc hook and the address exclude 107 too
  } rows[] = {
      {"an engine port", 5, 0, true, true, 4},
      {"unknown port type", 0, 0, true, false, 0},
      {"port type 37", 37, 0, true, false, 0},
      {"not on an FPC", 5, IFM_FPC_NONE, true, false, 0},
      {"bundle off the FPCs", 29, IFM_FPC_NONE, true, true, 4},
      {"port type 106 off the FPCs", 106, IFM_FPC_NONE, true, true, 4},
      {"no context", 5, 0, false, false, 0},
      {"port type 79", 79, 0, true, false, 0},
      {"port type 107", 107, 0, true, true, 0},
      {"port type 107 without context", 107, 0, false, true, 0},
      {"bundle without context", 30, IFM_FPC_NONE, false, true, 0},
  };
  uint16_t index = 10;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    ifd_t *d = h_.device(std::string("dev") + std::to_string(index), index);
    index++;
    d->ifd_porttype = r.porttype;
    d->ifd_media.ifm_fpc_slot = r.fpc;
    if (r.context) give_context(d, 4);
    // The hook returns 0 whether or not the device qualifies, so the two pointers below are the
    // evidence, not the return value. Both must be set or both null.
    ASSERT_EQ(if_pfe_platform_ifd_config(d, IFOP_ADD), 0);
    EXPECT_EQ(d->ifd_plat_resid != nullptr, r.ifd_storage);
    EXPECT_EQ(d->ifd_plat_peers != nullptr, r.ifd_storage);
    EXPECT_EQ(if_pfe_get_ifd_pfe_addrlen(d), r.addrlen);
    // The delete is run on the rows that got no storage as well, and has to succeed there with
    // nothing to free.
    EXPECT_EQ(if_pfe_platform_ifd_config(d, IFOP_DELETE), 0);
    EXPECT_EQ(d->ifd_plat_resid, nullptr);
    EXPECT_EQ(d->ifd_plat_peers, nullptr);
  }
  EXPECT_EQ(if_pfe_get_ifd_pfe_addrlen(nullptr), 0u);
  // Link type 26 qualifies a device only on product 20.
  ifd_t *d = h_.device("lnk26", 40);
  d->ifd_media.ifd_link = 26;
  // The product is still 6 here, so link type 26 does not count. Assigning 20 below without a new
  // start is enough, because the test reads the product number when the hook is called.
  ASSERT_EQ(if_pfe_platform_spec_ifd_config(d, IFOP_ADD), 0);
  EXPECT_EQ(d->ifd_plat_resid, nullptr);
  qrv_product_type = 20;
  ASSERT_EQ(if_pfe_platform_spec_ifd_config(d, IFOP_ADD), 0);
  EXPECT_NE(d->ifd_plat_resid, nullptr);
  EXPECT_EQ(if_pfe_platform_spec_ifd_config(d, IFOP_DELETE), 0);
}

TEST_F(pfe_platform, Product21KeepsPerPeerStatisticsForBundlesOnly) {
  start(21);
  // The two devices differ in port type: 29 is treated as a bundle and 5 as an ordinary port. Both
  // have a context and sit on slot 0, so the port type decides.
  ifd_t *ae = pfe_device("ae0", 20, 29, 8);
  ifd_t *ge = pfe_device("ge0", 21, 5, 8);
  ASSERT_EQ(if_pfe_platform_ifd_config(ae, IFOP_ADD), 0);
  ASSERT_EQ(if_pfe_platform_ifd_config(ge, IFOP_ADD), 0);
  EXPECT_EQ(ge->ifd_plat_resid, nullptr);
  EXPECT_EQ(ge->ifd_pfe->per_peer_counters, nullptr);
  ASSERT_NE(ae->ifd_plat_resid, nullptr);
  ASSERT_NE(ae->ifd_plat_peers, nullptr);
  // per_peer_counters is an array of record pointers with one entry per statistics peer, 12 on
  // this product. Each record's egress and chassis blocks take their size from the context's
  // queues, 8 here.
  auto **recs = static_cast<struct if_pfe_counters **>(ae->ifd_pfe->per_peer_counters);
  ASSERT_NE(recs, nullptr);
  for (uint32_t i = 0; i < 12; i++) {
    ASSERT_NE(ae->ifd_plat_peers[i], nullptr) << i;
    ASSERT_NE(recs[i], nullptr) << i;
    EXPECT_EQ(recs[i]->pc_egress->qb_count, 8) << i;
    EXPECT_EQ(recs[i]->pc_chassis->qb_count, 8) << i;
  }
  EXPECT_EQ(if_pfe_platform_ifd_config(ae, IFOP_CHANGE), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_platform_ifd_config(ae, IFOP_DELETE), 0);
  EXPECT_EQ(ae->ifd_pfe->per_peer_counters, nullptr);
  // The bundle's units keep theirs where the aggregate core does.
  ifl_t *u = h_.unit(ae, 0, 100);
  // The bundle's own storage was released just above, so this also shows that a unit's storage
  // does not depend on its device's.
  ASSERT_EQ(if_pfe_platform_ifl_config(ae, u, IFOP_ADD), 0);
  ASSERT_NE(u->ifl_plat_resid, nullptr);
  // The routine returns the address of the unit's array pointer, hence the dereference. Index 11
  // below is the last of the 12 peers. After the detach the pointer itself has to be null, so it
  // is read again.
  struct if_pfe_ifstats **peers = *if_pfe_aggr_get_stats_addr(u);
  ASSERT_NE(peers, nullptr);
  EXPECT_NE(peers[11], nullptr);
  EXPECT_EQ(if_pfe_platform_ifl_config(nullptr, u, IFOP_DELETE), 0) << "a detach names no device";
  EXPECT_EQ(*if_pfe_aggr_get_stats_addr(u), nullptr);
  ifl_t *g = h_.unit(ge, 0, 101);
  // A unit of an ordinary port is accepted with 0 on this product but gets no storage.
  ASSERT_EQ(if_pfe_platform_ifl_config(ge, g, IFOP_ADD), 0);
  EXPECT_EQ(g->ifl_plat_resid, nullptr);
}

TEST_F(pfe_platform, AFailedAllocationLeavesNothingBehind) {
  start(6);
  ifd_t *d = pfe_device("so0", 30, 5, 4);
  ifl_t *u = h_.unit(d, 0, 110);
  struct ifvc vc = {};
  vc.ifvc_ifl = u;
  // Device: 1 residual, 1 array + 4 blocks, 1 array + 4 x (record, 2 blocks).
  for (int nth = 1; nth <= 19; nth++) {
    SCOPED_TRACE(nth);
    // With four peers the device takes 1 + 5 + 13 = 19 allocations, so the loop reaches each point
    // of failure. The snapshot is taken anew per round, and a block left over from a half-finished
    // attach would make the two holdings differ.
    const auto before = kmem::holdings();
    kmem::fail_once(nth);
    EXPECT_EQ(if_pfe_platform_ifd_config(d, IFOP_ADD), ENOMEM);
    kmem::fail_once(0);
    EXPECT_EQ(d->ifd_plat_resid, nullptr);
    EXPECT_EQ(d->ifd_plat_peers, nullptr);
    EXPECT_EQ(d->ifd_pfe->per_peer_counters, nullptr);
    EXPECT_EQ(kmem::holdings(), before);
  }
  // Unit and circuit: 1 residual, 1 array + 4 blocks.
  for (int nth = 1; nth <= 6; nth++) {
    SCOPED_TRACE(nth);
    const auto before = kmem::holdings();
    // The unit takes 1 + 5 = 6 allocations, and so does the circuit. The failure is used up by the
    // unit's attach, so it is armed again for the circuit below.
    kmem::fail_once(nth);
    EXPECT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_ADD), ENOMEM);
    kmem::fail_once(0);
    EXPECT_EQ(u->ifl_platform_data, nullptr);
    EXPECT_EQ(u->ifl_plat_resid, nullptr);
    const size_t from = kmem::log().size();
    kmem::fail_once(nth);
    EXPECT_EQ(if_pfe_platform_ifvc_config(&vc, IFOP_ADD), ENOMEM);
    kmem::fail_once(0);
    // The circuit's hook logs the critical line when the array or one of its blocks fails, but
    // says nothing when the residual, its first allocation, does.
    EXPECT_EQ(log_has(from, LOG_CRIT, "Unable to allocate memory for ifvc stats\n"), nth > 1);
    EXPECT_EQ(vc.ifvc_plat_resid, nullptr);
    EXPECT_EQ(vc.ifvc_plat_peers, nullptr);
    EXPECT_EQ(kmem::holdings(), before);
  }
  // Operations other than add and delete are refused, by the circuit's hook and by the unit's.
  EXPECT_EQ(if_pfe_platform_ifvc_config(&vc, 2), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_platform_ifl_config(d, u, 4), EOPNOTSUPP);
}

TEST_F(pfe_platform, ADetachReleasesTheStorageOfAnObjectThatNoLongerQualifies) {
  start(6);
  ifd_t *d = pfe_device("so8", 45, 5, 2);
  ifl_t *u = h_.unit(d, 0, 200);
  struct ifvc vc = {};
  vc.ifvc_ifl = u;
  // Taken after the device, its context and the unit exist but before the three hooks run, so that
  // the last check covers exactly what the hooks allocated.
  const auto before = kmem::holdings();
  ASSERT_EQ(if_pfe_platform_ifd_config(d, IFOP_ADD), 0);
  ASSERT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_ADD), 0);
  ASSERT_EQ(if_pfe_platform_ifvc_config(&vc, IFOP_ADD), 0);
  ASSERT_NE(d->ifd_plat_resid, nullptr);
  // Port type 0 fails the test that gave the device its storage. The deletes must therefore go by
  // the pointers that are set; a delete that asked the same test again would skip the device and
  // leak its blocks.
  d->ifd_porttype = 0;  // changed since the attach
  EXPECT_EQ(if_pfe_platform_ifvc_config(&vc, IFOP_DELETE), 0);
  EXPECT_EQ(if_pfe_platform_ifl_config(nullptr, u, IFOP_DELETE), 0);
  EXPECT_EQ(if_pfe_platform_ifd_config(d, IFOP_DELETE), 0);
  EXPECT_EQ(d->ifd_plat_resid, nullptr);
  EXPECT_EQ(d->ifd_pfe->per_peer_counters, nullptr);
  EXPECT_EQ(u->ifl_platform_data, nullptr);
  EXPECT_EQ(vc.ifvc_plat_peers, nullptr);
  EXPECT_EQ(kmem::holdings(), before);
}

// ---- replies ----

struct reply {
  std::vector<uint8_t> buf;
  reply(uint16_t subtype, size_t body) : buf(sizeof(struct ipc_msg_hdr) + body) {
    hdr()->type = 3;
    hdr()->subtype = subtype;
    // The length counts the header as well as the body. Device and circuit callbacks receive a
    // pointer to this header and no size, so this field is what they have to go by.
    hdr()->length = static_cast<uint16_t>(buf.size());
  }
  struct ipc_msg_hdr *hdr() { return reinterpret_cast<struct ipc_msg_hdr *>(buf.data()); }
  uint8_t *body() { return buf.data() + sizeof(struct ipc_msg_hdr); }
  // Offsets count from the body, not from the header. The copies are in host byte order, and
  // memcpy avoids relying on the buffer's alignment.
  void put64(size_t off, uint64_t v) { memcpy(body() + off, &v, 8); }
  void put32(size_t off, uint32_t v) { memcpy(body() + off, &v, 4); }
  void put16(size_t off, uint16_t v) { memcpy(body() + off, &v, 2); }
};

// A bare record that is not attached to the peer layer. That is enough for the statistics
// callbacks, which are handed the peer directly and choose the block by its type and slot;
// routines that look a peer up need peer_records instead.
struct pfe_peer engine(uint32_t type, uint32_t slot) {
  struct pfe_peer p = {};
  p.peer_type = type;
  p.peer_slot = slot;
  return p;
}

// Reads the block as a run of 64-bit counters starting at is_ibytes, so counter n lies 8 * n bytes
// further on. The cases use numbers 0 to 11.
uint64_t counter(const struct if_pfe_ifstats *s, int n) { return (&s->is_ibytes)[n]; }

// Counters 0-11 of an IFD statistics reply: each field holds its own offset.
reply ifd_stats_reply() {
  reply r(IF_MSG_IFD_STATS, IF_REPLY_IFD_STATS_LEN);
  for (size_t off : {128, 136, 144, 152, 160, 168, 176, 184, 248, 256}) r.put64(off, off);
  r.put64(192, 0xbad);  // not a counter this layer keeps
  return r;
}

TEST_F(pfe_platform, IfdStatisticsRepliesFillThePeersBlock) {
  start(6);
  ifd_t *d = pfe_device("so1", 31, 5, 4);
  ASSERT_EQ(if_pfe_platform_ifd_config(d, IFOP_ADD), 0);
  reply r = ifd_stats_reply();
  // Type 2 is the statistics peer type of product 6, and slot 1 is one of its four blocks.
  struct pfe_peer p = engine(2, 1);
  if_pfe_ifd_stats_reply_callback(d, &p, r.hdr(), nullptr);
  const struct if_pfe_ifstats *b = d->ifd_plat_peers[1];
  // The reply holds its own offsets as values, so this list reads as a map: counter 0 comes from
  // offset 144, counter 1 from 152, counter 2 from 128. Counters 8 and 9 have no source in the
  // reply and stay 0.
  const uint64_t want[12] = {144, 152, 128, 136, 168, 184, 160, 176, 0, 0, 248, 256};
  for (int i = 0; i < 12; i++) EXPECT_EQ(counter(b, i), want[i]) << i;
  // A second reply overwrites.
  if_pfe_ifd_stats_reply_callback(d, &p, r.hdr(), nullptr);
  EXPECT_EQ(counter(b, 0), 144u);
  // Other peer types, slots beyond the array and short replies are ignored.
  struct pfe_peer other = engine(5, 2), beyond = engine(2, 4);
  if_pfe_ifd_stats_reply_callback(d, &other, r.hdr(), nullptr);
  if_pfe_ifd_stats_reply_callback(d, &beyond, r.hdr(), nullptr);
  reply shorter(IF_MSG_IFD_STATS, 200);
  struct pfe_peer p0 = engine(2, 0);
  if_pfe_ifd_stats_reply_callback(d, &p0, shorter.hdr(), nullptr);
  // A full-length copy of a good body under another subtype, so the subtype is the one reason to
  // ignore it.
  reply unknown(IF_MSG_IFD_ALARM_ASSERT, IF_REPLY_IFD_STATS_LEN);
  memcpy(unknown.body(), r.body(), IF_REPLY_IFD_STATS_LEN);
  if_pfe_ifd_stats_reply_callback(d, &p0, unknown.hdr(), nullptr);
  for (uint32_t i : {0u, 2u})
    for (int c = 0; c < 12; c++) EXPECT_EQ(counter(d->ifd_plat_peers[i], c), 0u) << i << " " << c;
  EXPECT_EQ(if_pfe_platform_ifd_config(d, IFOP_DELETE), 0);
}

TEST_F(pfe_platform, BundleRepliesOnAggregateProductsAddIntoTheRequestsAccumulator) {
  start(21);
  ifd_t *ae = pfe_device("ae1", 32, 29, 4);
  ifd_t *ge = pfe_device("ge1", 33, 5, 4);
  ASSERT_EQ(if_pfe_platform_ifd_config(ae, IFOP_ADD), 0);
  struct pfestat_req *req = nullptr;
  // The request carries an accumulator with one block per statistics slot, 12 on product 21.
  // Replies are added there while the request runs, and the bundle's own blocks stay untouched.
  ASSERT_EQ(ifd_ae_pfestat_req_alloc(&req, IF_PFESTAT_AE_SIZE, 0, nullptr, nullptr, ae), 0);
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  ASSERT_EQ(x->ps_nslots, 12u);
  reply r = ifd_stats_reply();
  struct pfe_peer p = engine(17, 3);
  if_pfe_ifd_stats_reply_callback(ae, &p, r.hdr(), req);
  if_pfe_ifd_stats_reply_callback(ae, &p, r.hdr(), req);
  // Two replies of 144 give 288, and two of 256 give 512 for counter 11.
  EXPECT_EQ(counter(x->ps_slots[3], 0), 288u) << "added, twice";
  EXPECT_EQ(counter(x->ps_slots[3], 11), 512u);
  EXPECT_EQ(counter(ae->ifd_plat_peers[3], 0), 0u);
  // Flag bit 1 of the request: the bundle's own block, overwritten.
  req->flags |= 0x2;
  if_pfe_ifd_stats_reply_callback(ae, &p, r.hdr(), req);
  EXPECT_EQ(counter(x->ps_slots[3], 0), 288u);
  EXPECT_EQ(counter(ae->ifd_plat_peers[3], 0), 144u);
  // A port of another type is not handled on this product, even with
  // storage of its own.
  ASSERT_EQ(if_pfe_peer_ifstats_alloc(12, &ge->ifd_plat_peers), 0);
  // Back to accumulating, so that both places a reply could land in are checked below.
  req->flags &= ~0x2;
  if_pfe_ifd_stats_platform_reply(ge, &p, r.hdr(), req);
  EXPECT_EQ(counter(ge->ifd_plat_peers[3], 0), 0u);
  EXPECT_EQ(counter(x->ps_slots[3], 0), 288u);
  if_pfe_peer_ifstats_free(12, &ge->ifd_plat_peers);
  EXPECT_EQ(ge->ifd_plat_peers, nullptr);
  ifd_pfestat_req_free(req, ae);
  EXPECT_EQ(if_pfe_platform_ifd_config(ae, IFOP_DELETE), 0);
}

TEST_F(pfe_platform, BchipRepliesFillThePeersCountersRecordAndItsLsiBlock) {
  start(9);
  ifd_t *d = pfe_device("so2", 34, 5, 2);
  d->ifd_pfe->lsi_stats = 1;
  ASSERT_EQ(if_pfe_platform_ifd_config(d, IFOP_ADD), 0);
  reply r(IF_MSG_IFD_BCHIP_STATS, IF_REPLY_BCHIP_LEN);
  for (size_t off = 12; off <= 44; off += 4) r.put32(off, static_cast<uint32_t>(off));
  // These two values need more than 32 bits, so a copy through a narrower type would lose them.
  r.put64(72, 0x7200000000ull);
  r.put64(80, 0x8000000000ull);
  r.put64(88, 88);
  r.put64(96, 96);
  r.put64(104, 104);
  r.put32(112, 112);
  struct pfe_peer p = engine(2, 1);
  if_pfe_ifd_stats_reply_callback(d, &p, r.hdr(), nullptr);
  auto **recs = static_cast<struct if_pfe_counters **>(d->ifd_pfe->per_peer_counters);
  const struct if_pfe_counters *c = recs[1];
  // Offsets again serve as values: the first two words are swapped, 16 before 12, the word at 40
  // is not kept, and entry 8 has no source. The two 64-bit fields land in entries 9 and 10.
  const uint64_t want[11] = {16, 12, 20, 24, 28, 32, 36, 44, 0, 0x7200000000ull, 0x8000000000ull};
  for (int i = 0; i < 11; i++) EXPECT_EQ(c->pc_traffic[i], want[i]) << i;
  // The attach left pc_lsi empty: peer 0, which sent no reply, still has none below, while this
  // peer's reply made its block.
  ASSERT_NE(c->pc_lsi, nullptr) << "made on demand";
  EXPECT_EQ(c->pc_lsi->lsi_counter[0], 88u);
  EXPECT_EQ(c->pc_lsi->lsi_counter[2], 104u);
  EXPECT_EQ(c->pc_lsi->lsi_word, 112u);
  EXPECT_EQ(recs[0]->pc_lsi, nullptr);
  EXPECT_EQ(if_pfe_platform_ifd_config(d, IFOP_DELETE), 0);
}

TEST_F(pfe_platform, QueueRepliesAddAndChassisQueueRepliesOverwriteTheirQueues) {
  start(6);
  ifd_t *d = pfe_device("so3", 35, 5, 8);
  ASSERT_EQ(if_pfe_platform_ifd_config(d, IFOP_ADD), 0);
  auto **recs = static_cast<struct if_pfe_counters **>(d->ifd_pfe->per_peer_counters);
  struct pfe_peer p = engine(2, 2);
  // Queues 2 and 3 in one reply.
  struct if_pfe_q_stats_entry e = {};
  e.qe_c0 = 1000;
  e.qe_c3 = 3;
  e.qe_a[2] = 42;
  // A queue reply is a fixed part of 232 bytes followed by 200 bytes per queue. The 16-bit fields
  // at 20 and 22 give the first queue and the number of queues, so 2 and 2 mean queues 2 and 3.
  reply q(IF_MSG_IFD_Q_STATS, 232 + 2 * 200);
  q.put16(20, 2);
  q.put16(22, 2);
  memcpy(q.body() + 232, &e, sizeof e);
  memcpy(q.body() + 432, &e, sizeof e);
  if_pfe_ifd_stats_reply_callback(d, &p, q.hdr(), nullptr);
  if_pfe_ifd_stats_reply_callback(d, &p, q.hdr(), nullptr);
  // The expected records are built with if_add_q_counters itself. The comparison therefore shows
  // that two replies were added to the right queues; it does not test how that routine maps
  // fields.
  struct if_pfe_q_counter_vars once = {}, twice = {};
  if_add_q_counters(&once, &e);
  twice = once;
  if_add_q_counters(&twice, &e);
  const struct if_pfe_q_counter_block *eg = recs[2]->pc_egress;
  EXPECT_EQ(memcmp(&eg->qb_q[2], &twice, sizeof twice), 0);
  EXPECT_EQ(memcmp(&eg->qb_q[3], &twice, sizeof twice), 0);
  const struct if_pfe_q_counter_vars zero = {};
  EXPECT_EQ(memcmp(&eg->qb_q[4], &zero, sizeof zero), 0);
  EXPECT_EQ(memcmp(&eg->qb_q[1], &zero, sizeof zero), 0);
  // Queues beyond the block or the reply are not read or written.
  reply over(IF_MSG_IFD_Q_STATS, 232 + 200);
  over.put16(20, 7);
  over.put16(22, 5);
  memcpy(over.body() + 232, &e, sizeof e);
  if_pfe_ifd_stats_reply_callback(d, &p, over.hdr(), nullptr);
  EXPECT_EQ(memcmp(&eg->qb_q[7], &once, sizeof once), 0);

  // Chassis queues: the wire record's 64-bit fields at 0, 8 and 80..192,
  // its 32-bit words at 16..76, widened.
  reply c(IF_MSG_IFD_CHASSIS_Q_STATS, 232 + 200);
  c.put16(20, 5);
  c.put16(22, 1);
  uint8_t *w = c.body() + 232;
  auto put64 = [&](size_t off, uint64_t v) { memcpy(w + off, &v, 8); };
  auto put32 = [&](size_t off, uint32_t v) { memcpy(w + off, &v, 4); };
  put64(0, 0xa0000000a0ull);
  put64(8, 0xa8);
  for (uint32_t k = 0; k < 16; k++) put32(16 + 4 * k, 1000 + k);
  for (uint32_t j = 0; j < 15; j++) put64(80 + 8 * j, 2000 + j);
  // The queue is filled with 0xee first. If the reply added to the old contents, or left one of
  // the 30 fields unwritten, the pattern would show in the comparison.
  memset(&recs[2]->pc_chassis->qb_q[5], 0xee, sizeof(struct if_pfe_q_counter_vars));
  if_pfe_ifd_stats_reply_callback(d, &p, c.hdr(), nullptr);
  // The values tell the source: 2000 + j is the 64-bit field at 80 + 8 * j, and 1000 + k the
  // 32-bit word at 16 + 4 * k. So field 2 is word 0 widened and field 3 the 64-bit value at offset
  // 0. Words 5 to 7 are not kept.
  const uint64_t want[30] = {2000, 2001, 1000, 0xa0000000a0ull, 2002, 2003, 1001, 0xa8, 2004, 1002,
                             2005, 1003, 2006, 1004, 2007, 2008, 2009, 2010, 2011, 2012,
                             2013, 2014, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015};
  uint64_t got[30];
  memcpy(got, &recs[2]->pc_chassis->qb_q[5], sizeof got);
  for (int i = 0; i < 30; i++) EXPECT_EQ(got[i], want[i]) << "queue record byte " << 8 * i;
  EXPECT_EQ(memcmp(&recs[2]->pc_chassis->qb_q[4], &zero, sizeof zero), 0);
  EXPECT_EQ(if_pfe_platform_ifd_config(d, IFOP_DELETE), 0);
}

TEST_F(pfe_platform, UnitMemberLinkAndCircuitRepliesFillTheirBlocks) {
  start(6);
  ifd_t *d = pfe_device("so4", 36, 5, 2);
  ifl_t *u = h_.unit(d, 0, 120);
  ASSERT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_ADD), 0);
  // Unit callbacks take the bare record without a message header. The fields at 8 to 64 again hold
  // their own offsets, copied straight from the loop variable, which relies on size_t being eight
  // bytes.
  uint8_t rec[IF_REPLY_IFL_STATS_LEN] = {};
  for (size_t off = 8; off <= 64; off += 8) memcpy(rec + off, &off, 8);
  struct pfe_peer p = engine(2, 3);
  if_pfe_ifl_stats_reply_callback(u, &p, rec, nullptr);
  auto **peers = static_cast<struct if_pfe_ifstats **>(u->ifl_platform_data);
  const uint64_t want[8] = {16, 32, 8, 24, 48, 64, 40, 56};
  for (int i = 0; i < 8; i++) EXPECT_EQ(counter(peers[3], i), want[i]) << i;
  // A member link's record: four counters, overwritten.
  memset(peers[3], 0, sizeof *peers[3]);
  if_pfe_agg_link_ifl_stats_reply_callback(u, &p, rec);
  // The same bytes read through another map: for a member link, counter 1 comes from offset 40,
  // where a unit's reply takes it from 32.
  const uint64_t link[4] = {16, 40, 8, 32};
  for (int i = 0; i < 4; i++) EXPECT_EQ(counter(peers[3], i), link[i]) << i;
  EXPECT_EQ(counter(peers[3], 4), 0u);
  // A circuit's first reply makes its storage.
  struct ifvc vc = {};
  vc.ifvc_ifl = u;
  reply r(IF_MSG_IFVC_STATS, IF_REPLY_IFVC_LEN);
  r.put64(8, 8);
  r.put64(16, 16);
  r.put64(24, 24);
  r.put64(32, 32);
  // The circuit never went through the add hook, so this call has to allocate both the residual
  // and the peer array before it can store the counters of slot 3.
  if_pfe_ifvc_stats_reply_callback(&vc, &p, r.hdr());
  ASSERT_NE(vc.ifvc_plat_peers, nullptr);
  ASSERT_NE(vc.ifvc_plat_resid, nullptr);
  const uint64_t vcwant[4] = {16, 32, 8, 24};
  for (int i = 0; i < 4; i++) EXPECT_EQ(vc.ifvc_plat_peers[3]->vs_counter[i], vcwant[i]) << i;
  EXPECT_EQ(if_pfe_platform_ifvc_config(&vc, IFOP_DELETE), 0);
  EXPECT_EQ(vc.ifvc_plat_peers, nullptr);
  EXPECT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_DELETE), 0);
  // A unit without storage ignores its replies.
  if_pfe_ifl_stats_reply_callback(u, &p, rec, nullptr);
  EXPECT_EQ(u->ifl_platform_data, nullptr);
}

// ---- saves ----

TEST_F(pfe_platform, SavingADepartedPeerFoldsItsCountsIntoTheResidualAndRemoteRecords) {
  start(6);
  ifd_t *d = pfe_device("so5", 37, 5, 2);
  ifl_t *u = h_.unit(d, 0, 130);
  ASSERT_EQ(if_pfe_platform_ifd_config(d, IFOP_ADD), 0);
  ASSERT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_ADD), 0);
  struct ifvc vc = {};
  // The save is given just the device and has to reach the circuit through its units, so the
  // circuit must be linked to its unit. It lives on the stack and is unlinked again before the
  // case ends.
  ifvc_add(u, &vc, 7);
  ASSERT_EQ(if_pfe_platform_ifvc_config(&vc, IFOP_ADD), 0);
  auto **recs = static_cast<struct if_pfe_counters **>(d->ifd_pfe->per_peer_counters);
  // Each group of counters gets its own range above base: device at 0, traffic at 100, queue 1 at
  // 200, unit at 300, circuit at 400. A count folded into the wrong place therefore shows by its
  // value.
  auto fill = [&](uint64_t base) {
    uint64_t *c = &d->ifd_plat_peers[1]->is_ibytes;
    for (int i = 0; i < 12; i++) c[i] = base + i;
    for (int i = 0; i < 11; i++) recs[1]->pc_traffic[i] = base + 100 + i;
    auto *q = reinterpret_cast<uint64_t *>(&recs[1]->pc_egress->qb_q[1]);
    for (int i = 0; i < 30; i++) q[i] = base + 200 + i;
    uint64_t *l = &static_cast<struct if_pfe_ifstats **>(u->ifl_platform_data)[1]->is_ibytes;
    for (int i = 0; i < 12; i++) l[i] = base + 300 + i;
    for (int i = 0; i < 4; i++) vc.ifvc_plat_peers[1]->vs_counter[i] = base + 400 + i;
  };
  // Made by hand because no reply that would create the block is sent in this case.
  recs[1]->pc_lsi = static_cast<struct if_pfe_counters_lsi_stats *>(
      kern_malloc(sizeof(struct if_pfe_counters_lsi_stats), M_IFSTAT, M_WAITOK | M_ZERO));
  fill(1000);
  recs[1]->pc_lsi->lsi_counter[1] = 5;
  recs[1]->pc_lsi->lsi_word = 6;
  struct pfe_peer p = engine(2, 1);
  if_pfe_ifd_stats_save_callback(&p, d);
  // Refills the counters but not the lsi block. The remote lsi values are still 5 and 6 after the
  // second save, which shows that the first save cleared the peer's copy; otherwise they would
  // have doubled.
  fill(2000);
  if_pfe_ifd_stats_save_callback(&p, d);
  // Device residual: counters 0-7, 10 and 11 of both saves.
  for (int i = 0; i < 12; i++)
    EXPECT_EQ(counter(d->ifd_plat_resid, i), i == 8 || i == 9 ? 0u : 3000u + 2 * i) << i;
  // The fold moves the counts: after it the peer's block is empty, so a further save adds nothing
  // twice. For counter 3 the residual holds 1003 + 2003 = 3006.
  for (int i = 0; i < 12; i++) EXPECT_EQ(counter(d->ifd_plat_peers[1], i), 0u);
  // Remote counters: traffic 0-7, the lsi block and the listed queue fields.
  const struct if_pfe_counters *remote = d->ifd_pfe->remote_counters;
  ASSERT_NE(remote, nullptr);
  // Traffic entry i was 1100 + i and then 2100 + i, which sums to 3200 + 2 * i. Entries 8 to 10
  // were filled as well but are not carried over.
  for (int i = 0; i < 11; i++) EXPECT_EQ(remote->pc_traffic[i], i < 8 ? 3200u + 2 * i : 0u) << i;
  ASSERT_NE(remote->pc_lsi, nullptr);
  EXPECT_EQ(remote->pc_lsi->lsi_counter[1], 5u);
  EXPECT_EQ(remote->pc_lsi->lsi_word, 6u);
  auto *rq = reinterpret_cast<const uint64_t *>(&remote->pc_egress->qb_q[1]);
  for (int i = 0; i < 30; i++) {
    // The queue fields that are folded, by position in the record. The others held values in the
    // peer's record too, so a zero here means they were deliberately not carried over. Field 4
    // gives 1204 + 2204 = 3408.
    const bool folded = i == 0 || i == 1 || i == 4 || i == 5 || i == 8 || i == 10 || i == 12 || (i >= 14 && i <= 21);
    EXPECT_EQ(rq[i], folded ? 3400u + 2 * i : 0u) << "queue record byte " << 8 * i;
  }
  // The peer's record is cleared but keeps its blocks.
  EXPECT_EQ(recs[1]->pc_traffic[0], 0u);
  // Clearing must spare the block pointers and qb_count: losing a pointer would leak its block,
  // and a count of 0 would make later replies find no queues. The refill below writes through
  // these same pointers.
  ASSERT_NE(recs[1]->pc_egress, nullptr);
  EXPECT_EQ(recs[1]->pc_egress->qb_count, 2);
  EXPECT_EQ(reinterpret_cast<uint64_t *>(&recs[1]->pc_egress->qb_q[1])[0], 0u);
  ASSERT_NE(recs[1]->pc_lsi, nullptr);
  EXPECT_EQ(recs[1]->pc_lsi->lsi_word, 0u);
  // The unit and its circuit: counters 0-3.
  for (int i = 0; i < 12; i++) EXPECT_EQ(counter(u->ifl_plat_resid, i), i < 4 ? 3600u + 2 * i : 0u) << i;
  for (int i = 0; i < 4; i++) EXPECT_EQ(vc.ifvc_plat_resid->vs_counter[i], 3800u + 2 * i) << i;
  // Another peer type, or link encapsulation 38: nothing folded.
  fill(1);
  struct pfe_peer other = engine(5, 1);
  if_pfe_ifd_stats_save_callback(&other, d);
  d->ifd_media.ifm_media_link[0] = 38;
  if_pfe_ifd_stats_save_callback(&p, d);
  // Still 1, the value just filled in: a save that folds nothing must not clear the peer's counts
  // either.
  EXPECT_EQ(counter(d->ifd_plat_peers[1], 0), 1u);
  EXPECT_EQ(counter(d->ifd_plat_resid, 0), 3000u);
  d->ifd_media.ifm_media_link[0] = 0;
  // Circuit, unit and device are released from the inside out, with the circuit unlinked before
  // its unit's storage goes.
  EXPECT_EQ(if_pfe_platform_ifvc_config(&vc, IFOP_DELETE), 0);
  ifvc_remove(&vc);
  EXPECT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_DELETE), 0);
  EXPECT_EQ(if_pfe_platform_ifd_config(d, IFOP_DELETE), 0);
  // The remote counters made by the save outlive the device's delete, so the case frees them
  // itself before TearDown releases the context that points to them.
  if_pfe_counters_free(d->ifd_pfe->remote_counters);
  d->ifd_pfe->remote_counters = nullptr;
}

TEST_F(pfe_platform, BundleSavesLeaveTheUnitsToTheAggregateCallback) {
  start(6);
  ifd_t *ae = pfe_device("ae2", 38, 29, 1);
  ifl_t *u = h_.unit(ae, 0, 140);
  ASSERT_EQ(if_pfe_platform_ifd_config(ae, IFOP_ADD), 0);
  ASSERT_EQ(if_pfe_platform_ifl_config(ae, u, IFOP_ADD), 0);
  auto **peers = static_cast<struct if_pfe_ifstats **>(u->ifl_platform_data);
  peers[0]->is_ibytes = 9;
  ae->ifd_plat_peers[0]->is_ibytes = 4;
  struct pfe_peer p = engine(2, 0);
  // The aggregate callback does two things: it runs the device's save, which moves the bundle's 4
  // into its residual, and then adds each unit's share to that unit's residual.
  if_pfe_aggr_ifd_stats_save_callback(&p, ae);
  EXPECT_EQ(ae->ifd_plat_resid->is_ibytes, 4u);
  EXPECT_EQ(peers[0]->is_ibytes, 9u) << "bundle units are not saved by the device's save";
  ASSERT_NE(u->ifl_plat_resid, nullptr);
  // The unit's 9 is copied, not moved: the peer's block above still holds it, unlike the device's
  // block.
  EXPECT_EQ(u->ifl_plat_resid->is_ibytes, 9u) << "the aggregate callback keeps the unit's share of the engine";
  EXPECT_EQ(if_pfe_platform_ifl_config(ae, u, IFOP_DELETE), 0);
  EXPECT_EQ(if_pfe_platform_ifd_config(ae, IFOP_DELETE), 0);
  if_pfe_counters_free(ae->ifd_pfe->remote_counters);
  ae->ifd_pfe->remote_counters = nullptr;
}

// ---- home peers and listener indexes ----

TEST_F(pfe_platform, HomePeersAndUniqueListenerIndexes) {
  // These records are attached through the peer layer, not built on the stack, because the
  // home-peer routines look them up by type and slot.
  struct pfe_peer *feb = peer_records::add(6, 3, PFE_PEER_CLASS_PFE);
  struct pfe_peer *plane = peer_records::add(14, 2, PFE_PEER_CLASS_PFE);
  struct pfe_peer *fpc = peer_records::add(5, 4, PFE_PEER_CLASS_PFE);
  ASSERT_NE(feb, nullptr);
  ASSERT_NE(plane, nullptr);
  ASSERT_NE(fpc, nullptr);
  // The records were added without a slot, so it is set by hand. The type 5 and type 14 records
  // have other slots than this one, which lets a lookup with the wrong pair fail.
  feb->peer_slot = 3;
  plane->peer_slot = 2;
  fpc->peer_slot = 4;
  EXPECT_EQ(rt_pfe_nh_home_peer_mrvn(5, 4), fpc);
  EXPECT_EQ(rt_pfe_nh_home_peer_mrvn(6, 3), feb);
  // Slot 3 is taken, but by the type 6 record: type and slot must both match.
  EXPECT_EQ(rt_pfe_nh_home_peer_mrvn(5, 3), nullptr);
  EXPECT_EQ(rt_pfe_nh_home_peer_fendrel(6, 3), feb);
  EXPECT_EQ(rt_pfe_nh_home_peer_fendrel(5, 4), nullptr) << "type 6 only";
  // The dervil routine takes a plane, not a slot. Plane 1 is mapped to slot 2 here, where the type
  // 14 record sits.
  current_ttp_map[1] = 2;
  EXPECT_EQ(rt_pfe_nh_home_peer_dervil(14, 1), plane) << "the active slot of plane 1";
  EXPECT_EQ(rt_pfe_nh_home_peer_dervil(6, 1), nullptr) << "type 14 only";
  current_ttp_map[1] = 6;
  EXPECT_EQ(rt_pfe_nh_home_peer_dervil(14, 1), nullptr) << "active slot above 5";
  current_ttp_map[1] = 0;
  peer_records::remove(fpc);
  peer_records::remove(plane);
  peer_records::remove(feb);

  const uint8_t saved_chassis = tnp_chassis_id;
  const uint32_t saved_addr = tnp_local_addr;
  tnp_chassis_id = 1;
  EXPECT_EQ(list_idx_to_unique_idx_default(5), 5u);
  tnp_chassis_id = 3;
  // 5 + 96 = 101: chassis 3 moves the index up by 96, while chassis 1 above leaves it as it is.
  EXPECT_EQ(list_idx_to_unique_idx_default(5), 101u);
  tnp_local_addr = 0x0345;  // low nibble 5, second byte's low bits 3
  // Worked out, 5 * 32 + 3 is 163, times 48 is 7824, plus 7 gives 7831.
  EXPECT_EQ(list_idx_to_unique_idx_soltane(7), 7u + (5 * 32 + 3) * 48);
  // The second byte counts with its low five bits only, so 0x20 contributes 0 and the index comes
  // back unchanged.
  tnp_local_addr = 0x20f0;  // nibble 0, second byte 0x20 masked to 0
  EXPECT_EQ(list_idx_to_unique_idx_soltane(7), 7u);
  EXPECT_EQ(sys_platform_max_pfe_per_lcc_soltane(), 1u);
  tnp_chassis_id = saved_chassis;
  tnp_local_addr = saved_addr;
}

// ---- queries ----

TEST_F(pfe_platform, ProductQueries) {
  const int saved_sim = qrv_tamwick_simulation;
  // Cleared for the loop, because the simulation flag turns implicit VLAN support on for a product
  // that lacks it, as the check with product 6 shows afterwards.
  qrv_tamwick_simulation = 0;
  for (int product = 0; product < 60; product++) {
    qrv_product_type = product;
    const bool vlan = product == 21 || product == 33 || product == 48 || product == 34 || product == 47 ||
                      product == 50 || product == 51;
    EXPECT_EQ(if_pfe_platform_supports_implicit_vlan(), vlan ? 1 : 0) << product;
    EXPECT_EQ(if_pfe_platform_supports_storm_control(), product >= 35 && product <= 46 ? 1 : 0) << product;
  }
  qrv_product_type = 6;
  qrv_tamwick_simulation = 1;
  EXPECT_EQ(if_pfe_platform_supports_implicit_vlan(), 1);
  qrv_tamwick_simulation = saved_sim;
  // Aggregate next hops: not for a unit whose first family has code 55.
  ifd_t *d = pfe_device("so6", 39, 5);
  ifl_t *u = h_.unit(d, 0, 150);
  platform_supports_agg_nh = 1;
  EXPECT_EQ(if_pfe_nh_agg_nh_supported(u), 1);
  // The family is added after the first query, so the same unit changes from supported to not
  // supported.
  h_.family(u, 55);
  EXPECT_EQ(if_pfe_nh_agg_nh_supported(u), 0);
  ifl_t *v = h_.unit(d, 1, 151);
  h_.family(v, 2);
  h_.family(v, 55);
  EXPECT_EQ(if_pfe_nh_agg_nh_supported(v), 1) << "family 2 comes first";
  // The product-wide switch wins: the unit that was accepted just above is refused once it is off.
  platform_supports_agg_nh = 0;
  EXPECT_EQ(if_pfe_nh_agg_nh_supported(v), 0);
}

TEST_F(pfe_platform, TheEngineAddressComesFromThePlaneTheDeviceUses) {
  ifd_t *d = pfe_device("so7", 41, 5);
  d->ifd_media.ifm_fpc_slot = 2;
  ifl_t *u = h_.unit(d, 0, 160);
  // The slot is set in the context's device record as well as in the media, so both agree with the
  // index of the engine added below.
  d->ifd_pfe->dev_rec.pi_fpc_slot = 2;
  uint8_t out[4] = {9, 9, 9, 9};
  // Starts at a value that is not a result, so that the 0 expected below shows that the routine
  // cleared it.
  uint8_t kind = 7;
  if_pfe_get_ifd_pfe_addr(d, u, out, &kind);
  EXPECT_EQ(kind, 0) << "no engine ready on slot 2";
  // The record is online by default and its index equals the device's slot, which is what makes it
  // the engine the address is taken from.
  ASSERT_NE(peer_records::engine(5, 2, 0x11223344), nullptr);
  if_pfe_get_ifd_pfe_addr(d, u, out, &kind);
  EXPECT_EQ(kind, IF_PFE_ADDR_KIND_TNP);
  const uint32_t want = 0x11223344;
  EXPECT_EQ(memcmp(out, &want, 4), 0);
  // Missing pointers, port type 107, and a shared uplink owned elsewhere
  // whose unit has no partner: nothing, with the family byte cleared.
  kind = 7;
  if_pfe_get_ifd_pfe_addr(d, nullptr, out, &kind);
  EXPECT_EQ(kind, 0);
  d->ifd_porttype = 107;
  kind = 7;
  if_pfe_get_ifd_pfe_addr(d, u, out, &kind);
  EXPECT_EQ(kind, 0);
  // The ordinary port type is back and the engine on slot 2 is still attached, so the shared
  // uplink set up next is the one reason for the empty result.
  d->ifd_porttype = 5;
  struct rts_msg_info setup = {};
  setup.type = 237;  // a shared uplink this system does not own
  struct rts_msg_info *setup_items[1] = {&setup};
  struct rts_hdr setup_msg = {};
  setup_msg.info = setup_items;
  setup_msg.info_count = 1;
  ASSERT_EQ(sul_ifd_info_setup(d, &setup_msg), 0);
  kind = 7;
  if_pfe_get_ifd_pfe_addr(d, u, out, &kind);
  EXPECT_EQ(kind, 0);
  // Once the unit's set-up names a peer unit, the peer's device is asked:
  // its engine on slot 3 gives the address.
  ifd_t *peer_dev = pfe_device("so8", 42, 5);
  peer_dev->ifd_media.ifm_fpc_slot = 3;
  peer_dev->ifd_pfe->dev_rec.pi_fpc_slot = 3;
  (void)h_.unit(peer_dev, 4, 161);
  ASSERT_NE(peer_records::engine(5, 3, 0x55667788), nullptr);
  // The peer is found by device name and unit number, so these must match so8 and the unit 4
  // created above. The length given below counts the closing zero, 4 in total.
  char peer_name[] = "so8";
  struct rts_msg_info params = {};
  params.type = 238;
  params.u.if_pfe_sul_params.peer_name = reinterpret_cast<uint8_t *>(peer_name);
  params.u.if_pfe_sul_params.peer_name_len = sizeof peer_name;
  params.u.if_pfe_sul_params.peer_unit = 4;
  struct rts_msg_info *unit_items[1] = {&params};
  struct rts_hdr unit_msg = {};
  unit_msg.info = unit_items;
  unit_msg.info_count = 1;
  struct iflconfig_req req = {};
  // The request's field has another pointer type, but what it points to is the general message
  // header built here, hence the cast.
  req.ilr_msg = reinterpret_cast<struct ifl_msg *>(&unit_msg);
  ASSERT_EQ(sul_ifl_init(u, &req), 0);
  kind = 7;
  if_pfe_get_ifd_pfe_addr(d, u, out, &kind);
  EXPECT_EQ(kind, IF_PFE_ADDR_KIND_TNP);
  // The device's own slot 2 would have given 0x11223344, so this value shows that the partner's
  // engine was used.
  const uint32_t partner = 0x55667788;
  EXPECT_EQ(memcmp(out, &partner, 4), 0);
  // The unit's set-up is released before the device's. Both were made by this case and are not
  // covered by TearDown.
  sul_ifl_free(u);
  sul_ifd_free(d);
}

// ---- MAC filter indexes ----

struct mfilter_calls {
  // Addresses in the order the device was called, including one whose call then failed.
  std::vector<std::vector<uint8_t>> addrs;
  // The number of the failing call, counted from 1 over addrs, so clearing addrs restarts the
  // count. The default -1 matches no call.
  int fail_at = -1;
  uint32_t next_index = 10;
};
// A global because the device operation is a plain function pointer and cannot carry state. It
// keeps its contents from case to case, so a case that depends on it must reset it.
mfilter_calls mcalls;

// Takes the place of a driver's filter operation. It checks that the request arrives without an
// index, then hands one out through the request and marks it in the map, as removal expects to
// find it.
int record_mfilter(ifd_t *, void *arg) {
  auto *req = static_cast<struct ifd_mfilter_req *>(arg);
  EXPECT_EQ(req->ifmf_op, 1);
  EXPECT_EQ(req->ifmf_bits, 48);
  EXPECT_EQ(req->ifmf_index, 0xffffffffu);
  mcalls.addrs.emplace_back(req->ifmf_addr, req->ifmf_addr + 6);
  // The address was recorded before this return, so a failed call counts as sent, but it takes no
  // index and sets no bit.
  if (static_cast<int>(mcalls.addrs.size()) == mcalls.fail_at) return EIO;
  req->ifmf_index = mcalls.next_index;
  (void)bit_vector_set(&mfilter_idx_bmap, mcalls.next_index++);
  return 0;
}

void add_mac(void *filter, uint8_t last) {
  // The first three bytes are the IPv4 multicast prefix, so the entries differ in the last byte
  // alone and sort by it.
  const uint8_t mac[6] = {0x01, 0x00, 0x5e, 0, 0, last};
  bool changed;
  void *entry;
  ASSERT_EQ(i802_filter_add(filter, 48, mac, 0, 1, &changed, &entry, nullptr), 0);
}

TEST_F(pfe_platform, FilteringProductsProgramEachMacOnceInAddressOrder) {
  start(40);
  mcalls = {};
  ifd_t *d = pfe_device("ge2", 42, 5);
  d->ifd_ops.mfilter = record_mfilter;
  ifl_t *u = h_.unit(d, 0, 170);
  // The add hook creates the filter and programs it in the same call, which uses indexes 10 and 11
  // before the case adds addresses of its own.
  ASSERT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_ADD), 0);
  ASSERT_NE(u->ifl_platform_data, nullptr) << "the unit's MAC filter";
  // A new filter holds the device's address and the broadcast address,
  // which the add hook programs at once: individual keys sort first.
  ASSERT_EQ(mcalls.addrs.size(), 2u);
  EXPECT_EQ(mcalls.addrs[0], std::vector<uint8_t>(6, 0x00));
  EXPECT_EQ(mcalls.addrs[1], std::vector<uint8_t>(6, 0xff));
  mcalls.addrs.clear();
  // Added as 0x30, 0x10, 0x20 but expected in ascending order: the walk follows the filter's
  // sorting, not the order of insertion.
  for (uint8_t last : {0x30, 0x10, 0x20}) add_mac(u->ifl_platform_data, last);
  ASSERT_EQ(mfilter_index_add_handle(d, u), 0);
  ASSERT_EQ(mcalls.addrs.size(), 3u);
  EXPECT_EQ(mcalls.addrs[0][5], 0x10);
  EXPECT_EQ(mcalls.addrs[1][5], 0x20);
  EXPECT_EQ(mcalls.addrs[2][5], 0x30);
  ASSERT_EQ(mfilter_index_add_handle(d, u), 0);
  EXPECT_EQ(mcalls.addrs.size(), 3u) << "programmed entries are not sent again";
  // A failing device stops the walk with its error.
  add_mac(u->ifl_platform_data, 0x05);
  add_mac(u->ifl_platform_data, 0x06);
  // addrs still holds the three earlier calls, so the fourth is the first new one, 0x05. The walk
  // stops there and 0x06 is not tried.
  mcalls.fail_at = 4;
  EXPECT_EQ(mfilter_index_add_handle(d, u), EIO);
  EXPECT_EQ(mcalls.addrs.size(), 4u);
  EXPECT_EQ(mcalls.addrs[3][5], 0x05);
  // Removal returns the indexes to the map.
  for (uint32_t i : {10u, 11u, 12u, 13u, 14u}) EXPECT_EQ(bit_vector_isset(mfilter_idx_bmap, i), 1);
  ASSERT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_DELETE), 0);
  EXPECT_EQ(u->ifl_platform_data, nullptr);
  EXPECT_EQ(bit_vector_isclear(mfilter_idx_bmap), 1);
  // Without a filter the removal reports ENOENT, but on link type 34 both routines return 0 before
  // they look for one.
  EXPECT_EQ(if_pfe_remove_mac_mfilter_index(d, u), ENOENT) << "no filter";
  d->ifd_media.ifd_link = 34;
  EXPECT_EQ(if_pfe_remove_mac_mfilter_index(d, u), 0);
  EXPECT_EQ(if_pfe_add_mac_mfilter_index(d, u), 0);
}

TEST_F(pfe_platform, TheAddHookRunsOnlyOffTheBackupAndItsErrorUndoesTheFilter) {
  start(45);
  ifd_t *d = pfe_device("ge3", 43, 5);
  ifl_t *u = h_.unit(d, 0, 180);
  static int calls;
  // A captureless lambda can serve as the plain function pointer, so the counter has to be static,
  // and a static must be set back by hand when the case runs again.
  calls = 0;
  // Installed after start, which would otherwise overwrite it with the product's own routine.
  mfilter_index_add_handle = [](ifd_t *, ifl_t *) {
    calls++;
    return ENOSPC;
  };
  const auto before = kmem::holdings();
  EXPECT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_ADD), ENOSPC);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(u->ifl_platform_data, nullptr);
  // The filter had been made when the hook failed, so equal holdings show that it was freed along
  // with its entries.
  EXPECT_EQ(kmem::holdings(), before);
  // From here on the failing hook is skipped, which is also why the adds further down succeed.
  // TearDown restores the flag.
  qrv_cap_p->replica = 1;
  EXPECT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_ADD), 0);
  EXPECT_EQ(calls, 1) << "a backup that receives replicated state programs nothing";
  EXPECT_NE(u->ifl_platform_data, nullptr);
  // The delete must also work with no remove hook installed; it still frees the filter, as the
  // next add starts without one.
  mfilter_index_remove_handle = nullptr;
  EXPECT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_DELETE), 0);
  // Port type 107 is not filtered; 106 is, off the FPCs too.
  d->ifd_porttype = 107;
  EXPECT_EQ(if_pfe_brimwold_spec_ifl_config(d, u, IFOP_ADD), 0);
  EXPECT_EQ(u->ifl_platform_data, nullptr);
  d->ifd_porttype = 106;
  d->ifd_media.ifm_fpc_slot = IFM_FPC_NONE;
  EXPECT_EQ(if_pfe_brimwold_spec_ifl_config(d, u, IFOP_ADD), 0);
  EXPECT_NE(u->ifl_platform_data, nullptr);
  EXPECT_EQ(if_pfe_brimwold_spec_ifl_config(d, u, 2), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_brimwold_spec_ifl_config(d, u, IFOP_DELETE), 0);
}

using pfe_platform_DeathTest = pfe_platform;

TEST_F(pfe_platform_DeathTest, AnIndexTheMapCannotClearPanics) {
  // In this style the child process runs the case again from its start, so the set-up up to each
  // death check has to be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start(40);
  ifd_t *d = pfe_device("ge4", 44, 5);
  d->ifd_ops.mfilter = record_mfilter;
  ifl_t *u = h_.unit(d, 0, 190);
  ASSERT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_ADD), 0);
  add_mac(u->ifl_platform_data, 0x44);
  mcalls = {};
  // The filter's own two addresses were programmed before this, so they keep their indexes and
  // just the new multicast address gets 3.
  mcalls.next_index = 3;
  ASSERT_EQ(if_pfe_add_mac_mfilter_index(d, u), 0);
  // A map that stops below the programmed index cannot clear it: the walk
  // meets the device's own address first, programmed (10) when the filter
  // was made.
  bit_vector_free(mfilter_idx_bmap);
  // A map this small does not contain index 10. The removal meets that index before it gets to 3,
  // so the panic names 10.
  mfilter_idx_bmap = bit_vector_init(2);
  EXPECT_DEATH(if_pfe_remove_mac_mfilter_index(d, u), "could not reset mac filter index 10");
  bit_vector_free(mfilter_idx_bmap);
  mfilter_idx_bmap = nullptr;
  // With no map at all, the removal has to end in the same panic.
  EXPECT_DEATH(if_pfe_remove_mac_mfilter_index(d, u), "could not reset mac filter index 10");
  // The panics happened in child processes, so the filter still exists here. Taking the hook away
  // lets the delete free it without trying to clear indexes in the missing map.
  mfilter_index_remove_handle = nullptr;
  EXPECT_EQ(if_pfe_platform_ifl_config(d, u, IFOP_DELETE), 0);
}

}  // namespace
