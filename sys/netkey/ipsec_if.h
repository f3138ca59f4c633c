#pragma once
// What the encryption-services driver uses of the IPsec layer: the cookies
// of the SAs bound to an IPsec family (kept in the family's record,
// netinet/if_ipsec_if.cc), the per-SA statistics the card reports, the
// change announcement of an SA and the loadable module's operation table.
// The tunnel over a family is ipsec_get_tunnel_from_iff's (ipsec_sadb.h).

#include "net/if_var.h"
#include "netkey/ipsec_sadb.h"
#include "sys/cdefs.h"
#include "sys/types.h"

// The loadable IPsec module's operations (ipsec_module_vector): the IPv4
// AH ICV (slot 1), the HMAC pads of an SA's key as the card takes them,
// two 20-byte blocks (slot 2: 0 or an errno), and the ESP ICV (slot 3).
#define IPSEC_KEY_BLOCK_LEN 20
struct mbuf;
struct ah_algorithm;
struct ipsec_module_ops {
  void *op0;
  int (*ah4_calccksum)(struct mbuf *m, uint8_t *ans, size_t len, const struct ah_algorithm *algo,
                       struct ipsec_sa *sa);
  int (*key_blocks)(const struct ipsec_sa_key *key, uint8_t *first, uint8_t *second);
  int (*esp_auth)(struct mbuf *m, size_t skip, size_t len, struct ipsec_sa *sa, uint8_t *sum);
};

// The counts of one SA statistics reply, in host order.
struct ipsec_es_sa_counts {
  uint32_t fail_cnt, rcv_num, xmt_num;
  uint16_t encrypt_cookie, decrypt_cookie;
};

__BEGIN_DECLS
extern const struct ipsec_module_ops *ipsec_module_vector;  // NULL until the module is loaded

// The IPv4 family of the unit an SA is bound to, NULL when there is none.
iff_t *ipsec_sa_iff(const struct ipsec_sa *sa);

// The cookie list of an IPsec family (one node per SA bound to it). Set:
// 0, ENOMEM, or ENXIO for a family of another kind. Delete: 0. Mate:
// whether an unpaired cookie of the direction's parity is held (and
// which). Id: the cookie of the SA's node, 0xffff without one.
int ipsec_if_set_sadb_cookie(iff_t *iff, struct ipsec_sa *sa, int encrypt);
int ipsec_if_delete_sadb_cookie(iff_t *iff, struct ipsec_sa *sa, int encrypt);
int ipsec_if_get_sadb_cookie_mate(iff_t *iff, int encrypt, uint16_t *cookie);
uint16_t ipsec_if_get_sadb_cookie_id(iff_t *iff, const struct ipsec_sa *sa, int encrypt);
// The family's encrypt (dir 2) or decrypt (dir 1) cookie, read from the
// rewrite of its encrypt or first decrypt next hop, 0xffff without. The SA
// of a cookie of the family's list in that direction (encrypt: an SA that
// is not inbound), NULL without; a cookie listed for the other direction
// is a broken invariant.
uint16_t ipsec_get_sa_index_from_iff(iff_t *iff, int dir);
struct ipsec_sa *ipsec_get_sadb_entry_from_iff(iff_t *iff, uint16_t cookie, int encrypt);

// The card's per-SA statistics of a unit's families (netinet/if_ipsec_if.h).
void ipsec_update_iff_sa_info(ifl_t *ifl, const struct ipsec_es_sa_counts *counts, int level);
// Offers an SA to the peers again (op 2: changed).
void sadb_change(struct ipsec_sa *sa, int op);

// Family configuration of encryption-services devices' units.
int ipsec_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);

__END_DECLS
