// interim: the TCC and APS layers are not built: the TCC family's NCP bits
// and the APS-container unit's NCP states. A list beside the units keeps
// what they would: the NCP states of APS-container units and the NCP bits
// of TCC families.

#include "net/if_uppp_unit_interim.h"

#include "net/if_uppp.h"

#include "net/if_sppp.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"

namespace {

struct unit_entry {
  ifl_t *ifl;
  uint8_t aps_ncp[4];
  unit_entry *next;
};
unit_entry *entries;

unit_entry *entry_of(const ifl_t *ifl, bool make) {
  for (unit_entry *e = entries; e != nullptr; e = e->next)
    if (e->ifl == ifl) return e;
  if (!make) return nullptr;
  auto *e = static_cast<unit_entry *>(malloc(sizeof(unit_entry), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (e == nullptr) return nullptr;
  e->ifl = const_cast<ifl_t *>(ifl);
  e->next = entries;
  entries = e;
  return e;
}

}  // namespace

extern "C" {

void uppp_interim_forget(ifl_t *ifl) {
  for (unit_entry **p = &entries; *p != nullptr; p = &(*p)->next)
    if ((*p)->ifl == ifl) {
      unit_entry *gone = *p;
      *p = gone->next;
      free(gone, M_DEVBUF);
      return;
    }
}

uint8_t *uppp_ci_aps_ncp_states(ifl_t *ifl) {
  unit_entry *e = entry_of(ifl, true);
  return e != nullptr ? e->aps_ncp : nullptr;
}

bool uppp_ifl_redundant_standby(ifl_t *ifl) {
  // The redundancy record's first byte is its state: 1 active.
  const auto *r = static_cast<const uint8_t *>(ifl->ifl_redundancy);
  return r != nullptr && r[0] != 1;
}

// The TCC family keeps its NCP bits here; a request's are the low byte of
// its first option word.
struct tcc_entry {
  const iff_t *iff;
  uint32_t bits;
  tcc_entry *next;
};
static tcc_entry *tcc_entries;

uint32_t uppp_tcc_bits(const iff_t *iff) {
  for (tcc_entry *t = tcc_entries; t != nullptr; t = t->next)
    if (t->iff == iff) return t->bits;
  return 0;
}

uint32_t uppp_tcc_req_bits(const struct iffconfig_req *req) { return req != nullptr ? req->ifr_word_d[0] & 0xff : 0; }

void uppp_interim_set_tcc_bits(const iff_t *iff, uint32_t bits) {
  for (tcc_entry *t = tcc_entries; t != nullptr; t = t->next)
    if (t->iff == iff) {
      t->bits = bits;
      return;
    }
  auto *t = static_cast<tcc_entry *>(malloc(sizeof(tcc_entry), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (t == nullptr) return;
  *t = {iff, bits, tcc_entries};
  tcc_entries = t;
}


}  // extern "C"
