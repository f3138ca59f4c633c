// interim: the call-control layer is not built: no unit's PPP state holds
// a call-control block.

#include "net/if_ppp.h"

extern "C" {
__weak const uint8_t *ppp_ifl_call_control(ifl_t *) { return nullptr; }
__weak const uint8_t *ifl_call_control(ifl_t *) { return nullptr; }
}

// ---- multilink registries ----
// interim: the member-link layers of multilink are not built. A list
// beside the units keeps each member link's record; a bundle's link ids
// are handed out by bundle name (32 link ids) until the member layers take
// them from the bundle unit; the bundles' send operations hand the packet
// unframed to the bundle device's output; the user-space PPP layer applies
// no TLVs.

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

struct ml_registry {
  uint8_t name[ML_DATA_LEN];
  uint32_t ids;          // link ids in use
  uint32_t ifl_of[32];   // the unit holding each id
  struct ml_registry *next;
};
struct ml_registry *ml_bundles;

struct ml_registry *bundle_named(const uint8_t *name, bool make) {
  for (struct ml_registry *b = ml_bundles; b != nullptr; b = b->next)
    if (memcmp(b->name, name, ML_DATA_LEN) == 0) return b;
  if (!make) return nullptr;
  auto *b = static_cast<struct ml_registry *>(malloc(sizeof(struct ml_registry), M_DEVBUF, M_NOWAIT | M_ZERO));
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

__weak int ml_ppp_send(iff_t *iff, struct mbuf *m, int, int) { return bundle_send(iff, m, 0); }
__weak int mlfr_send(iff_t *iff, struct mbuf *m, int, int) { return bundle_send(iff, m, 1); }


__weak int ml_iff_link_bitstring_op(const uint8_t *bundle, uint8_t, uint32_t ifl_index, int op, uint16_t *link_id,
                                    int) {
  struct ml_registry *b = bundle_named(bundle, op != 3);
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


__weak void ml_pending_bundle_remove(ifl_t *) {}

__weak void uppp_link_op(ifl_t *ifl, int op) {
  struct ml_link *l = ml_link_of(ifl);
  if (l == nullptr) return;
  if (op == 1) l->ml_lflags |= ML_LF_BUNDLED;
  else l->ml_lflags &= static_cast<uint16_t>(~ML_LF_BUNDLED);
}



}  // extern "C"
