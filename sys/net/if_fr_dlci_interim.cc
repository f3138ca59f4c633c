// interim: the frame-relay layer is not built and keeps no DLCI trees: a
// list beside the units holds each unit's own DLCI address word (set by
// fr_dlci_interim_set_unit), the DLCIs added to it with their circuits and
// channels, and the locally sent counters.

#include "net/if_fr.h"

#include "net/if_vc.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {

struct dlci_entry {
  ifl_t *ifl;
  uint32_t dlci;
  bool own;  // the unit's own word, no circuit
  uint16_t chan;
  struct ifvc *vc;
  uint32_t bytes, packets;
  struct dlci_entry *next;
};
struct dlci_entry *entries;

struct dlci_entry **find(const ifl_t *ifl, uint32_t dlci, bool own) {
  struct dlci_entry **e = &entries;
  while (*e != nullptr && !((*e)->ifl == ifl && (*e)->own == own && (own || (*e)->dlci == dlci))) e = &(*e)->next;
  return e;
}

struct dlci_entry *make(ifl_t *ifl, uint32_t dlci, bool own) {
  auto *e = static_cast<struct dlci_entry *>(malloc(sizeof(struct dlci_entry), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (e == nullptr) return nullptr;
  e->ifl = ifl;
  e->dlci = dlci;
  e->own = own;
  e->next = entries;
  entries = e;
  return e;
}

void unlink(struct dlci_entry **at) {
  struct dlci_entry *gone = *at;
  *at = gone->next;
  if (gone->vc != nullptr) free(gone->vc, M_DEVBUF);
  free(gone, M_DEVBUF);
}

}  // namespace

extern "C" {

__weak uint32_t fr_ifl_dlci(const ifl_t *ifl) {
  struct dlci_entry *e = *find(ifl, 0, true);
  return e != nullptr ? e->dlci : 0;
}

__weak int fr_dlci_add(ifl_t *ifl, struct ifvc **vc, uint32_t dlci, const void *, const void *) {
  *vc = nullptr;
  if (*find(ifl, dlci, false) != nullptr) return 0;
  struct dlci_entry *e = make(ifl, dlci, false);
  if (e == nullptr) return ENOMEM;
  e->vc = static_cast<struct ifvc *>(malloc(sizeof(struct ifvc), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (e->vc == nullptr) {
    unlink(find(ifl, dlci, false));
    return ENOMEM;
  }
  e->vc->ifvc_ifl = ifl;
  e->vc->ifvc_vcdlci = dlci;
  e->vc->ifvc_status = IFVC_UP;
  *vc = e->vc;
  return 0;
}

__weak void fr_dlci_delete(ifl_t *ifl, uint32_t dlci) {
  if (struct dlci_entry **at = find(ifl, dlci, false); *at != nullptr) unlink(at);
}

__weak int fr_dlci_channel(ifl_t *ifl, uint32_t dlci, uint16_t *chan) {
  struct dlci_entry *e = *find(ifl, dlci, false);
  if (e == nullptr || e->chan == 0) return ENOENT;
  *chan = e->chan;
  return 0;
}

__weak void fr_dlci_update_qtree_result(ifl_t *) {}

__weak void fr_incr_local_output_stats(iff_t *iff, ifd_t *, uint32_t dlci, uint32_t bytes, uint32_t packets) {
  for (struct dlci_entry *e = entries; e != nullptr; e = e->next)
    if (e->ifl == iff->iff_ifl && e->dlci == dlci) {
      e->bytes += bytes;
      e->packets += packets;
    }
}

// interim: what the layer's configuration and its engines will set.
int fr_dlci_interim_set_unit(ifl_t *ifl, uint32_t dlci) {
  struct dlci_entry **at = find(ifl, 0, true);
  if (dlci == 0) {
    if (*at != nullptr) unlink(at);
    return 0;
  }
  struct dlci_entry *e = *at != nullptr ? *at : make(ifl, 0, true);
  if (e == nullptr) return ENOMEM;
  e->dlci = dlci;
  return 0;
}
bool fr_dlci_interim_present(const ifl_t *ifl, uint32_t dlci) { return *find(ifl, dlci, false) != nullptr; }
int fr_dlci_interim_count(const ifl_t *ifl) {
  int n = 0;
  for (struct dlci_entry *e = entries; e != nullptr; e = e->next) n += e->ifl == ifl && !e->own;
  return n;
}
void fr_dlci_interim_set_channel(ifl_t *ifl, uint32_t dlci, uint16_t chan) {
  if (struct dlci_entry *e = *find(ifl, dlci, false)) e->chan = chan;
}
uint32_t fr_dlci_interim_packets(const ifl_t *ifl, uint32_t dlci) {
  for (struct dlci_entry *e = entries; e != nullptr; e = e->next)
    if (e->ifl == ifl && e->dlci == dlci) return e->packets;
  return 0;
}

}  // extern "C"
