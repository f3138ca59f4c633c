// interim: the APS-protected PPP units are not built: no unit is one.
// Serial, ATM, frame-relay, PPPoE and dialer units get their PPP records
// from their own layers. A unit made by hand without such a layer (a test
// device's) can be given PPP state here: it keeps a list entry beside it
// and, without a record of its own, gets one, released with the user-space
// PPP state it holds (the daemon's state records, the configured options
// and the destination profile, kept by if_uppp_state.cc and
// if_uppp_options.cc).

#include "net/if_sppp.h"

#include "net/if_uppp_options.h"
#include "net/if_uppp_state.h"

#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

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

bool uppp_ifl_is_ci_aps_ppp_ifl(ifl_t *) { return false; }

uint32_t uppp_update_word(const struct iffconfig_req *req) { return req != nullptr ? req->ifr_word_c : 0; }

struct ppp_ifl *ppp_interim_attach(ifl_t *ifl) {
  if (entry_of(ifl) != nullptr) return ifl->ifl_ppp;
  auto *e = static_cast<ppp_entry *>(malloc(sizeof(ppp_entry), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (e == nullptr) return nullptr;
  if (ifl->ifl_ppp == nullptr) {
    ifl->ifl_ppp = static_cast<struct ppp_ifl *>(malloc(sizeof(struct ppp_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    if (ifl->ifl_ppp == nullptr) {
      free(e, M_DEVBUF);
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

void ppp_interim_detach(ifl_t *ifl) {
  for (ppp_entry **p = &entries; *p != nullptr; p = &(*p)->next)
    if ((*p)->ifl == ifl) {
      ppp_entry *gone = *p;
      *p = gone->next;
      if (gone->own_rec) {
        drop_uppp(ifl);
        sppp_delifl_from_list(ifl);
        free(ifl->ifl_ppp, M_IFLOGICAL);
        ifl->ifl_ppp = nullptr;
      }
      free(gone, M_DEVBUF);
      return;
    }
}

}  // extern "C"

