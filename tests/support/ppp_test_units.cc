// PPP state for units a test makes by hand, without the serial, ATM,
// frame-relay, PPPoE or dialer layer that gives a unit its PPP record: the
// unit gets a record of its own (when it has none), kept in a list beside
// it and released with the user-space PPP state it holds (the daemon's
// state records, the configured options and the destination profile).

#include "ppp_test_units.h"

#include "kernel_names.h"

#include "net/if_sppp.h"
#include "net/if_uppp_options.h"
#include "net/if_uppp_state.h"
#include "sys/malloc.h"

namespace {

struct ppp_entry {
  ifl_t *ifl;
  bool own_rec;  // the record was made here
  ppp_entry *next;
};
ppp_entry *entries;

ppp_entry *entry_of(const ifl_t *ifl) {
  for (ppp_entry *e = entries; e != nullptr; e = e->next)
    if (e->ifl == ifl) return e;
  return nullptr;
}

// What the unit's delete releases of the user-space PPP state.
void drop_uppp(ifl_t *ifl) {
  uppp_ifl_cleanup(ifl);
  uppp_ifl_free_options(ifl);
}

}  // namespace

extern "C" {

struct ppp_ifl *ppp_test_attach(ifl_t *ifl) {
  if (entry_of(ifl) != nullptr) return ifl->ifl_ppp;
  auto *e = static_cast<ppp_entry *>(kern_malloc(sizeof(ppp_entry), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (e == nullptr) return nullptr;
  if (ifl->ifl_ppp == nullptr) {
    ifl->ifl_ppp = static_cast<struct ppp_ifl *>(kern_malloc(sizeof(struct ppp_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    if (ifl->ifl_ppp == nullptr) {
      kern_free(e, M_DEVBUF);
      return nullptr;
    }
    ifl->ifl_ppp->pp_ifl = ifl;
    ifl->ifl_ppp->pp_lcp_state = 1;
    e->own_rec = true;
  }
  e->ifl = ifl;
  e->next = entries;
  entries = e;
  return ifl->ifl_ppp;
}

void ppp_test_detach(ifl_t *ifl) {
  for (ppp_entry **p = &entries; *p != nullptr; p = &(*p)->next)
    if ((*p)->ifl == ifl) {
      ppp_entry *gone = *p;
      *p = gone->next;
      if (gone->own_rec) {
        drop_uppp(ifl);
        sppp_delifl_from_list(ifl);
        kern_free(ifl->ifl_ppp, M_IFLOGICAL);
        ifl->ifl_ppp = nullptr;
      }
      kern_free(gone, M_DEVBUF);
      return;
    }
}

}  // extern "C"

