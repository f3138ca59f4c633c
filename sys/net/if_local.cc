// Start-up of the interface layer: its trees and tables, those of the
// next-hop and filter layers, the internal .local. device at index 0 with
// the local units of the three reserved route tables, and the one-second
// interface timer. Also the local channel numbers, the interface sysctls
// and the bit-count table.

#include "net/if_local.h"

#include "net/dfw_store.h"
#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_calls.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rtsock_sysconf.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mib.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
// Boot runs ifinit, which builds the trees and tables, enters the .local. device and its three
// reserved units, and then starts a timer that rearms itself. Later configuration adds and deletes
// units and families on that device through the two config handlers. They share the channel table,
// whose records tie a channel number to the index of the unit holding it, so a unit's index and
// its record must agree. Allocation failures at boot panic, except that a unit may go without a
// channel record, while adding or deleting a unit later reports an error.
struct itable16 *iflocal_ch_tbl;
struct iftimer *iftimer_list;
uint8_t bits_set_in_byte[256];
int rt_pfe_transit_host = 1;
int use_agg_nh = 1;
}

namespace {

constexpr uint32_t kIftableMax = 16382;
constexpr uint32_t kChannelMax = 8192;
// Indexed by route table id, as is the generation array below: table 1 gets unit index 1 and
// generation 2.
constexpr uint32_t reserved_rtb_ifll_index[3] = {0, 1, 2};
constexpr uint32_t reserved_ifl_gen_num[3] = {1, 2, 2};

// Last accepted text of the ifd_reset_harddown sysctl, handed back when it is read.
char ifd_reset_harddown_name[64];

// Must run before any local unit is made, since new_local_unit copies the third media word from
// here.
void fill_local_device(ifd_t *d) {
  memset(d, 0, sizeof *d);
  strlcpy(d->ifd_name, ".local.", sizeof d->ifd_name);
  d->ifd_index = 0;
  d->ifd_flags = 0x103;
  d->ifd_status = IFDS_P2P;
  d->ifd_media.ifm_words[0] = d->ifd_media.ifm_words[1] = d->ifd_media.ifm_words[2] = ~0u;
  d->ifd_media.ifm_byte0 = 1;
  d->ifd_media.ifm_class = 1;
  d->ifd_media.ifd_link = 255;
  uint32_t three = 3;
  // The counters are addressed as bytes, so word 32 starts at byte 128; memcpy avoids an aligned
  // 32-bit store.
  memcpy(d->ifd_stats + 32 * 4, &three, 4);  // the thirty-third counter word
  d->ifd_kflags = IFDK_PRIVATE;
  d->ifd_gennum = 1;
}

// Gives the unit a channel: inserted at `channel`, or allocated when the
// platform asks for allocated channels. On failure the unit keeps 0.
iflocal_ch *give_channel(ifl_t *ifl, uint32_t channel, bool allocate) {
  auto *rec = static_cast<iflocal_ch *>(malloc(sizeof(iflocal_ch), M_IFDEVICE, M_NOWAIT | M_ZERO));
  if (rec == nullptr) return nullptr;
  rec->ilc_ifl_index = ifl->ifl_index;
  // Serves as both input and output: an allocation ignores the requested number and writes its
  // pick here, while an insert uses the caller's number cut to 16 bits.
  uint16_t ch = static_cast<uint16_t>(channel);
  // A channel another unit holds is refused rather than taken over.
  int e = allocate                                    ? itable16_alloc(iflocal_ch_tbl, rec, &ch, ITABLE_PUBLIC)
          : itable16_lookup(iflocal_ch_tbl, &ch) != nullptr ? EEXIST
                                                      : itable16_insert(iflocal_ch_tbl, rec, &ch);
  if (e != 0) {
    // The table did not take the record, so it is still ours to free.
    free(rec, M_IFDEVICE);
    return nullptr;
  }
  rec->ilc_channel = ch;
  ifl->ifl_channel = ch;
  return rec;
}

// Returns a zeroed unit that is in no table yet; the caller owns it until it is attached. Zeroing
// is what makes a unit without a channel read as channel 0.
ifl_t *new_local_unit(uint32_t unit, uint32_t index) {
  auto *ifl = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (ifl == nullptr) return nullptr;
  ifl->ifl_subunit = unit;
  ifl->ifl_index = index;
  ifl->ifl_status = IFLS_P2P;
  ifl->ifl_media_word = ifd_local.ifd_media.ifm_words[2];
  patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
  return ifl;
}

// The caller's pointer is set before the check, and a failure stops the boot with the given text.
void create_table(struct itable32 **t, uint32_t reserved, uint32_t priv, const char *what) {
  *t = itable32_create(reserved, priv);
  if (*t == nullptr) panic("%s", what);
}

}  // namespace

extern "C" {

void init_bits_set_in_byte_table(void) {
  // The counter is wider than a byte so that it can reach 256 and end the loop. For example, entry
  // 0xF0 becomes 4.
  for (unsigned v = 0; v < 256; v++) bits_set_in_byte[v] = static_cast<uint8_t>(__builtin_popcount(v));
}

// ---- Local units and families ----

int ifll_for_rtb_create(uint32_t index, uint32_t rtb_id, uint32_t gen) {
  // Only the three reserved tables are allowed, which also bounds the channel choice below.
  if (rtb_id > 2) panic("%s called with non reserved rtb %d", "ifll_for_rtb_create", rtb_id);
  ifl_t *ifl = new_local_unit(rtb_id, index);
  if (ifl == nullptr)
    panic("%s(): No memory for initial .local..%d ifl \n", "ifll_for_rtb_create", rtb_id);
  ifl->ifl_gennum = gen;
  // Index 0 is entered in the table, the device and the interface state by hand, while the other
  // units leave this to ifl_attach.
  if (index == 0) {
    if (itable32_insert(iftable[0], ifl, &ifl->ifl_index) != 0)
      panic("%s(): Error in inserting initial ifl .local..0 \n", "ifll_for_rtb_create");
    ifl_add(&ifd_local, ifl);
    give_channel(ifl, 1, false);
    rts_ifl_ifstate_attach(&ifd_local, ifl);
    return 0;
  }
  // Channels 0 and 1 are swapped against the table ids: table 0 holds channel 1, table 1 holds
  // channel 0 and table 2 holds channel 2.
  give_channel(ifl, rtb_id == 1 ? 0 : rtb_id, false);
  if (ifl_attach(&ifd_local, ifl) != 0)
    panic("%s(): Could not attach .local..%d ifl (idx:%d) to .local \n", "ifll_for_rtb_create",
          rtb_id, index);
  return 0;
}

void iflocal_reserved_ifls_create(void) {
  for (uint32_t i = 0; i < 3; i++)
    (void)ifll_for_rtb_create(reserved_rtb_ifll_index[i], i, reserved_ifl_gen_num[i]);
}

void iflocal_channel_release(ifl_t *ifl) {
  if (iflocal_ch_tbl == nullptr) return;
  uint16_t ch = static_cast<uint16_t>(ifl->ifl_channel);
  auto *rec = static_cast<iflocal_ch *>(itable16_lookup(iflocal_ch_tbl, &ch));
  // A unit that got no channel still reads 0, which is the number table 1's unit holds. Comparing
  // the index keeps such a unit from releasing another unit's channel.
  if (rec == nullptr || rec->ilc_ifl_index != ifl->ifl_index) return;
  itable16_invalidate(iflocal_ch_tbl, &ch);
  free(rec, M_IFDEVICE);
}

// Adds or deletes a unit of the local device. On success an add hands the new unit back through
// out, which must not be null; a delete accepts a null out.
int local_iflconfig(ifd_t *ifd, ifl_t *unit, int op, struct iflconfig_req *req, ifl_t **out,
                    uint32_t channel) {
  switch (op) {
    case IFOP_ADD: {
      ifl_t *ifl = new_local_unit(req->ilr_subunit, req->ilr_index);
      if (ifl == nullptr) return ENOMEM;
      ifl->ifl_lrid = req->ilr_lrid;
      bool allocate = qrv_cap_p->sys_master != 0;
      // A missing channel does not fail the add: the unit goes on with channel 0 and no record.
      iflocal_ch *rec = give_channel(ifl, channel, allocate);
      if (int e = ifl_attach(ifd, ifl); e != 0) {
        if (rec != nullptr) {
          // Undo in reverse: take the record out of the table before freeing it, then free the
          // unit, which was never attached.
          uint16_t ch = rec->ilc_channel;
          itable16_remove(iflocal_ch_tbl, &ch);
          free(rec, M_IFDEVICE);
        }
        free(ifl, M_IFLOGICAL);
        kern_log(LOG_ERR, "%s: error in attaching ifl %u\n", "local_iflconfig", req->ilr_subunit);
        return e;
      }
      // The record names the unit by the index the attach gave it.
      if (rec != nullptr) rec->ilc_ifl_index = ifl->ifl_index;
      *out = ifl;
      return 0;
    }
    case IFOP_DELETE: {
      if (unit == nullptr) return ENOENT;
      // Families point back at their unit, so they must be deleted first.
      if (unit->ifl_iffs != nullptr) return EISCONN;
      ifl_detach(unit);
      free(unit, M_IFLOGICAL);
      if (out != nullptr) *out = nullptr;
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

// Adds or deletes a family on a local unit. Unlike the unit handler, an add panics on shortage or
// a failed attach, and both operations write through out, so it must not be null.
int local_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                    uint32_t) {
  switch (op) {
    case IFOP_ADD: {
      auto *f = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (f == nullptr)
        panic("%s()- no memory for iffamily for rtb %u", "local_iffconfig", req->ifr_rtb_id);
      f->iff_af = req->ifr_af;
      f->iff_rtb_id = req->ifr_rtb_id;
      f->iff_ifl = ifl;
      f->iff_local = ~0u;
      if (int e = iffl_attach(f, req->ifr_rtb_id); e != 0)
        panic("%s()- cannot attach family: %s", "local_iffconfig", strerror(e));
      *out = f;
      return 0;
    }
    case IFOP_DELETE:
      if (iff->iff_classstat != nullptr) free(iff->iff_classstat, M_IFFCLASSSTAT);
      iff->iff_classstat = nullptr;
      // The loop takes each slot by reference, so clearing r clears the slot in the family itself.
      for (void *&r : iff->iff_rstat) {
        if (r != nullptr) free(r, M_IFFRSTAT);
        r = nullptr;
      }
      (void)iffl_detach(iff);
      // Has to come before the free below, as it reads the family.
      iff_free_filter(iff);
      free(iff, M_IFFAMILY);
      *out = nullptr;
      return 0;
    default: return EOPNOTSUPP;
  }
}

// ---- Interface timer ----

void iftimer_add(struct iftimer *t) {
  // Pushes at the head without looking for duplicates; a timer already on the list must not be
  // added again, or the chain would be broken.
  t->ift_link = iftimer_list;
  iftimer_list = t;
}

void iftimer_remove(struct iftimer *t) {
  struct iftimer **pp = &iftimer_list;
  while (*pp != nullptr && *pp != t) pp = &(*pp)->ift_link;
  // Removing a timer that was never added, or removing it twice, is fatal.
  if (*pp == nullptr) panic("iftimer_remove not on list");
  *pp = t->ift_link;
  t->ift_countdown = 0;
  t->ift_link = nullptr;
}

// Each pass lowers the running countdowns by one. A countdown of 3 fires on the third pass, then
// stays at 0 and is skipped until someone sets it again.
void if_slowtimo(void *) {
  for (struct iftimer *t = iftimer_list, *next; t != nullptr; t = next) {
    // Read before the watchdog runs, because iftimer_remove clears the link and a watchdog may
    // remove its own timer.
    next = t->ift_link;
    if (t->ift_countdown == 0) continue;
    if (--t->ift_countdown != 0 || t->ift_watchdog == nullptr) continue;
    // The timer keeps an index, not a pointer, so a device that is gone is passed over.
    ifd_t *ifd = ifd_lookup_index(t->ift_ifd_index);
    if (ifd != nullptr) t->ift_watchdog(ifd);
  }
  // hz ticks make one second, counted from the end of this pass, so passes do not overlap.
  timeout(if_slowtimo, nullptr, hz);
}

// ---- Start-up ----

void ifinit(void *) {
  init_bits_set_in_byte_table();
  patricia_root_init(&ifd_root, 1, IFD_NAMELEN, 0);
  patricia_root_init(&ifd_addroot, 0, IFD_NAMELEN, 0);
  // A null first argument makes the call allocate the root, hence the check; the two roots above
  // are initialized in place.
  ifd_snmp_patroot = patricia_root_init(nullptr, 0, 4, 0);
  if (ifd_snmp_patroot == nullptr) panic("Unable to allocate memory for ifd SNMP tree's root.\n");
  ifl_snmp_patroot = patricia_root_init(nullptr, 0, 4, 0);
  if (ifl_snmp_patroot == nullptr) panic("Unable to allocate memory for ifl SNMP tree's root.\n");
  ift_init(&ifdevtable, 1, 1);

  fill_local_device(&ifd_local);
  if (ift_insert(&ifdevtable, &ifd_local, 0) != 0) panic("ifinit ifdevtable");
  ifd_add(&ifd_local);
  rts_ifd_ifstate_attach(&ifd_local);

  for (unsigned af = 0; af < IF_NAF; af++) {
    create_table(&iftable[af], 0, 64, "Could not create iftable");
    itable32_set_packed(iftable[af], 1);
    itable32_set_maxindex(iftable[af], kIftableMax);
    create_table(&rt_table_if[af], 0, 0, "Could not create rt_table_if");
    itable32_set_packed(rt_table_if[af], 1);
  }
  iff_unnum_init(kIftableMax);

  unsigned a = rt_table_max_af_with_reserved_nexthops();
  // Rounds 27a + 9 up to a multiple of 64, always leaving at least one spare: a = 10 gives 279 and
  // so 320, while an exact 576 (a = 21) becomes 640.
  uint32_t reserved = ((3 * a + 24 * a + 9) / 64) * 64 + 64;
  uint32_t priv = qrv_re_type >= 26 && qrv_re_type <= 35 ? 960 : 192;
  nhid_init(reserved, priv);
  // Valid only once nhid_init has laid out the index space.
  rnhtable_public_entry_start = static_cast<int>(nhid_get_public_base());
  nhid_set_maxidx(131070);
  create_table(&rnhnoreftable, 0, 0, "Could not create rnhnoreftable");
  create_table(&rnhconttable, 0, 0, "Could not create container nexthop table");
  create_table(&rnh_cont_pend_table, 0, 0, "Could not create pending container nexthop table");
  rnh_rusage_init();
  rnh_adders_lookup_init();

  create_table(&iftable_refs, 0, 0, "Could not create iftable_refs");
  create_table(&rts_cos_ifl_table, 0, 0, "Could not create rts_cos_ifl_table");
  dfw_init();
  if (dfw_tables == nullptr) panic("Could not create dfw_tables");

  iflocal_ch_tbl = itable16_create(0, 0);
  if (iflocal_ch_tbl == nullptr) panic("Could not create iflocal_ch_tbl");
  itable16_set_packed(iflocal_ch_tbl, 1);
  itable16_set_maxindex(iflocal_ch_tbl, kChannelMax);

  // Needs the filled local device, iftable and the channel table, all set up above.
  iflocal_reserved_ifls_create();
  ksdb_init();
  // The first pass is a direct call; it finds what is on the list and arms the next one.
  if_slowtimo(nullptr);
}

}  // extern "C"

SYSINIT(ifinit, SI_SUB_CONFIGURE, SI_ORDER_FIRST, ifinit, nullptr);

// ---- Sysctls ----

namespace {

int sysctl_ifd_reset_harddown(SYSCTL_HANDLER_ARGS) {
  char buf[64];
  // Work on a copy, so that a refused write leaves the stored name alone.
  memcpy(buf, ifd_reset_harddown_name, sizeof buf);
  int e = sysctl_handle_string(oidp, buf, sizeof buf, req);
  // A plain read ends here, with no device touched.
  if (e != 0 || req->newptr == nullptr) return e;
  buf[63] = '\0';
  size_t n = strlen(buf);
  if (n > IFD_NAMELEN) return EINVAL;
  // Stored before the lookup, so a name that matches no device is kept even though the write
  // returns EINVAL. An empty name just clears the stored one.
  memcpy(ifd_reset_harddown_name, buf, sizeof buf);
  if (n == 0) return 0;
  ifd_t *ifd = ifd_find(buf, static_cast<unsigned>(n));
  if (ifd == nullptr) return EINVAL;
  ifd->ifd_status &= ~static_cast<uint32_t>(IFF_HARDDOWN);
  ifd->ifd_flags &= static_cast<uint16_t>(~IFDF_HARDDOWN);
  ifd_change(ifd, 0x2);
  return 0;
}

int sctl_rt_pfe_update_routes(SYSCTL_HANDLER_ARGS) {
  int v = rt_pfe_transit_host;
  int e = sysctl_handle_int(oidp, &v, 0, req);
  if (e != 0 || req->newptr == nullptr) return e;
  // Any nonzero value counts as 1, so writing 5 while the setting is 1 changes nothing and
  // announces nothing.
  v = v != 0 ? 1 : 0;
  if (v != rt_pfe_transit_host) {
    rt_pfe_transit_host = v;
    rts_sysconf_ifstate_change(4);
  }
  return 0;
}

int sysctl_ifdata(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)req;
  // For a node handler arg2 is the number of name components left; exactly two are accepted, and
  // no data is returned.
  return arg2 == 2 ? 0 : EINVAL;
}

}  // namespace

SYSCTL_PROC(_net, OID_AUTO, ifd_reset_harddown, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
            sysctl_ifd_reset_harddown, "A", "");
SYSCTL_UINT(_net, OID_AUTO, kernel_debug_flags, CTLFLAG_RW, &kernel_debug_flags, 0,
            "Kernel debug flags");
SYSCTL_PROC(_net, OID_AUTO, transit_re, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sctl_rt_pfe_update_routes, "I", "");
SYSCTL_INT(_net, OID_AUTO, if_pfe_ae_use_agg_nh, CTLFLAG_RW, &use_agg_nh, 0,
           "Use AE nh code instead of CI nexthop");
SYSCTL_NODE(_net, OID_AUTO, link, CTLFLAG_RW, nullptr, "Link layers");
SYSCTL_NODE(_net_link, OID_AUTO, generic, CTLFLAG_RW, nullptr, "Generic link-management");
SYSCTL_NODE(_net_link_generic, OID_AUTO, ifdata, CTLFLAG_RW, sysctl_ifdata, "Interface table");
