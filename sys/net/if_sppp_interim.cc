// interim: the PPP unit layer is not built. Units given PPP state here
// keep their record in a list beside them, with whether PPP may run on
// them; the record's user-space PPP part (the daemon's state records, the
// configured options and the destination profile) is kept by
// if_uppp_state.cc and if_uppp_options.cc and released with it.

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
  struct ppp_ifl rec;
  bool runnable;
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
  uppp_del_dest_profile(ifl);
  uppp_ifl_free_common_options(ifl);
  uppp_ifl_free_restart_timers(ifl);
  uppp_ifl_free_pap(ifl);
  uppp_ifl_free_chap(ifl);
}

}  // namespace

extern "C" {

__weak int ppp_debug = 0;

struct ppp_ifl *ppp_ifl_of(const ifl_t *ifl) {
  ppp_entry *e = entry_of(ifl);
  return e != nullptr ? &e->rec : nullptr;
}

bool is_ppp_runnable(ifl_t *ifl) {
  ppp_entry *e = entry_of(ifl);
  return e != nullptr && e->runnable;
}

bool uppp_ifl_is_ci_aps_ppp_ifl(ifl_t *) { return false; }

uint32_t uppp_update_word(const struct iffconfig_req *req) { return req != nullptr ? req->ifr_word_c : 0; }

struct ppp_ifl *ppp_interim_attach(ifl_t *ifl) {
  if (ppp_entry *e = entry_of(ifl)) return &e->rec;
  auto *e = static_cast<ppp_entry *>(malloc(sizeof(ppp_entry), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (e == nullptr) return nullptr;
  e->ifl = ifl;
  e->runnable = true;
  e->rec.pp_lcp_state = 1;
  e->next = entries;
  entries = e;
  return &e->rec;
}

void ppp_interim_detach(ifl_t *ifl) {
  if (entry_of(ifl) != nullptr) drop_uppp(ifl);
  for (ppp_entry **p = &entries; *p != nullptr; p = &(*p)->next)
    if ((*p)->ifl == ifl) {
      ppp_entry *gone = *p;
      *p = gone->next;
      free(gone, M_DEVBUF);
      return;
    }
}

void ppp_interim_set_runnable(ifl_t *ifl, bool runnable) {
  if (ppp_entry *e = entry_of(ifl)) e->runnable = runnable;
}

}  // extern "C"

#include "net/if_ppp.h"
#include "net/if_pred.h"

extern "C" __weak bool is_ppp_ifl(ifl_t *ifl) {
  return ifl != nullptr && !is_aggregate_ifl(ifl) && ppp_ifl_of(ifl) != nullptr;
}
