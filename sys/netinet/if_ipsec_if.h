#pragma once
// IPsec tunnel units of an encryption-services device and their IPv4
// family: the unit's tunnel block and decapsulation route, the MTU rules
// between the configured MTU, the tunnel's path MTU and the family, the
// family's addresses and next hops, and the output that puts the SA's
// rewrite string in front of each packet for the card.

#include "net/if_tunnel.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "netinet/if_ipsec.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define IPSEC_IFL_TYPE 18    // marks an IPsec unit
#define IPSEC_IFL_TYPE2 33
#define IPSEC_MTU_OVERHEAD 100  // unit MTU less the family MTU
#define IPSEC_MIN_MTU 100
#define IPSEC_FAMILY_MIN_MTU 68
#define IPSEC_DEFAULT_MTU 3900
#define IPSEC_ADDR_REC_LEN 32
#define IPSEC_BLOCK_LEN 20
#define IPSEC_DECAPS_KEYLEN 9
#define IPSEC_DECAPS_PLEN 72
#define IPSEC_DATA_LEN 64
#define IPSEC_SA_NAME_LEN 32
#define IPSEC_DATA_COUNTERS 44  // four u32 counters of the card's SA statistics
#define IPSEC_IFF_SA_BOUND 0x400
#define IPSEC_IFF_MTUCONF 0x800
#define IPSEC_IFF_DOWNROUTES 0x8
#define IPSEC_IFL_DOWN 0x1
#define IPSEC_IFL_LOOPED 0x8

// Rewrite flags of a next hop of the family.
#define IPSEC_RWF_ENCRYPT 1   // the family's encrypt rewrite
#define IPSEC_RWF_OWN 2       // its own 4-byte decrypt rewrite
#define IPSEC_RWF_NONE 4
#define IPSEC_RWF_PASSTHRU 8  // 4 bytes of the family's pass-through rewrite

// An IPsec unit.
struct ipsec_ifl {
  ifl_t iu_ifl;
  uint8_t iu_addr[IPSEC_ADDR_REC_LEN];  // 32, 18, ..., 131 at 8, 20 at 10, the block at 12
  uint8_t *iu_rec;                       // the configuration's tunnel record as received
  uint16_t iu_rec_len;
  uint32_t iu_cfg_mtu, iu_mtu, iu_tun_mtu;
  uint32_t iu_tun_down;
  uint32_t iu_seq_snapshot;
  uint32_t iu_word;
  uint64_t iu_value;
  uint8_t iu_type[2];
  struct rtb *iu_rtb;  // the tunnel route table
  rtentry_t *iu_decaps_rt;
  rnh_t *iu_decaps_nh;
  // Input and output bytes and packets.
  uint64_t iu_ibytes, iu_ipackets, iu_obytes, iu_opackets;
};

// A next hop of the family with what the card's rewrite needs.
struct ipsec_rnh {
  rnh_t in_rnh;
  uint16_t in_rwflags;
  uint8_t in_rw[IPSEC_RW_BUNDLE_LEN];
  uint8_t in_rwlen;
  uint8_t in_key[17];  // the key of the next hop's route
  char in_name[IPSEC_SA_NAME_LEN];  // a bundle next hop's SA
  uint16_t in_plen;
  struct ipsec_sa *in_sa;
  struct ipsec_ifl *in_unit;
  bool in_held;  // holds the reference it was announced with
};

// The IPv4 family of an IPsec unit.
struct ipsec_iff {
  iff_t is_iff;
  uint8_t is_data[IPSEC_DATA_LEN];  // 64, 1 at 8, the SA name at 12, then four counters
  struct if_tunnel is_tunnel;       // towards the encrypt SA's destination
  bool is_has_tunnel;
  rtentry_t *is_decrypt_rt[2];
  struct ipsec_rnh *is_encrypt_nh, *is_decrypt_nh[2], *is_bundle_nh;
  struct ipsec_cookie_list is_cookies;  // the SAs bound to the family
};

__BEGIN_DECLS
extern const struct iff_procs ipsec_iffprocs;

int ipsec_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int in_ipsec_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter);
int ipsec_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                     uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen, uint16_t flags, ifa_t **out);
int ipsec_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                    uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out);
void ipsec_nhfree(rnh_t *nh);
int ipsec_getrewrite(rnh_t *nh, int kind, void **out);
int in_ipsec_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int if_ipsec_ifchange(iff_t *iff, uint32_t ignored, uint32_t flags);
int in_ipsec_output(rnh_t *nh, struct mbuf *m, int flags);

// MTU rules. set_mtu: the unit's change bits (0x8 when its MTU changed);
// set_family_mtu: 1 when the family MTU changed.
uint32_t ipsec_set_mtu(struct ipsec_ifl *u, iff_t *skip, uint32_t mtu, int notify);
int in_ipsec_set_family_mtu(struct ipsec_ifl *u, iff_t *iff, uint32_t mtu);
void ipsec_rtchange(struct if_tunnel *tun, uint32_t mtu, int down);

// The decapsulation route of the unit's block: 0, -1 when the route of
// those endpoints is there already, ENOENT without tunnel table, EINVAL
// without local family for the table, ENOMEM.
int ipsec_decaps_add(struct ipsec_ifl *u, const uint8_t block[IPSEC_BLOCK_LEN]);
void ipsec_decaps_delete(struct ipsec_ifl *u);
void ipsec_decaps_key(const uint8_t block[IPSEC_BLOCK_LEN], uint8_t key[IPSEC_DECAPS_KEYLEN]);
void ipsec_update_ifa_nh(iff_t *iff, int op);
int ipsec_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
struct ipsec_ifl *ipsec_unit_of(ifl_t *ifl);  // NULL for a unit that is no IPsec unit
// The IPsec unit of the same number on the backup device the SA database
// names for the unit's device, NULL without one.
struct ipsec_ifl *ipsec_backup_unit(ifl_t *ifl);
// A unit going away adds its four counters to the backup unit's residual
// statistics, or to its own counters without them.
void ipsec_copy_stats_to_backup(struct ipsec_ifl *u);

// The SA next hops. handle_sa_db_op: after the database added an SA (op
// 1) and before it deletes one (op 3); tunnel-mode SAs bound to an IPsec
// family only, by direction (2 encrypt, 1 decrypt, others pass-through).
int ipsec_handle_sa_db_op(struct ipsec_sa *sa, int op);
int ipsec_encrypt_nh_op(struct ipsec_sa *sa, iff_t *iff, uint16_t cookie, int op);
int ipsec_decrypt_nh_op(struct ipsec_sa *sa, iff_t *iff, uint16_t cookie, int op);
int ipsec_passthru_nh_op(struct ipsec_sa *sa, iff_t *iff, uint16_t cookie, int op);
// Family removal: every SA bound to the family lets go of it (a decrypt
// cookie's channel removed at the device, the SA's loss of its family
// queued for replication, its card cookie returned), then the family's SA
// next hops are taken down as for deleted SAs.
void ipsec_sa_release_cookies(iff_t *iff);
void ipsec_sa_nh_release_all(iff_t *iff);
uint32_t ipsec_get_seq_no_snapshot(ifl_t *ifl, uint32_t ifl_index);
// An outbound SA unbound from a family: the unit of the same number on the
// device's backup device keeps the larger of its sequence snapshot and the
// family's transmit sequence number.
void ipsec_copy_seqno_to_backup_ifl(ifl_t *ifl, iff_t *iff);
// The card's SA statistics of a unit (kinds 4 and 5: the transmit sequence
// number to the family of the encrypt cookie's fourth counter, the receive
// count and failures to the decrypt cookie's third and first; kind 6 keeps
// the first counter in the second).
struct ipsec_es_sa_counts;
void ipsec_update_iff_sa_info(ifl_t *ifl, const struct ipsec_es_sa_counts *c, int kind);
// A too-big report for a tunnel destination of an IPsec unit whose encrypt
// SA the quoted packet carries: the tunnel's path MTU lowered.
struct sockaddr;
void es_ipsec_ctlinput(int cmd, struct sockaddr *sa, void *arg);
__END_DECLS
