#pragma once
// What the encryption-services driver uses of the IPsec layer: the IPsec
// record of a unit's family with the cookies of its SAs, the per-SA
// statistics the card reports, the change announcement of an SA, the
// tunnel over a family and the loadable module's operation table.

#include "net/if_var.h"
#include "netkey/ipsec_sadb.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipsec_if;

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

// The tunnel record of an IPsec family: its encapsulating unit (the next
// hop's unit), none while the tunnel has no route.
struct ipsec_tunnel {
  ifl_t *it_ifl;        // the tunnel's own unit
  ifl_t *it_encap_ifl;  // encapsulating unit, NULL when none
};

__BEGIN_DECLS
extern const struct ipsec_module_ops *ipsec_module_vector;  // NULL until the module is loaded

// The IPsec record of a family (created on first use), NULL without family.
struct ipsec_if *ipsec_if_of_iff(iff_t *iff);
// The IPv4 family of the unit an SA is bound to, NULL when there is none.
iff_t *ipsec_sa_iff(const struct ipsec_sa *sa);

// The family's cookies: whether a cookie of the other direction is held
// (and which), entering and removing an SA's.
int ipsec_if_get_sadb_cookie_mate(struct ipsec_if *rec, int encrypt, uint16_t *cookie);
void ipsec_if_set_sadb_cookie(struct ipsec_if *rec, struct ipsec_sa *sa, int encrypt);
void ipsec_if_delete_sadb_cookie(struct ipsec_if *rec, struct ipsec_sa *sa, int encrypt);
// The family's encrypt (dir 2) or decrypt (dir 1) cookie, 0xffff without;
// its SA of that direction, NULL without.
uint16_t ipsec_get_sa_index_from_iff(iff_t *iff, int dir);
struct ipsec_sa *ipsec_get_sadb_entry_from_iff(iff_t *iff, int dir);
// A family going away: its record and cookies go with it.
void ipsec_if_forget(iff_t *iff);
// The tunnel over a family, NULL when the family carries none.
struct ipsec_tunnel *ipsec_get_tunnel_record_from_iff(iff_t *iff);
// Makes the family the tunnel's (the tunnel layer's setting).
struct ipsec_tunnel *ipsec_tunnel_attach(iff_t *iff);

// The card's per-SA statistics of a unit's families (netinet/if_ipsec_if.h).
void ipsec_update_iff_sa_info(ifl_t *ifl, const struct ipsec_es_sa_counts *counts, int level);
// Offers an SA to the peers again (op 2: changed).
void sadb_change(struct ipsec_sa *sa, int op);

// Family configuration of encryption-services devices' units.
int ipsec_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);

// What the stand-ins recorded (tests).
struct ipsec_if_record {
  int changes, change_op;
  struct ipsec_sa *changed;
};
extern struct ipsec_if_record ipsec_if_recorded;
void ipsec_if_reset(void);
__END_DECLS
