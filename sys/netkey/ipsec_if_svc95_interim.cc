// interim: the IPsec layer's family records, tunnels and module are not
// written yet: a small table keeps each family's SA cookies, a tunnel is
// whatever the tunnel layer attached, SA statistics and change
// announcements are only recorded and units are made the plain way.
//
// The IPsec record of a family keeps the SAs bound to it, at most one per
// direction.

#include "netkey/ipsec_if.h"

#include "libkern/patricia.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

struct ipsec_if {
  iff_t *ii_iff;
  struct ipsec_sa *ii_sa[2];  // [0] decrypt, [1] encrypt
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
  if (rec == nullptr) return 0;
  struct ipsec_sa *other = rec->ii_sa[encrypt ? 0 : 1];
  if (other == nullptr || other->sa_cookie == SADB_INDEX_NONE) return 0;
  if (cookie != nullptr) *cookie = other->sa_cookie;
  return 1;
}

void ipsec_if_set_sadb_cookie(struct ipsec_if *rec, struct ipsec_sa *sa, int encrypt) {
  if (rec != nullptr) rec->ii_sa[encrypt ? 1 : 0] = sa;
}

void ipsec_if_delete_sadb_cookie(struct ipsec_if *rec, struct ipsec_sa *sa, int encrypt) {
  if (rec != nullptr && rec->ii_sa[encrypt ? 1 : 0] == sa) rec->ii_sa[encrypt ? 1 : 0] = nullptr;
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

void ipsec_update_iff_sa_info(ifl_t *, const struct ipsec_es_sa_counts *counts, int level) {
  ipsec_if_recorded.sa_info_calls++;
  ipsec_if_recorded.sa_info_level = level;
  ipsec_if_recorded.sa_info = counts != nullptr ? *counts : ipsec_es_sa_counts{};
}

int ipsec_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  return ifl_plain_config(ifd, ifl, op, req, out);
}

void ipsec_if_reset(void) {
  for (struct ipsec_if &r : records) r = {};
  ipsec_if_recorded = {};
  ipsec_module_vector = nullptr;
}

}  // extern "C"
