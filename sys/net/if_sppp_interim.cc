// interim: the user-space PPP layer is not built. Units given PPP state
// here keep what it would in a list beside them: whether the NCP is open,
// the destination profile of the unit's address and the count of TLVs
// handed over; a unit without a PPP record of its own gets one here. The NCP state reaches a family as the daemon's TLVs
// would carry it: an open NCP clears the family's hard-down flag, a closed
// one sets it.

#include "net/if_sppp.h"

#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t kHardDown = 0x4;

struct ppp_entry {
  ifl_t *ifl;
  bool own_rec;  // the record was made here
  bool ncp_open;
  uint8_t *profile;
  uint16_t profile_len;
  uint32_t tlvs;
  ppp_entry *next;
};
ppp_entry *entries;

ppp_entry *entry_of(const ifl_t *ifl) {
  for (ppp_entry *e = entries; e != nullptr; e = e->next)
    if (e->ifl == ifl) return e;
  return nullptr;
}

void drop_profile(ppp_entry *e) {
  if (e->profile != nullptr) free(e->profile, M_DEVBUF);
  e->profile = nullptr;
  e->profile_len = 0;
}

// The family's hard-down flag as the NCP state asks; whether it moved.
bool apply_ncp(const ppp_entry *e, iff_t *iff) {
  uint64_t want = e->ncp_open ? 0 : kHardDown;
  if ((iff->iff_flags & kHardDown) == want) return false;
  iff->iff_flags = (iff->iff_flags & ~kHardDown) | want;
  return true;
}

}  // namespace

extern "C" {

bool uppp_ifl_is_ci_aps_ppp_ifl(ifl_t *) { return false; }

uint32_t uppp_update_word(const struct iffconfig_req *req) { return req != nullptr ? req->ifr_word_c : 0; }

int uppp_add_dest_profile(ifl_t *ifl, iff_t *iff, const void *profile, uint16_t len) {
  ppp_entry *e = entry_of(ifl);
  if (e == nullptr || profile == nullptr || len == 0) return 0;
  if (static_cast<const uint8_t *>(profile)[0] == PPP_INTERIM_PROFILE_POOL && iff->iff_addrs != nullptr) {
    kern_log(LOG_ERR, "%s.%u: multiple addresses not allowed if address-pool is specified\n", ifl->ifl_dev->ifd_name,
             ifl->ifl_subunit);
    return EADDRNOTAVAIL;
  }
  auto *copy = static_cast<uint8_t *>(malloc(len, M_DEVBUF, M_NOWAIT));
  if (copy == nullptr) return ENOMEM;
  memcpy(copy, profile, len);
  drop_profile(e);
  e->profile = copy;
  e->profile_len = len;
  return 0;
}

void uppp_del_dest_profile(ifl_t *ifl) {
  if (ppp_entry *e = entry_of(ifl)) drop_profile(e);
}

int uppp_iff_add_handle_tlvs(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req) {
  ppp_entry *e = entry_of(ifl);
  if (e == nullptr) return 0;
  e->tlvs += req != nullptr ? req->ifr_ninfos : 0;
  if (e->ncp_open) (void)apply_ncp(e, iff);
  return 0;
}

int uppp_iff_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, bool *changed) {
  *changed = false;
  ppp_entry *e = entry_of(ifl);
  if (e == nullptr) return 0;
  if (!qrv_cap_p->replica && !(uppp_update_word(req) & PPP_UPDATE_TLVS)) return 0;
  e->tlvs += req != nullptr ? req->ifr_ninfos : 0;
  *changed = apply_ncp(e, iff);
  return 0;
}

void uppp_iff_cleanup(iff_t *iff) {
  if (iff == nullptr) return;
  if (ppp_entry *e = entry_of(iff->iff_ifl)) e->ncp_open = false;
}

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
      drop_profile(gone);
      if (gone->own_rec) {
        sppp_delifl_from_list(ifl);
        free(ifl->ifl_ppp, M_IFLOGICAL);
        ifl->ifl_ppp = nullptr;
      }
      free(gone, M_DEVBUF);
      return;
    }
}

void ppp_interim_set_ncp(ifl_t *ifl, bool open) {
  if (ppp_entry *e = entry_of(ifl)) e->ncp_open = open;
}

uint16_t ppp_interim_profile_len(const ifl_t *ifl) {
  ppp_entry *e = entry_of(ifl);
  return e != nullptr ? e->profile_len : 0;
}

uint32_t ppp_interim_tlvs(const ifl_t *ifl) {
  ppp_entry *e = entry_of(ifl);
  return e != nullptr ? e->tlvs : 0;
}

}  // extern "C"

