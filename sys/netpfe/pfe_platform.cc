// The forwarding-side platform layer. ifinit_platform reads the product
// type once at start-up and fixes the limits, switches and hooks the rest of
// the kernel consults; the hooks it installs keep per-peer statistics for
// devices, units and circuits, the reply callbacks fill them from engine
// replies and the save callbacks fold a departed peer's share into the
// residual totals. The MAC multicast-filter index hooks of the filtering
// products and the small product queries live here too.

#include "netpfe/pfe_platform.h"
#include "netpfe/if_pfe_optics.h"

#include <cstddef>
#include <initializer_list>

#include "libkern/itable.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_local.h"
#include "net/if_pred.h"
#include "net/if_sul.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_unnumbered.h"
#include "net/if_var.h"
#include "net/if_vc.h"
#include "net/nh_index.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_attrib.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "nettnp/tnp.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"
#include "sys/unr.h"

// ---- settings ----

int platform_supports_agg_nh = 1;
// Maps a listener index to one unique across chassis; ifinit_platform sets the default, and the
// F_SOLTANE products replace it.
uint32_t (*list_idx_to_unique_idx)(uint32_t index);
uint32_t (*sys_platform_max_pfe_per_lcc)(void);
rt_pfe_nh_home_peer_t rt_pfe_nh_home_peer;
uint32_t (*if_stats_slot_to_index)(uint32_t slot);
// Replies and saves count only for peers of this type. On a product whose row sets no statistics
// count, nstats_peers stays 0 and peer_slot_index then refuses every peer, whatever its type.
uint32_t stats_peer_type;
// Length of the per-peer arrays of devices, units and circuits. Allocation and release both read
// it, so it must not change once an array exists.
uint32_t nstats_peers;
int platform_has_mcast_ext;
int ae_max_links = 8;
mfilter_index_handle_t mfilter_index_add_handle, mfilter_index_remove_handle;
struct bit_vector *mfilter_idx_bmap;
struct platform_attributes_t platform_attributes;

// These pointers stay null on products whose hook set does not install them, so a caller has to
// test before calling. The aggregate set, for one, installs just the device reply.
void (*if_pfe_ifd_stats_reply_callback)(struct ifd *, struct pfe_peer *, struct ipc_msg_hdr *, struct pfestat_req *);
void (*if_pfe_ifl_stats_reply_callback)(struct ifl *, struct pfe_peer *, const uint8_t *, struct pfestat_req *);
void (*if_pfe_agg_link_ifl_stats_reply_callback)(struct ifl *, struct pfe_peer *, const uint8_t *);
void (*if_pfe_ifvc_stats_reply_callback)(struct ifvc *, struct pfe_peer *, struct ipc_msg_hdr *);
void (*if_pfe_ifd_stats_save_callback)(struct pfe_peer *, struct ifd *);

uint32_t services_max_subunits = 4096, services_max_service_sets = 4096, services_max_service_sets_per_pic = 2000,
         services_max_channels = 8192, services_max_ifls = 8192, services_output_alias_bit = 0x2000;
int (*if_pfe_services_tunnel_channel_op_callback)(int op, uint32_t *channel) = if_pfe_services_channel_op;

namespace {

constexpr int kOpAdd = 1, kOpDelete = 3;
// Spacing of the unique listener indexes: each chassis gets a block of 48, so the blocks stay
// apart only while local indexes are below 48.
constexpr uint32_t kMaxPeerListeners = 48;

// ---- the product table ----

constexpr int kSame = -1;  // leaves the setting as it was

// Where nstats_peers comes from: the row's own count, or a slot count known only at run time; none
// leaves both the count and the peer type as they are.
enum class stats_count : uint8_t { none, fixed, chassis_fpc_slots, router_lcc_slots };
enum class hook_set : uint8_t { none, full, aggregate, mfilter };
enum class home : uint8_t { none, mrvn, dervil, fendrel };

enum : uint32_t {
  F_SLOT_CONVERTOR = 0x01,  // per-peer slots by FPC slot, unless on a system routing engine
  F_TTP_PLANES = 0x02,      // planes 0-5 of the TTP map start unassigned
  F_SERVICES = 0x04,        // services limits raised
  F_SOLTANE = 0x08,         // chassis-unique listener indexes from the local TNP address
  F_MFILTER = 0x10,         // no aggregate next hops; the MAC filter index map
  F_TNP_COLLISIONS = 0x20,  // TNP hellos check for address collisions
};

// One product range and what start-up changes for it. Two markers mean no change: kSame in
// mcast_ext, where 0 is a real setting, and 0 in the limits and links.
struct product_row {
  uint8_t lo, hi;  // product types lo..hi
  int8_t transit_host;
  uint32_t ifl_max, nh_max;  // 0: unchanged
  int8_t mcast_ext;
  uint32_t peer_type;
  stats_count count_kind;
  uint32_t count;
  hook_set hooks;
  home home_peer;
  int links;  // ae_max_links and agg_max_links, 0 unchanged
  uint32_t further;
};

// Product 7, read across its row, gets interface limit 32766, next-hop limit 1048574, peer type 5
// with one statistics slot per FPC slot of the chassis, bundle statistics, the mrvn lookup and 16
// links. Ranges must not overlap, since the first match wins. A product with hook_set::aggregate
// must also be listed in aggregate_product.
constexpr product_row kProducts[] = {
    {0, 0, 0, 0, 0, kSame, 0, stats_count::none, 0, hook_set::none, home::none, 0, 0},
    {11, 11, 0, 0, 0, kSame, 0, stats_count::none, 0, hook_set::none, home::none, 0, 0},
    {1, 1, 1, 0, 0, kSame, 0, stats_count::none, 0, hook_set::none, home::none, 0, 0},
    {2, 5, 0, 16382, 262142, 0, 0, stats_count::none, 0, hook_set::none, home::none, 0, 0},
    {14, 15, 0, 16382, 262142, 0, 0, stats_count::none, 0, hook_set::none, home::none, 0, 0},
    {6, 6, 0, 16382, 262142, 0, 2, stats_count::fixed, 4, hook_set::full, home::none, 0, 0},
    {9, 9, 0, 16382, 262142, 0, 2, stats_count::fixed, 2, hook_set::full, home::none, 0, 0},
    {7, 8, 0, 32766, 1048574, 1, 5, stats_count::chassis_fpc_slots, 0, hook_set::aggregate, home::mrvn, 16,
     F_SLOT_CONVERTOR},
    {12, 12, 0, 32766, 1048574, 1, 5, stats_count::chassis_fpc_slots, 0, hook_set::aggregate, home::mrvn, 16,
     F_SLOT_CONVERTOR},
    {10, 10, 0, 32766, 1048574, 1, 12, stats_count::router_lcc_slots, 0, hook_set::aggregate, home::mrvn, 16, 0},
    {13, 13, 0, 32766, 1048574, 1, 0, stats_count::none, 0, hook_set::none, home::mrvn, 16, 0},
    {20, 20, 0, 32766, 1048574, 1, 14, stats_count::fixed, 6, hook_set::full, home::dervil, 16,
     F_TTP_PLANES | F_SERVICES},
    {21, 21, 0, 65534, 1048574, 1, 17, stats_count::chassis_fpc_slots, 0, hook_set::aggregate, home::fendrel, 16,
     F_SERVICES},
    {33, 33, 0, 65534, 1048574, 1, 17, stats_count::chassis_fpc_slots, 0, hook_set::aggregate, home::fendrel, 16,
     F_SERVICES},
    {48, 48, 0, 65534, 1048574, 1, 17, stats_count::chassis_fpc_slots, 0, hook_set::aggregate, home::fendrel, 16,
     F_SERVICES},
    {34, 34, 0, 65534, 1048574, 1, 0, stats_count::none, 0, hook_set::none, home::fendrel, 16, F_SOLTANE},
    {47, 47, 0, 65534, 1048574, 1, 0, stats_count::none, 0, hook_set::none, home::fendrel, 16, F_SOLTANE},
    {50, 51, 0, 65534, 1048574, 1, 0, stats_count::none, 0, hook_set::none, home::fendrel, 16, F_SOLTANE},
    {35, 44, 1, 0, 0, kSame, 0, stats_count::none, 0, hook_set::mfilter, home::none, 0, F_MFILTER},
    {45, 46, 1, 0, 0, kSame, 0, stats_count::none, 0, hook_set::mfilter, home::none, 12, F_MFILTER},
    {16, 18, 1, 16382, 262142, kSame, 0, stats_count::none, 0, hook_set::none, home::none, 0, F_TNP_COLLISIONS},
    {22, 32, 1, 16382, 262142, kSame, 0, stats_count::none, 0, hook_set::none, home::none, 0, F_TNP_COLLISIONS},
    {52, 55, 1, 16382, 262142, kSame, 0, stats_count::none, 0, hook_set::none, home::none, 0, F_TNP_COLLISIONS},
    // 19, 49 and every type above 55 change nothing.
};

const product_row *product_row_of(int product) {
  for (const product_row &r : kProducts)
    if (product >= r.lo && product <= r.hi) return &r;
  return nullptr;
}

// The products whose per-peer statistics are kept for bundles only.
bool aggregate_product() {
  // The same products as the rows with hook_set::aggregate. The two lists must change together, or
  // a product would install the bundle hooks while the attach and reply code still treated it as
  // one that keeps statistics for single devices.
  for (int p : {7, 8, 10, 12, 21, 33, 48})
    if (qrv_product_type == p) return true;
  return false;
}

void install_hooks(hook_set set) {
  switch (set) {
    case hook_set::none:
      return;
    case hook_set::full:
      if_pfe_platform_ifd_config = if_pfe_platform_spec_ifd_config;
      if_pfe_platform_ifl_config = if_pfe_platform_spec_ifl_config;
      if_pfe_platform_ifvc_config = if_pfe_platform_spec_ifvc_config;
      if_pfe_ifd_stats_reply_callback = if_pfe_ifd_stats_platform_reply;
      if_pfe_ifl_stats_reply_callback = if_pfe_ifl_stats_platform_reply;
      if_pfe_agg_link_ifl_stats_reply_callback = if_pfe_agg_link_ifl_stats_platform_reply;
      if_pfe_ifvc_stats_reply_callback = if_pfe_ifvc_stats_platform_reply;
      if_pfe_ifd_stats_save_callback = if_pfe_ifd_stats_platform_save;
      return;
    case hook_set::aggregate:
      if_pfe_platform_ifd_config = if_pfe_platform_spec_ifd_config;
      if_pfe_platform_ifl_config = if_pfe_platform_spec_aggr_ifl_config;
      if_pfe_ifd_stats_reply_callback = if_pfe_ifd_stats_platform_reply;
      return;
    case hook_set::mfilter:
      mfilter_index_add_handle = if_pfe_add_mac_mfilter_index;
      mfilter_index_remove_handle = if_pfe_remove_mac_mfilter_index;
      // Units carry a MAC filter instead of statistics on these products, and the filter set-up
      // calls the two index hooks above.
      if_pfe_platform_ifl_config = if_pfe_brimwold_spec_ifl_config;
      return;
  }
}

void install_home(home h) {
  switch (h) {
    case home::none:
      return;
    case home::mrvn:
      rt_pfe_nh_home_peer = rt_pfe_nh_home_peer_mrvn;
      return;
    case home::dervil:
      rt_pfe_nh_home_peer = rt_pfe_nh_home_peer_dervil;
      return;
    case home::fendrel:
      rt_pfe_nh_home_peer = rt_pfe_nh_home_peer_fendrel;
      return;
  }
}

// Count and peer type are set together; the early return for none keeps both, so the peer type 0
// in such a row is never taken as a real type.
void install_stats_peers(const product_row &r) {
  switch (r.count_kind) {
    case stats_count::none:
      return;
    case stats_count::fixed:
      nstats_peers = r.count;
      break;
    case stats_count::chassis_fpc_slots:
      nstats_peers = static_cast<uint32_t>(qrv_chassis_max_fpc_slots);
      break;
    case stats_count::router_lcc_slots:
      nstats_peers = static_cast<uint32_t>(qrv_router_max_lcc_slots);
      break;
  }
  stats_peer_type = r.peer_type;
}

void raise_services_limits() {
  services_max_subunits = 16383;
  services_max_service_sets = 16384;
  services_max_service_sets_per_pic = 6000;
  services_max_channels = 65534;
  services_max_ifls = 65534;
  services_output_alias_bit = 0x8000;
  if_pfe_services_tunnel_channel_op_callback = if_pfe_services_tunnel_channel_op;
}

void apply_further(uint32_t f) {
  // On a system routing engine the mapper stays null and peer_slot_index uses the peer's slot
  // unchanged; elsewhere slots are reduced by the chassis's FPC slot count.
  if ((f & F_SLOT_CONVERTOR) && !qrv_cap_p->sys_re) if_stats_slot_to_index = if_stats_slot_to_index_convertor;
  if (f & F_TTP_PLANES)
    for (int plane = 0; plane < 6; plane++) current_ttp_map[plane] = 0xff;
  if (f & F_SERVICES) raise_services_limits();
  if (f & F_SOLTANE) {
    list_idx_to_unique_idx = list_idx_to_unique_idx_soltane;
    sys_platform_max_pfe_per_lcc = sys_platform_max_pfe_per_lcc_soltane;
  }
  if (f & F_MFILTER) {
    platform_supports_agg_nh = 0;
    // An index map that already exists is kept, so running this again does not lose the bits it
    // holds.
    if (mfilter_idx_bmap == nullptr) mfilter_idx_bmap = bit_vector_init(0);
  }
  if (f & F_TNP_COLLISIONS) tnp_detect_collisions = 1;
}

// Zero means the product sets no limit. Interface tables that do not exist are skipped, and the
// unnumbered-interface code gets the same bound as the tables.
void apply_index_limits(uint32_t ifl_max, uint32_t nh_max) {
  if (ifl_max != 0) {
    for (struct itable32 *t : iftable)
      if (t != nullptr) itable32_set_maxindex(t, ifl_max);
    iff_unnum_platform_init(ifl_max);
  }
  if (nh_max != 0) nhid_set_maxidx(nh_max);
}

// ---- the PFE-device test ----

bool porttype_in(uint16_t pt, std::initializer_list<uint16_t> set) {
  for (uint16_t v : set)
    if (pt == v) return true;
  return false;
}

bool bundle_porttype(uint16_t pt) { return pt == 29 || pt == 30; }
uint8_t link_type(const ifd_t *ifd) { return ifd->ifd_media.ifd_link; }
uint8_t link_encap(const ifd_t *ifd) { return ifd->ifd_media.ifm_media_link[0]; }

// A device counts when its port type is neither 0 nor 37, it has an engine context, and it either
// sits in an FPC slot or is one of the listed types that may lack one. Port type 79 is refused
// even with a context. Type 107 depends on the caller: the circuit, MAC filter and address code
// exclude it, the device and unit statistics hooks do not.
bool pfe_device(const ifd_t *ifd, bool exclude_107) {
  const uint16_t pt = ifd->ifd_porttype;
  if (pt == 0 || pt == 37) return false;
  if (ifd->ifd_media.ifm_fpc_slot == IFM_FPC_NONE &&
      !porttype_in(pt, {29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116}))
    return false;
  if (ifd->ifd_pfe == nullptr || pt == 79) return false;
  return !(exclude_107 && pt == 107);
}

bool link26_on_20(const ifd_t *ifd) { return link_type(ifd) == 26 && qrv_product_type == 20; }

// ---- blocks ----

template <typename T>
T *zblock() {
  // M_NOWAIT may give null, which callers turn into ENOMEM or into skipped counting. The zeroing
  // matters because residual counters are added to without being set first.
  return static_cast<T *>(malloc(sizeof(T), M_IFSTAT, M_NOWAIT | M_ZERO));
}

template <typename T>
void release(T *&p) {
  // Clears the caller's pointer, so releasing twice does nothing and later null tests see that the
  // block is gone.
  if (p != nullptr) free(p, M_IFSTAT);
  p = nullptr;
}

template <typename T>
int peer_blocks_alloc(uint32_t count, T ***out) {
  *out = nullptr;
  // A product without per-peer statistics has a count of 0: that is success with a null array,
  // which the readers test for.
  if (count == 0) return 0;
  auto **slots = static_cast<T **>(malloc(count * sizeof(T *), M_IFSTAT, M_NOWAIT | M_ZERO));
  if (slots == nullptr) return ENOMEM;
  for (uint32_t i = 0; i < count; i++)
    if ((slots[i] = zblock<T>()) == nullptr) {
      // If the third block of four cannot be had, i is 2: blocks 0 and 1 and the array are freed,
      // and the caller's pointer remains null.
      for (uint32_t j = 0; j < i; j++) free(slots[j], M_IFSTAT);
      free(slots, M_IFSTAT);
      return ENOMEM;
    }
  *out = slots;
  return 0;
}

template <typename T>
void peer_blocks_free(uint32_t count, T ***slot) {
  // The count must be the one the array was made with, as the array does not store its own length.
  // Single empty slots are fine.
  T **slots = *slot;
  if (slots == nullptr) return;
  for (uint32_t i = 0; i < count; i++) release(slots[i]);
  free(slots, M_IFSTAT);
  *slot = nullptr;
}

// The first twelve 64-bit counters of an interface statistics block.
uint64_t *ifstats_counters(struct if_pfe_ifstats *s) { return &s->is_ibytes; }
// The block is walked as an array of 64-bit words starting at its first member. This ties the last
// one used, index 11, to byte 88, so a member inserted before it would break the build instead of
// shifting counters.
static_assert(offsetof(struct if_pfe_ifstats, is_omcast) == 11 * 8);

struct if_pfe_counters **peer_counters(const struct if_pfe_ifd_context *ctx) {
  return static_cast<struct if_pfe_counters **>(ctx->per_peer_counters);
}

// An ifl's per-peer array, where the platform-data pointer holds one.
struct if_pfe_ifstats **ifl_peer_array(ifl_t *ifl) {
  // The same pointer holds a MAC filter on the mfilter products. Callers get an index from
  // peer_slot_index first, and that is -1 there because nstats_peers is 0.
  return static_cast<struct if_pfe_ifstats **>(ifl->ifl_platform_data);
}

// ---- replies ----

using unaligned::rd16;
using unaligned::rd32;
using unaligned::rd64;

// The per-peer slot a reply from this peer fills, or -1 when the peer is
// not of the statistics type or its slot lies beyond the arrays.
int peer_slot_index(const struct pfe_peer *peer) {
  if (peer == nullptr || peer->peer_type != stats_peer_type) return -1;
  // Without a mapper the slot itself is the index: with nstats_peers 4, slot 3 is used and slot 4
  // gives -1.
  const uint32_t i = if_stats_slot_to_index != nullptr ? if_stats_slot_to_index(peer->peer_slot) : peer->peer_slot;
  return i < nstats_peers ? static_cast<int>(i) : -1;
}

uint32_t body_len(const struct ipc_msg_hdr *msg) {
  return msg->length > sizeof(*msg) ? msg->length - sizeof(*msg) : 0;
}
const uint8_t *body_of(const struct ipc_msg_hdr *msg) { return reinterpret_cast<const uint8_t *>(msg + 1); }

// True for a bundle on an aggregate product when the request lacks flag 0x2. The reply is then
// summed in the request's own slots and leaves the stored per-peer block alone.
bool aggregate_case(const ifd_t *ifd, const struct pfestat_req *req) {
  return req != nullptr && bundle_porttype(ifd->ifd_porttype) && aggregate_product() && !(req->flags & 0x2);
}

// The request's accumulator for this peer, or NULL when it has none there.
struct if_pfe_ifstats *accumulator(struct pfestat_req *req, int index) {
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  // The request has its own slot count, so an index valid for the per-peer arrays is checked again
  // here.
  if (x->ps_slots == nullptr || static_cast<uint32_t>(index) >= x->ps_nslots) return nullptr;
  return x->ps_slots[index];
}

struct counter_map {
  uint16_t off;  // byte offset in the reply or record
  uint8_t counter;
};

// Does no length check: src must reach 8 bytes past the largest offset in the map. With add set,
// replies are summed, as the request accumulators need; otherwise a newer reply replaces the older
// one, so the same totals received twice do not count twice.
void apply_counters(struct if_pfe_ifstats *dst, const uint8_t *src, const counter_map *map, size_t n, bool add) {
  uint64_t *c = ifstats_counters(dst);
  for (size_t i = 0; i < n; i++) {
    const uint64_t v = rd64(src + map[i].off);
    c[map[i].counter] = add ? c[map[i].counter] + v : v;
  }
}

constexpr counter_map kIfdStatsMap[] = {{144, 0}, {152, 1}, {128, 2}, {136, 3},  {168, 4},
                                        {184, 5}, {160, 6}, {176, 7}, {248, 10}, {256, 11}};
// The last counter starts at byte 256 and is 8 bytes wide, so a shorter body cannot hold the whole
// map.
constexpr uint32_t kIfdStatsNeed = 264;

void ifd_stats_reply(ifd_t *ifd, int index, const uint8_t *body, uint32_t len, struct pfestat_req *req) {
  if (len < kIfdStatsNeed) return;
  constexpr size_t n = sizeof kIfdStatsMap / sizeof kIfdStatsMap[0];
  if (aggregate_case(ifd, req)) {
    if (struct if_pfe_ifstats *acc = accumulator(req, index)) apply_counters(acc, body, kIfdStatsMap, n, true);
    return;
  }
  if (ifd->ifd_plat_peers != nullptr && ifd->ifd_plat_peers[index] != nullptr)
    apply_counters(ifd->ifd_plat_peers[index], body, kIfdStatsMap, n, false);
}

// Null when the device has no engine context or its records were never made. The index must come
// from peer_slot_index, as nothing here checks it.
struct if_pfe_counters *peer_record(const ifd_t *ifd, int index) {
  const struct if_pfe_ifd_context *ctx = ifd->ifd_pfe;
  if (ctx == nullptr || peer_counters(ctx) == nullptr) return nullptr;
  return peer_counters(ctx)[index];
}

constexpr uint32_t kBchipNeed = 116;

void ifd_bchip_reply(ifd_t *ifd, int index, const uint8_t *body, uint32_t len) {
  struct if_pfe_counters *rec = peer_record(ifd, index);
  if (rec == nullptr || len < kBchipNeed) return;
  // Made on the first reply that needs it. The result can be ignored because the pointer is tested
  // again before the extra counters are stored.
  if (ifd->ifd_pfe->lsi_stats && rec->pc_lsi == nullptr) (void)if_pfe_counters_lsi_stats_alloc(rec);
  constexpr struct {
    uint8_t off, counter;
  } words[] = {{16, 0}, {12, 1}, {24, 3}, {20, 2}, {28, 4}, {32, 5}, {36, 6}, {44, 7}};
  for (const auto &w : words) rec->pc_traffic[w.counter] = rd32(body + w.off);
  rec->pc_traffic[9] = rd64(body + 72);
  rec->pc_traffic[10] = rd64(body + 80);
  if (rec->pc_lsi != nullptr) {
    for (int i = 0; i < 3; i++) rec->pc_lsi->lsi_counter[i] = rd64(body + 88 + 8 * i);
    rec->pc_lsi->lsi_word = rd32(body + 112);
  }
}

constexpr uint32_t kQueueHead = 232;

// The queues [first, first + count) of a queue reply that both the block
// and the reply hold.
template <typename F>
void each_reply_queue(struct if_pfe_q_counter_block *b, const uint8_t *body, uint32_t len, F f) {
  // The first queue number sits at byte 20 and the count at byte 22, so a reply under 24 bytes
  // cannot give them. With first 4, count 4 and a block of 6 queues, queues 4 and 5 are visited,
  // from entries 0 and 1 of the reply.
  if (b == nullptr || len < 24) return;
  const uint32_t first = rd16(body + 20), count = rd16(body + 22);
  for (uint32_t q = first; q < first + count && q < b->qb_count; q++) {
    const uint32_t at = kQueueHead + IF_PFE_Q_STATS_ENTRY_LEN * (q - first);
    // A reply cut short ends the loop after its last whole entry; queues already handled keep
    // their new values.
    if (at + IF_PFE_Q_STATS_ENTRY_LEN > len) return;
    f(&b->qb_q[q], body + at);
  }
}

void ifd_queue_reply(ifd_t *ifd, int index, const uint8_t *body, uint32_t len) {
  struct if_pfe_counters *rec = peer_record(ifd, index);
  if (rec == nullptr) return;
  each_reply_queue(rec->pc_egress, body, len, [](struct if_pfe_q_counter_vars *q, const uint8_t *w) {
    struct if_pfe_q_stats_entry e;
    memcpy(&e, w, sizeof e);
    if_add_q_counters(q, &e);
  });
}

// Queue record byte offset <- wire record byte offset, 64 or 32 bits wide.
struct chassis_field {
  uint8_t dst, src, bits;
};
constexpr chassis_field kChassisQueueMap[] = {
    {0, 80, 64},   {8, 88, 64},   {16, 16, 32},  {24, 0, 64},   {32, 96, 64},  {40, 104, 64},
    {48, 20, 32},  {56, 8, 64},   {64, 112, 64}, {72, 24, 32},  {80, 120, 64}, {88, 28, 32},
    {96, 128, 64}, {104, 32, 32}, {112, 136, 64}, {120, 144, 64}, {128, 152, 64}, {136, 160, 64},
    {144, 168, 64}, {152, 176, 64}, {160, 184, 64}, {168, 192, 64}, {176, 48, 32}, {184, 52, 32},
    {192, 56, 32}, {200, 60, 32}, {208, 64, 32}, {216, 68, 32}, {224, 72, 32}, {232, 76, 32},
};

void ifd_chassis_queue_reply(ifd_t *ifd, int index, const uint8_t *body, uint32_t len) {
  struct if_pfe_counters *rec = peer_record(ifd, index);
  if (rec == nullptr) return;
  each_reply_queue(rec->pc_chassis, body, len, [](struct if_pfe_q_counter_vars *q, const uint8_t *w) {
    // Built in a zeroed buffer first, so members of the record without a source become 0, and the
    // stored record is replaced as a whole.
    uint8_t out[sizeof *q] = {};
    for (const chassis_field &f : kChassisQueueMap) {
      // Narrow wire words are widened to the record's 64 bits: the entry {16, 16, 32} reads 4
      // bytes at 16 and fills 8 bytes at 16.
      const uint64_t v = f.bits == 64 ? rd64(w + f.src) : rd32(w + f.src);
      unaligned::wr64(out + f.dst, v);
    }
    memcpy(q, out, sizeof out);
  });
}

// ---- saves ----

void add_counters(uint64_t *dst, const uint64_t *src, std::initializer_list<int> which) {
  for (int i : which) dst[i] += src[i];
}

// The queue loop is held to the smallest of three counts, as the residual block may be sized
// differently from the peer's. Each queue record is treated as an array of 64-bit words, and the
// listed word numbers alone are summed.
void add_remote(struct if_pfe_counters *remote, const struct if_pfe_counters *rec, uint16_t queues) {
  add_counters(remote->pc_traffic, rec->pc_traffic, {0, 1, 2, 3, 4, 5, 6, 7});
  if (rec->pc_lsi != nullptr && remote->pc_lsi != nullptr) {
    for (int i = 0; i < 3; i++) remote->pc_lsi->lsi_counter[i] += rec->pc_lsi->lsi_counter[i];
    remote->pc_lsi->lsi_word += rec->pc_lsi->lsi_word;
  }
  if (rec->pc_egress == nullptr || remote->pc_egress == nullptr) return;
  for (uint16_t q = 0; q < queues && q < rec->pc_egress->qb_count && q < remote->pc_egress->qb_count; q++) {
    auto *dst = reinterpret_cast<uint64_t *>(&remote->pc_egress->qb_q[q]);
    auto *src = reinterpret_cast<const uint64_t *>(&rec->pc_egress->qb_q[q]);
    add_counters(dst, src, {0, 1, 4, 5, 8, 10, 12, 14, 15, 16, 17, 18, 19, 20, 21});
  }
}

void clear_block(struct if_pfe_q_counter_block *b) {
  if (b == nullptr) return;
  // The count lives in the block being zeroed and is put back, since the queue loops are bounded
  // by it; left at 0, later replies for the block would store nothing.
  const uint16_t n = b->qb_count;
  memset(b, 0, sizeof(*b) + size_t{n} * sizeof(b->qb_q[0]));
  b->qb_count = n;
}

// Zeroes a peer's record but keeps its blocks, zeroed too.
void clear_peer_record(struct if_pfe_counters *rec) {
  // The copy carries the block pointers over the memset; without it the five queue blocks and the
  // extra counters would leak, and later replies would find null blocks.
  struct if_pfe_counters kept = *rec;
  memset(rec, 0, sizeof *rec);
  rec->pc_egress = kept.pc_egress;
  rec->pc_chassis = kept.pc_chassis;
  rec->pc_egress_rem = kept.pc_egress_rem;
  rec->pc_ingress_rem = kept.pc_ingress_rem;
  rec->pc_ingress = kept.pc_ingress;
  rec->pc_lsi = kept.pc_lsi;
  for (struct if_pfe_q_counter_block *b :
       {rec->pc_egress, rec->pc_chassis, rec->pc_egress_rem, rec->pc_ingress_rem, rec->pc_ingress})
    clear_block(b);
  if (rec->pc_lsi != nullptr) memset(rec->pc_lsi, 0, sizeof *rec->pc_lsi);
}

void save_ifd_counters(ifd_t *ifd, int index) {
  struct if_pfe_ifd_context *ctx = ifd->ifd_pfe;
  struct if_pfe_counters *rec = peer_record(ifd, index);
  if (rec == nullptr) return;
  // The residual counters are made when first needed. If they or their extra part cannot be made,
  // the peer's record is left uncleared, so its counts are still there for a later save.
  if (ctx->remote_counters == nullptr && if_rpfe_counters_stats_alloc(ctx, ctx->queues) != 0) {
    kern_log(LOG_ERR, "%s Couldn't allocate rpfe counters!\n", ifd->ifd_name);
    return;
  }
  if (rec->pc_lsi != nullptr && ctx->remote_counters->pc_lsi == nullptr &&
      if_pfe_counters_lsi_stats_alloc(ctx->remote_counters) != 0) {
    kern_log(LOG_ERR, "%s Couldn't allocate rpfe lsi-stats counters!\n", ifd->ifd_name);
    return;
  }
  add_remote(ctx->remote_counters, rec, ctx->queues);
  clear_peer_record(rec);
}

// Adds a per-peer block's counters into the residual block (made when
// missing) and zeroes it; without a residual block the counts are dropped.
template <typename T>
void fold_block(T *peer_block, T *&resid, uint64_t *(*counters)(T *), std::initializer_list<int> which) {
  // With 100 in the residual and 40 in the peer's block the result is 140 and 0, so a repeated
  // save adds nothing.
  if (resid == nullptr) resid = zblock<T>();
  if (resid != nullptr) add_counters(counters(resid), counters(peer_block), which);
  memset(peer_block, 0, sizeof *peer_block);
}

uint64_t *ifvc_counters(struct if_pfe_ifvcstats *s) { return s->vs_counter; }

int save_ifl(void *peer, ifl_t *ifl) {
  ifl_stats_platform_save(static_cast<struct pfe_peer *>(peer), ifl);
  return 0;
}

int save_ifvc(void *peer, struct ifvc *vc) {
  ifvc_stats_platform_save(static_cast<struct pfe_peer *>(peer), vc);
  return 0;
}

int store_aggr_ifl(void *peer, ifl_t *ifl) {
  if_pfe_aggr_ifl_store_residual_stats(static_cast<struct pfe_peer *>(peer), ifl);
  return 0;
}

// ---- MAC filter indexes ----

struct mfilter_walk {
  ifd_t *ifd;
  ifl_t *ifl;
};

int program_entry(void *arg, const uint8_t *addr, int16_t *index) {
  // An entry with an index is already programmed, so a repeated walk only handles the addresses
  // that still lack one.
  if (*index >= 0) return 0;
  auto *w = static_cast<mfilter_walk *>(arg);
  struct ifd_mfilter_req req = {};
  req.ifmf_op = 1;
  req.ifmf_bits = 48;
  memcpy(req.ifmf_addr, addr, 6);
  // Stands for no index: if the device leaves it in place, the entry keeps its negative index and
  // is tried again on the next walk.
  req.ifmf_index = 0xffffffffu;
  req.ifmf_ifl = w->ifl;
  if (w->ifd->ifd_ops.mfilter == nullptr) return 0;
  // The device writes the index it programmed into the request.
  if (int e = w->ifd->ifd_ops.mfilter(w->ifd, &req); e != 0) return e;
  if (req.ifmf_index != 0xffffffffu) *index = static_cast<int16_t>(req.ifmf_index);
  return 0;
}

int release_entry(void *, const uint8_t *, int16_t *index) {
  // An entry with an index must have its bit in the map. A missing map or a failed reset means the
  // two disagree, and that ends in a panic; entries never programmed are passed over.
  if (*index >= 0 && (mfilter_idx_bmap == nullptr || bit_vector_reset(&mfilter_idx_bmap, static_cast<uint32_t>(*index)) != 0))
    panic("could not reset mac filter index %d", *index);
  return 0;
}

constexpr uint8_t kLinkNoMfilter = 34;

}  // namespace

extern "C" {

// ---- start-up ----

int ifinit_platform(void) {
  // These go back to their defaults before the row is applied, because only some rows set them:
  // the mfilter rows then turn aggregate next hops off and install both index hooks.
  platform_supports_agg_nh = 1;
  list_idx_to_unique_idx = list_idx_to_unique_idx_default;
  mfilter_index_add_handle = nullptr;
  mfilter_index_remove_handle = nullptr;
  uint32_t ifl_max = 0, nh_max = 0;
  if (const product_row *r = product_row_of(qrv_product_type)) {
    if (r->transit_host != kSame) rt_pfe_transit_host = r->transit_host;
    ifl_max = r->ifl_max;
    nh_max = r->nh_max;
    if (r->mcast_ext != kSame) platform_has_mcast_ext = r->mcast_ext;
    install_stats_peers(*r);
    install_hooks(r->hooks);
    install_home(r->home_peer);
    if (r->links != 0) ae_max_links = agg_max_links = r->links;
    apply_further(r->further);
  }
  apply_index_limits(ifl_max, nh_max);
  attrib_store_init();
  const struct platform_attributes_t attrs = {static_cast<uint32_t>(qrv_router_max_fpc_slots), 4, 0};
  const struct platform_vectors_t vectors = {};
  return platform_info_register(&attrs, &vectors);
}

int platform_info_register(const struct platform_attributes_t *attrs, const struct platform_vectors_t *vectors) {
  // Both structures are copied by value, which lets ifinit_platform pass its locals.
  platform_attributes = *attrs;
  platform_vectors = *vectors;
  return 0;
}

// ---- per-peer statistics storage ----

uint32_t if_pfe_platform_nstats_peer_count(void) { return nstats_peers; }

int if_pfe_peer_ifstats_alloc(uint32_t count, struct if_pfe_ifstats ***out) { return peer_blocks_alloc(count, out); }
void if_pfe_peer_ifstats_free(uint32_t count, struct if_pfe_ifstats ***slot) { peer_blocks_free(count, slot); }
int if_pfe_peer_ifvcstats_alloc(uint32_t count, struct if_pfe_ifvcstats ***out) {
  return peer_blocks_alloc(count, out);
}
void if_pfe_peer_ifvcstats_free(uint32_t count, struct if_pfe_ifvcstats ***slot) { peer_blocks_free(count, slot); }

int if_pfe_peer_counters_alloc(struct ifd *ifd, uint16_t queues, uint32_t count) {
  struct if_pfe_ifd_context *ctx = ifd->ifd_pfe;
  if (ctx == nullptr || count == 0) return 0;
  auto **recs = static_cast<struct if_pfe_counters **>(malloc(count * sizeof(void *), M_IFSTAT, M_NOWAIT | M_ZERO));
  if (recs == nullptr) return ENOMEM;
  // Stored before the loop, because the failure path calls if_pfe_peer_counters_free, which finds
  // the array through the context.
  ctx->per_peer_counters = recs;
  for (uint32_t i = 0; i < count; i++) {
    struct if_pfe_counters *c = zblock<struct if_pfe_counters>();
    recs[i] = c;
    if (c == nullptr || (c->pc_egress = if_pfe_q_counter_block_alloc(queues)) == nullptr ||
        (c->pc_chassis = if_pfe_q_counter_block_alloc(queues)) == nullptr) {
      if_pfe_peer_counters_free(ifd, count);
      return ENOMEM;
    }
  }
  return 0;
}

void if_pfe_peer_counters_free(struct ifd *ifd, uint32_t count) {
  struct if_pfe_ifd_context *ctx = ifd->ifd_pfe;
  if (ctx == nullptr || peer_counters(ctx) == nullptr) return;
  struct if_pfe_counters **recs = peer_counters(ctx);
  for (uint32_t i = 0; i < count; i++) if_pfe_counters_free(recs[i]);
  free(recs, M_IFSTAT);
  ctx->per_peer_counters = nullptr;
}

// ---- configuration hooks ----

int if_pfe_platform_is_pfe_ifd(const struct ifd *ifd, int exclude_107) {
  return ifd != nullptr && pfe_device(ifd, exclude_107 != 0);
}

// A detach releases what the object holds even when it no longer
// qualifies: its port type or context may have changed since its attach.
int if_pfe_platform_spec_ifd_config(struct ifd *ifd, int op) {
  if (op == kOpDelete) {
    release(ifd->ifd_plat_resid);
    if_pfe_peer_ifstats_free(nstats_peers, &ifd->ifd_plat_peers);
    if_pfe_peer_counters_free(ifd, nstats_peers);
    return 0;
  }
  const uint16_t pt = ifd->ifd_porttype;
  bool qualifies = pfe_device(ifd, false) || pt == 107 || link26_on_20(ifd) || bundle_porttype(pt);
  // On aggregate products this replaces the test above: a plain device gets nothing there, and
  // only port types 29 and 30 keep blocks.
  if (aggregate_product()) qualifies = bundle_porttype(pt);
  if (!qualifies) return 0;
  if (op != kOpAdd) return EOPNOTSUPP;
  if ((ifd->ifd_plat_resid = zblock<struct if_pfe_ifstats>()) == nullptr) return ENOMEM;
  int e = if_pfe_peer_ifstats_alloc(nstats_peers, &ifd->ifd_plat_peers);
  // Runs last and cleans up after itself on failure, so the path below has just the residual block
  // and the statistics array to release.
  if (e == 0) e = if_pfe_peer_counters_alloc(ifd, ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->queues : 0, nstats_peers);
  if (e != 0) {
    release(ifd->ifd_plat_resid);
    if_pfe_peer_ifstats_free(nstats_peers, &ifd->ifd_plat_peers);
  }
  return e;
}

}  // extern "C"

namespace {

// Op 1 and 3 of a unit's residual block and per-peer array.
int ifl_stats_config(ifl_t *ifl, struct if_pfe_ifstats ***peers, int op) {
  // Takes the address of the array pointer because its place differs: ifl_platform_data on the
  // full products, and wherever if_pfe_aggr_get_stats_addr points for bundles.
  if (op == kOpDelete) {
    release(ifl->ifl_plat_resid);
    if_pfe_peer_ifstats_free(nstats_peers, peers);
    return 0;
  }
  if (op != kOpAdd) return EOPNOTSUPP;
  if ((ifl->ifl_plat_resid = zblock<struct if_pfe_ifstats>()) == nullptr) return ENOMEM;
  if (int e = if_pfe_peer_ifstats_alloc(nstats_peers, peers); e != 0) {
    release(ifl->ifl_plat_resid);
    return e;
  }
  return 0;
}

ifd_t *ifd_of(ifd_t *ifd, ifl_t *ifl) { return ifd != nullptr ? ifd : ifl->ifl_dev; }

}  // namespace

extern "C" {

int if_pfe_platform_spec_ifl_config(struct ifd *ifd, struct ifl *ifl, int op) {
  auto ***peers = reinterpret_cast<struct if_pfe_ifstats ***>(&ifl->ifl_platform_data);
  // Handled before the device is looked at, so a unit whose device is gone or no longer qualifies
  // still gives up its blocks.
  if (op == kOpDelete) return ifl_stats_config(ifl, peers, op);
  ifd = ifd_of(ifd, ifl);
  if (ifd == nullptr || !(pfe_device(ifd, false) || ifd->ifd_porttype == 107 || link26_on_20(ifd))) return 0;
  return ifl_stats_config(ifl, peers, op);
}

int if_pfe_platform_spec_aggr_ifl_config(struct ifd *ifd, struct ifl *ifl, int op) {
  ifd = ifd_of(ifd, ifl);
  if (ifd == nullptr || !bundle_porttype(ifd->ifd_porttype)) return 0;
  struct if_pfe_ifstats ***peers = if_pfe_aggr_get_stats_addr(ifl);
  if (peers == nullptr) return op == kOpAdd || op == kOpDelete ? 0 : EOPNOTSUPP;
  return ifl_stats_config(ifl, peers, op);
}

int if_pfe_platform_spec_ifvc_config(struct ifvc *vc, int op) {
  if (op == kOpDelete) {
    release(vc->ifvc_plat_resid);
    if_pfe_peer_ifvcstats_free(nstats_peers, &vc->ifvc_plat_peers);
    return 0;
  }
  ifl_t *ifl = vc->ifvc_ifl;
  // Type 107 is excluded here, unlike for devices and units. Success without blocks is possible,
  // so a caller must test the array afterwards, as the reply callback does.
  if (ifl == nullptr || ifl->ifl_dev == nullptr || !pfe_device(ifl->ifl_dev, true)) return 0;
  if (op != kOpAdd) return EOPNOTSUPP;
  if ((vc->ifvc_plat_resid = zblock<struct if_pfe_ifvcstats>()) == nullptr) return ENOMEM;
  if (int e = if_pfe_peer_ifvcstats_alloc(nstats_peers, &vc->ifvc_plat_peers); e != 0) {
    kern_log(LOG_CRIT, "Unable to allocate memory for ifvc stats\n");
    release(vc->ifvc_plat_resid);
    return e;
  }
  return 0;
}

int if_pfe_brimwold_spec_ifl_config(struct ifd *ifd, struct ifl *ifl, int op) {
  ifd = ifd_of(ifd, ifl);
  if (op == kOpDelete) {
    if (ifl->ifl_platform_data == nullptr) return 0;
    // The indexes are released before the filter is freed, since the walk reads them from it. The
    // result is dropped, so the filter is freed whatever the hook returns.
    if (mfilter_index_remove_handle != nullptr && ifd != nullptr) (void)mfilter_index_remove_handle(ifd, ifl);
    i802_mac_filter_free(ifl->ifl_platform_data);
    ifl->ifl_platform_data = nullptr;
    return 0;
  }
  if (ifd == nullptr || !(pfe_device(ifd, true) || ifd->ifd_porttype == 106)) return 0;
  if (op != kOpAdd) return EOPNOTSUPP;
  void *filter = i802_mac_filter_alloc();
  unsigned alen = 0;
  // The device's own address goes into the filter only when it has at least the 6 bytes of a MAC
  // address; otherwise the filter is initialised with none.
  const uint8_t *own = sdl_addr_bytes(ifd->ifd_addrs[0], &alen);
  if (i802_filter_init(filter, alen >= 6 ? own : nullptr, 1) != 0) panic("%s: filter init", __func__);
  // Set before the add hook runs, because that hook finds the filter through the unit; a failure
  // takes the pointer back. On a replica the hook is skipped.
  ifl->ifl_platform_data = filter;
  if (mfilter_index_add_handle != nullptr && !qrv_cap_p->replica) {
    if (int e = mfilter_index_add_handle(ifd, ifl); e != 0) {
      i802_mac_filter_free(filter);
      ifl->ifl_platform_data = nullptr;
      return e;
    }
  }
  return 0;
}

// ---- reply callbacks ----

void if_pfe_ifd_stats_platform_reply(struct ifd *ifd, struct pfe_peer *peer, struct ipc_msg_hdr *msg,
                                     struct pfestat_req *req) {
  // A peer of another type or with a slot beyond the arrays is dropped first, since the helpers
  // below index the per-peer arrays with this number unchecked.
  const int index = peer_slot_index(peer);
  if (index < 0 || ifd == nullptr || msg == nullptr) return;
  if (aggregate_product() && !bundle_porttype(ifd->ifd_porttype)) return;
  const uint8_t *body = body_of(msg);
  const uint32_t len = body_len(msg);
  switch (msg->subtype) {
    case IF_MSG_IFD_STATS:
      ifd_stats_reply(ifd, index, body, len, req);
      return;
    case IF_MSG_IFD_BCHIP_STATS:
      ifd_bchip_reply(ifd, index, body, len);
      return;
    case IF_MSG_IFD_Q_STATS:
      ifd_queue_reply(ifd, index, body, len);
      return;
    case IF_MSG_IFD_CHASSIS_Q_STATS:
      ifd_chassis_queue_reply(ifd, index, body, len);
      return;
    default:
      return;
  }
}

void if_pfe_ifl_stats_platform_reply(struct ifl *ifl, struct pfe_peer *peer, const uint8_t *record,
                                     struct pfestat_req *req) {
  // The record comes without a length, so the caller must supply at least 72 bytes: the last
  // counter read starts at byte 64.
  static constexpr counter_map map[] = {{16, 0}, {8, 2}, {32, 1}, {24, 3}, {48, 4}, {40, 6}, {64, 5}, {56, 7}};
  const int index = peer_slot_index(peer);
  if (index < 0 || ifl == nullptr || record == nullptr || ifl_peer_array(ifl) == nullptr) return;
  if (ifl->ifl_dev != nullptr && aggregate_case(ifl->ifl_dev, req)) {
    if (struct if_pfe_ifstats *acc = accumulator(req, index)) apply_counters(acc, record, map, 8, true);
    return;
  }
  if (struct if_pfe_ifstats *b = ifl_peer_array(ifl)[index]) apply_counters(b, record, map, 8, false);
}

void if_pfe_agg_link_ifl_stats_platform_reply(struct ifl *ifl, struct pfe_peer *peer, const uint8_t *record) {
  // Reads up to byte 48 of the record and fills the first four counters; the others in the block
  // keep their values.
  static constexpr counter_map map[] = {{16, 0}, {8, 2}, {40, 1}, {32, 3}};
  const int index = peer_slot_index(peer);
  if (index < 0 || ifl == nullptr || record == nullptr || ifl_peer_array(ifl) == nullptr) return;
  if (struct if_pfe_ifstats *b = ifl_peer_array(ifl)[index]) apply_counters(b, record, map, 4, false);
}

void if_pfe_ifvc_stats_platform_reply(struct ifvc *vc, struct pfe_peer *peer, struct ipc_msg_hdr *msg) {
  const int index = peer_slot_index(peer);
  if (index < 0 || vc == nullptr || msg == nullptr || body_len(msg) < 24) return;
  // Circuits can get their blocks at their first reply. The attach returns 0 for a circuit that
  // does not qualify, hence the second null test.
  if (vc->ifvc_plat_peers == nullptr && if_pfe_platform_spec_ifvc_config(vc, kOpAdd) != 0) return;
  if (vc->ifvc_plat_peers == nullptr || vc->ifvc_plat_peers[index] == nullptr) return;
  const uint8_t *body = body_of(msg);
  uint64_t *c = vc->ifvc_plat_peers[index]->vs_counter;
  c[0] = rd64(body + 16);
  c[2] = rd64(body + 8);
  c[1] = rd64(body + 32);
  c[3] = rd64(body + 24);
}

// ---- save callbacks ----

void if_pfe_ifd_stats_platform_save(struct pfe_peer *peer, struct ifd *ifd) {
  const int index = peer_slot_index(peer);
  if (index < 0 || ifd == nullptr || ifd->ifd_plat_peers == nullptr || ifd->ifd_plat_peers[index] == nullptr) return;
  if (link_encap(ifd) == 38) return;
  // The ten counters are the ones kIfdStatsMap fills; 8 and 9 have no source in that reply.
  fold_block(ifd->ifd_plat_peers[index], ifd->ifd_plat_resid, ifstats_counters, {0, 1, 2, 3, 4, 5, 6, 7, 10, 11});
  save_ifd_counters(ifd, index);
  // A bundle's units are not walked here; if_pfe_aggr_ifd_stats_save_callback walks them itself
  // and takes their counts from another source.
  if (!bundle_porttype(ifd->ifd_porttype)) ifl_walk(ifd, save_ifl, peer);
}

void ifl_stats_platform_save(struct pfe_peer *peer, struct ifl *ifl) {
  const int index = peer_slot_index(peer);
  if (index < 0 || ifl == nullptr) return;
  if (ifl_peer_array(ifl) != nullptr && ifl_peer_array(ifl)[index] != nullptr)
    fold_block(ifl_peer_array(ifl)[index], ifl->ifl_plat_resid, ifstats_counters, {0, 1, 2, 3});
  // Circuits are walked even when the unit itself has no per-peer array, since they hold their
  // own.
  ifvc_walk(ifl, save_ifvc, peer);
}

void ifvc_stats_platform_save(struct pfe_peer *peer, struct ifvc *vc) {
  const int index = peer_slot_index(peer);
  if (index < 0 || vc == nullptr || vc->ifvc_plat_peers == nullptr || vc->ifvc_plat_peers[index] == nullptr) return;
  fold_block(vc->ifvc_plat_peers[index], vc->ifvc_plat_resid, ifvc_counters, {0, 1, 2, 3});
}

void if_pfe_aggr_ifd_stats_save_callback(struct pfe_peer *peer, struct ifd *ifd) {
  if (ifd == nullptr || !bundle_porttype(ifd->ifd_porttype)) return;
  if_pfe_ifd_stats_platform_save(peer, ifd);
  ifl_walk(ifd, store_aggr_ifl, peer);
}

void if_pfe_aggr_ifl_store_residual_stats(struct pfe_peer *peer, struct ifl *ifl) {
  struct if_pfe_ifstats *src = if_pfe_aggr_get_residual_src(ifl, peer);
  if (src == nullptr) return;
  if (ifl->ifl_plat_resid == nullptr && (ifl->ifl_plat_resid = zblock<struct if_pfe_ifstats>()) == nullptr) return;
  add_counters(ifstats_counters(ifl->ifl_plat_resid), ifstats_counters(src), {0, 1, 2, 3});
}

// ---- home peers and index mappers ----

uint32_t if_stats_slot_to_index_convertor(uint32_t slot) {
  // With 8 FPC slots per chassis, slot 11 becomes 3. The test keeps a slot count of 0 from causing
  // a division by zero and passes the slot through.
  return qrv_chassis_max_fpc_slots > 0 ? slot % static_cast<uint32_t>(qrv_chassis_max_fpc_slots) : slot;
}

struct pfe_peer *rt_pfe_nh_home_peer_mrvn(uint32_t type, uint32_t slot) { return peer_type_slot_to_peer(type, slot); }

struct pfe_peer *rt_pfe_nh_home_peer_fendrel(uint32_t type, uint32_t slot) {
  return type == 6 ? peer_type_slot_to_peer(type, slot) : nullptr;
}

struct pfe_peer *rt_pfe_nh_home_peer_dervil(uint32_t type, uint32_t slot) {
  if (type != 14) return nullptr;
  // The peer is looked up by the active FEB slot reported for the given slot, not by that slot
  // itself. A value above 5 yields no peer.
  const uint8_t active = pfe_peer_get_active_feb_slot(static_cast<int>(slot));
  return active <= 5 ? peer_type_slot_to_peer(14, active) : nullptr;
}

uint32_t list_idx_to_unique_idx_default(uint32_t index) {
  // Chassis 1 keeps its own numbers and chassis 2 starts at 48, so index 5 there becomes 53.
  return index + (static_cast<uint32_t>(tnp_chassis_id) - 1) * kMaxPeerListeners;
}

uint32_t list_idx_to_unique_idx_soltane(uint32_t index) {
  const uint32_t a = tnp_local_addr;
  // The address's low four bits and its bits 8 to 12 pick one of 512 blocks: address 0x0305 gives
  // 5 * 32 + 3 = 163, so index 2 becomes 2 + 163 * 48 = 7826.
  return index + ((a & 15) * 32 + ((a >> 8) & 31)) * kMaxPeerListeners;
}

uint32_t sys_platform_max_pfe_per_lcc_soltane(void) { return 1; }

// ---- MAC filter index hooks ----

int if_pfe_add_mac_mfilter_index(struct ifd *ifd, struct ifl *ifl) {
  if (ifl->ifl_platform_data == nullptr || link_type(ifd) == kLinkNoMfilter) return 0;
  mfilter_walk w = {ifd, ifl};
  return i802_mac_filter_walk(ifl->ifl_platform_data, program_entry, &w);
}

int if_pfe_remove_mac_mfilter_index(struct ifd *ifd, struct ifl *ifl) {
  if (link_type(ifd) == kLinkNoMfilter) return 0;
  // Unlike in the add hook, a missing filter is an error here; the unit delete avoids it by
  // returning early when the unit has none.
  if (ifl->ifl_platform_data == nullptr) return ENOENT;
  return i802_mac_filter_walk(ifl->ifl_platform_data, release_entry, nullptr);
}

// ---- queries ----

int if_pfe_platform_supports_implicit_vlan(void) {
  for (int p : {21, 33, 48, 34, 47, 50, 51})
    if (qrv_product_type == p) return 1;
  return (qrv_tamwick_simulation & 1) != 0;
}

// The same range as the two mfilter rows of the product table, 35 to 44 and 45 to 46.
int if_pfe_platform_supports_storm_control(void) { return qrv_product_type >= 35 && qrv_product_type <= 46; }

int if_pfe_nh_agg_nh_supported(struct ifl *ifl) {
  // Looks at the first family entry of the unit alone: 55 there refuses aggregate next hops
  // whatever the product allows.
  if (ifl != nullptr && ifl->ifl_iffs != nullptr && ifl->ifl_iffs->iff_af == 55) return 0;
  return platform_supports_agg_nh;
}

uint32_t if_pfe_get_ifd_pfe_addrlen(const struct ifd *ifd) {
  // The 4 is the size of the address if_pfe_get_ifd_pfe_addr copies out, so its dst needs that
  // much room. Both use the same device test, so a device with length 0 never gets an address.
  return ifd != nullptr && pfe_device(ifd, true) ? 4 : 0;
}

void if_pfe_get_ifd_pfe_addr(const struct ifd *ifd, const struct ifl *ifl, uint8_t *dst, uint8_t *kind) {
  if (kind == nullptr) return;
  *kind = 0;
  if (ifd == nullptr || ifl == nullptr || dst == nullptr || !pfe_device(ifd, true)) return;
  ifd_t *ask = const_cast<ifd_t *>(ifd);
  // A device with ifd_sul set that is not the owner has the plane chosen through its first
  // partner's device. Without a partner the kind stays 0, which tells the caller that no address
  // was written.
  if (ifd->ifd_sul != nullptr && !sul_is_ifd_owner(ifd)) {
    const ifl_t *partner = sul_ifl_first_partner(ifl);
    if (partner == nullptr || partner->ifl_dev == nullptr) return;
    ask = partner->ifl_dev;
  }
  uint32_t addr;
  if (if_pfe_ttp_select_plane(ask, const_cast<ifl_t *>(ifl), &addr) != 0) return;
  *kind = IF_PFE_ADDR_KIND_TNP;
  memcpy(dst, &addr, sizeof addr);
}

}  // extern "C"

// Same stage and order as the peertype_limits record of the peer types, so neither may rely on the
// other having run.
SYSINIT(ifinit_platform, SI_SUB_CONFIGURE, SI_ORDER_ANY, ifinit_platform, nullptr);
