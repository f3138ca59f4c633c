// interim: the IPsec layer's family records and tunnels are not written
// yet: a small table keeps each family's cookie list and its SAs, a tunnel
// is whatever the tunnel layer attached, and change announcements are only
// recorded. The module vector's pointer, which the IPsec module
// (crypto/ipsec_module.cc) fills, is kept here with them.
//
// The IPsec record of a family keeps its cookie list and the SAs bound to
// it, at most one per direction.

#include "netkey/ipsec_if.h"

#include "libkern/patricia.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "netinet/if_ipsec.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct ipsec_if {
  iff_t *ii_iff;
  struct ipsec_sa *ii_sa[2];  // [0] decrypt, [1] encrypt
  struct ipsec_cookie_list ii_cookies;
  struct ipsec_tunnel ii_tunnel;
  bool ii_has_tunnel;
};

const struct ipsec_module_ops *ipsec_module_vector;
struct ipsec_if_record ipsec_if_recorded;

namespace {

constexpr int kRecords = 64;
struct ipsec_if records[kRecords];

struct ipsec_if *find(iff_t *iff, bool make) {
  if (iff == nullptr) return nullptr;
  for (struct ipsec_if &r : records)
    if (r.ii_iff == iff) return &r;
  if (!make) return nullptr;
  for (struct ipsec_if &r : records)
    if (r.ii_iff == nullptr) {
      ipsec_cookie_clear(&r.ii_cookies);
      r = {};
      r.ii_iff = iff;
      return &r;
    }
  return nullptr;
}

int slot_of(int dir) { return dir == SADB_DIR_OUT ? 1 : 0; }

}  // namespace

extern "C" {

struct ipsec_if *ipsec_if_of_iff(iff_t *iff) {
  return find(iff, true);
}

iff_t *ipsec_sa_iff(const struct ipsec_sa *sa) {
  if (sa == nullptr) return nullptr;
  ifl_t *ifl = ifl_lookup_index(sa->sa_ifl);
  return ifl != nullptr ? iff_find(ifl, IF_AF_INET) : nullptr;
}

int ipsec_if_get_sadb_cookie_mate(struct ipsec_if *rec, int encrypt, uint16_t *cookie) {
  uint16_t c = 0;
  if (rec == nullptr || !ipsec_cookie_mate(&rec->ii_cookies, encrypt, &c)) return 0;
  if (cookie != nullptr) *cookie = c;
  return 1;
}

void ipsec_if_set_sadb_cookie(struct ipsec_if *rec, struct ipsec_sa *sa, int encrypt) {
  if (rec == nullptr) return;
  rec->ii_sa[encrypt ? 1 : 0] = sa;
  if (ipsec_cookie_set(&rec->ii_cookies, sa, encrypt) != 0)
    kern_log(LOG_ERR, "CRYPTO:%s: no memory for the cookie of SA %d\n", "ipsec_if_set_sadb_cookie", sa->sa_index);
}

void ipsec_if_delete_sadb_cookie(struct ipsec_if *rec, struct ipsec_sa *sa, int encrypt) {
  if (rec == nullptr) return;
  (void)ipsec_cookie_delete(&rec->ii_cookies, sa, encrypt);
  if (rec->ii_sa[encrypt ? 1 : 0] == sa) rec->ii_sa[encrypt ? 1 : 0] = nullptr;
}

uint16_t ipsec_get_sa_index_from_iff(iff_t *iff, int dir) {
  struct ipsec_if *r = find(iff, false);
  struct ipsec_sa *sa = r != nullptr ? r->ii_sa[slot_of(dir)] : nullptr;
  return sa != nullptr ? sa->sa_cookie : SADB_INDEX_NONE;
}

struct ipsec_sa *ipsec_get_sadb_entry_from_iff(iff_t *iff, int dir) {
  struct ipsec_if *r = find(iff, false);
  return r != nullptr ? r->ii_sa[slot_of(dir)] : nullptr;
}

struct ipsec_tunnel *ipsec_get_tunnel_record_from_iff(iff_t *iff) {
  struct ipsec_if *r = find(iff, false);
  return r != nullptr && r->ii_has_tunnel ? &r->ii_tunnel : nullptr;
}

struct ipsec_tunnel *ipsec_tunnel_attach(iff_t *iff) {
  struct ipsec_if *r = find(iff, true);
  if (r == nullptr) return nullptr;
  r->ii_has_tunnel = true;
  r->ii_tunnel.it_ifl = iff->iff_ifl;
  return &r->ii_tunnel;
}

void ipsec_if_forget(iff_t *iff) {
  struct ipsec_if *r = find(iff, false);
  if (r == nullptr) return;
  ipsec_cookie_clear(&r->ii_cookies);
  *r = {};
}

void ipsec_if_reset(void) {
  for (struct ipsec_if &r : records) {
    ipsec_cookie_clear(&r.ii_cookies);
    r = {};
  }
  ipsec_if_recorded = {};
  ipsec_module_vector = nullptr;
}

}  // extern "C"
