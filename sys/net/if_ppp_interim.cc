// interim: the multilink and call-control layers are not built: no unit's
// PPP state holds a call-control block, and no unit is a multilink link
// with multilink family information.

#include "net/if_ppp.h"

extern "C" {
__weak const uint8_t *ppp_ifl_call_control(ifl_t *) { return nullptr; }
__weak const uint8_t *ifl_call_control(ifl_t *) { return nullptr; }
__weak bool is_ml_link_ifl(ifl_t *) { return false; }
__weak int ml_iffinfo(ifl_t *, struct ifd_devinfo_buf *, struct if_idx_obj *) { return 0; }
}

// ---- multilink registries ----
// interim: the multilink layer is not built. A list beside the units keeps
// each member link's record; a bundle's link-id bit string and member tree
// are kept by bundle name (up to ml_interim_bundle_capacity members, 32
// link ids); the bundles' send operations hand the packet unframed to the
// bundle device's output; no device supports static bundling and no
// request carries failover parameters; the user-space PPP layer applies no
// TLVs.

#include "net/if_ml.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace {

struct ml_entry {
  ifl_t *ifl;
  struct ml_link rec;
  struct ml_entry *next;
};
struct ml_entry *ml_entries;

struct ml_bundle {
  uint8_t name[ML_DATA_LEN];
  uint32_t ids;          // link ids in use
  uint32_t ifl_of[32];   // the unit holding each id
  int members;
  struct ml_bundle *next;
};
struct ml_bundle *ml_bundles;

struct ml_bundle *bundle_named(const uint8_t *name, bool make) {
  for (struct ml_bundle *b = ml_bundles; b != nullptr; b = b->next)
    if (memcmp(b->name, name, ML_DATA_LEN) == 0) return b;
  if (!make) return nullptr;
  auto *b = static_cast<struct ml_bundle *>(malloc(sizeof(struct ml_bundle), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (b == nullptr) return nullptr;
  memcpy(b->name, name, ML_DATA_LEN);
  b->next = ml_bundles;
  ml_bundles = b;
  return b;
}

int bundle_send(iff_t *iff, struct mbuf *m, int kind) {
  ifd_t *ifd = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  ml_interim_sends[kind]++;
  return ifd_output(ifd, m);
}

}  // namespace

extern "C" {

int ml_interim_bundle_capacity = 32;
uint32_t ml_interim_sends[2];

__weak struct ml_link *ml_link_of(ifl_t *ifl) {
  for (struct ml_entry *e = ml_entries; e != nullptr; e = e->next)
    if (e->ifl == ifl) return &e->rec;
  auto *e = static_cast<struct ml_entry *>(malloc(sizeof(struct ml_entry), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (e == nullptr) return nullptr;
  e->ifl = ifl;
  e->rec.ml_link_id = ML_LINK_NONE;
  e->next = ml_entries;
  ml_entries = e;
  return &e->rec;
}

__weak void ml_link_forget(ifl_t *ifl) {
  for (struct ml_entry **e = &ml_entries; *e != nullptr; e = &(*e)->next)
    if ((*e)->ifl == ifl) {
      struct ml_entry *gone = *e;
      *e = gone->next;
      free(gone, M_DEVBUF);
      return;
    }
}

__weak bool is_mfr_bundle_ifl(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == ML_KIND_FR_BUNDLE;
}
__weak int ml_ppp_send(iff_t *iff, struct mbuf *m, int, int) { return bundle_send(iff, m, 0); }
__weak int mlfr_send(iff_t *iff, struct mbuf *m, int, int) { return bundle_send(iff, m, 1); }

// The configured MTU, or the bundle's limit when that is smaller: the unit
// MTU minus 4 of a frame-relay bundle; a PPP bundle negotiates none here.
__weak void ml_set_family_mtu(iff_t *iff, ifl_t *bundle, uint32_t mtu, uint32_t) {
  uint32_t limit = 0;
  if (is_mfr_bundle_ifl(bundle)) {
    uint32_t unit = bundle->ifl_mtu != 0 ? bundle->ifl_mtu : bundle->ifl_dev->ifd_mtu;
    limit = unit > 4 ? unit - 4 : 0;
  }
  if (limit != 0 && limit < mtu) {
    iff->iff_mtu = limit;
    iff->iff_flags |= ML_IFF_MTU_LIMITED;
  } else {
    iff->iff_mtu = mtu;
    iff->iff_flags &= ~ML_IFF_MTU_LIMITED;
  }
}

__weak int ml_iff_link_bitstring_op(const uint8_t *bundle, uint8_t, uint32_t ifl_index, int op, uint16_t *link_id,
                                    int) {
  struct ml_bundle *b = bundle_named(bundle, op != 3);
  if (b == nullptr) return op != 3 ? ENOMEM : 0;
  if (op == 2)
    for (uint16_t id = 0; id < 32; id++)
      if ((b->ids & (1u << id)) && b->ifl_of[id] == ifl_index) {
        *link_id = id;
        return 0;
      }
  if (op == 1 || op == 2) {
    for (uint16_t id = 0; id < 32; id++)
      if (!(b->ids & (1u << id))) {
        b->ids |= 1u << id;
        b->ifl_of[id] = ifl_index;
        *link_id = id;
        return 0;
      }
    return ENOSPC;
  }
  for (uint16_t id = 0; id < 32; id++)
    if ((b->ids & (1u << id)) && b->ifl_of[id] == ifl_index) b->ids &= ~(1u << id);
  return 0;
}

__weak int ml_handle_bundle_ifl_patricia_op(const uint8_t *bundle, ifl_t *, int op) {
  struct ml_bundle *b = bundle_named(bundle, op == 1);
  if (b == nullptr) return 0;
  if (op == 1) {
    if (b->members >= ml_interim_bundle_capacity) return 0;
    b->members++;
  } else if (b->members > 0) {
    b->members--;
  }
  return 1;
}

__weak int ml_handle_static_bundling(ifl_t *, ifl_t *, int, int) { return EOPNOTSUPP; }
__weak bool ml_ifd_supports_static_bundling(const ifd_t *) { return false; }
__weak void ml_handle_delete_from_link(ifl_t *) {}
__weak void ml_handle_link_nh_changes(ifl_t *) {}
__weak void ml_pending_bundle_remove(ifl_t *) {}

__weak void mlfr_link_op(ifl_t *ifl, int op) {
  if (struct ml_link *l = ml_link_of(ifl)) l->ml_started = op == 1;
}

__weak void uppp_link_op(ifl_t *ifl, int op) {
  struct ml_link *l = ml_link_of(ifl);
  if (l == nullptr) return;
  if (op == 1) l->ml_lflags |= PP_BUNDLED;
  else l->ml_lflags &= static_cast<uint16_t>(~PP_BUNDLED);
}

__weak void ml_get_link_failover_params_from_rtcb(uint32_t *state, uint16_t *word) {
  *state = 0;
  *word = 0;
}
__weak void ml_get_bundle_failover_params_from_rtcb(uint32_t params[2]) { params[0] = params[1] = 0; }
__weak bool is_ml_link_failover_params_in_rtcb_valid(void) { return false; }


}  // extern "C"
