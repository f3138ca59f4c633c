#pragma once
// The next-hop record: the common head that every next hop carries, its
// types and flags, allocation with an index and the life-cycle
// announcements (attach, change, detach, delete, release).

#include "net/nh_index.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtentry;
struct iff;
struct ifa;
struct rts_ifstate;

// Types (rnh_type).
#define RNH_DISCARD 0
#define RNH_REJECT 1
#define RNH_UNICAST 2
#define RNH_UNILIST 3
#define RNH_INDEXED 4
#define RNH_INDIRECT 5
#define RNH_HOLD 6
#define RNH_RESOLVE 7
#define RNH_LOCAL 8
#define RNH_RECEIVE 9
#define RNH_MULTIRT 10
#define RNH_BCAST 11
#define RNH_MCAST_LINK 12
#define RNH_MGROUP 13
#define RNH_MDISCARD 14
#define RNH_TABLE 15
#define RNH_DENY 16
#define RNH_CRYPTO 18
#define RNH_IFLIST 19
#define RNH_SAMPLE 20
#define RNH_FLOOD 21
#define RNH_SERVICE 22
#define RNH_MULTIRT_CHILD 23
#define RNH_COMPOSITE 24
#define RNH_NCLASSES 28  // resource-usage classes 0..27

// rnh_flags: state bits reported to daemons.
#define RNHF_CREATOR 0x01
#define RNHF_DETACHED 0x02
#define RNHF_RELEASE 0x04  // released when the last reference goes

// rnh_kflags.
#define RNHKF_PRIVATE 0x0001
#define RNHKF_HOME_CHECK 0x0002
#define RNHKF_MASTER_DELETED 0x0004
#define RNHKF_IFNH 0x0008
#define RNHKF_RTB_REF 0x0010
#define RNHKF_IS_TAG 0x0020
#define RNHKF_DELETING 0x0040
#define RNHKF_MNH_STANDBY 0x0080
#define RNHKF_FIXED_UP 0x0100
#define RNHKF_ADDERS 0x0200
#define RNHKF_NO_PROPAGATE 0x0800
#define RNHKF_CLONED 0x1000
#define RNHKF_CONT_PENDING 0x2000
#define RNHKF_INDR_MNH 0x8000

#define RNH_XFLAGS2_AF_FIXED 0x08

#define RNH_TAG_LEN 76

typedef int (*rnh_output_t)(rnh_t *rnh, struct mbuf *m, int flags);
typedef void (*rnh_free_func_t)(rnh_t *rnh);
typedef rnh_t *(*rnh_minmtu_t)(rnh_t *rnh, void *arg);

struct rnh {
  struct rtentry *rnh_rt;
  rnh_output_t rnh_output;
  rnh_free_func_t rnh_free_func;
  rnh_minmtu_t rnh_minmtu;
  struct iff *rnh_iff;
  void *rnh_addr;
  struct ifa *rnh_ifa;
  uint32_t rnh_refcnt;
  nh_idx_t rnh_index;
  uint8_t rnh_type;
  uint8_t rnh_rusage_type;
  uint8_t rnh_flags;
  uint8_t rnh_af;
  uint8_t rnh_xflags;
  uint8_t rnh_pfe;
  uint8_t rnh_req_info;
  struct rts_ifstate *rnh_ifstate;
  uint64_t rnh_obytes;
  uint32_t rnh_opackets;
  uint32_t rnh_pfestat_id;
  uint16_t rnh_rtb_id;
  uint16_t rnh_kflags;
  uint16_t rnh_pfe_flags;
  uint16_t rnh_msg_word;
  uint32_t rnh_subnh_index;
  uint32_t rnh_msg_data[2];
  uint32_t rnh_ifl_index;
  uint32_t rnh_msg_data2;
  uint16_t rnh_adder_pattern;
  uint32_t rnh_token;
  uint8_t rnh_xflags2;
  // Values the forwarding engines are told with the next hop and that no
  // other layer reads. rnh_data_b is rnh_msg_word (a flood next hop's
  // word from its request); the others have no writer yet and stay 0.
  uint16_t rnh_data_a;
  uint32_t rnh_data_c;
  uint32_t rnh_data_d;
  // The unit below a pseudo unit that the next hop really leaves by, set
  // by the forwarding side before the next hop is announced; 0 while that
  // unit is not known.
  uint32_t rnh_sub_iflindex;
};
#define rnh_data_b rnh_msg_word

__BEGIN_DECLS
extern int rnh_frozen;
extern struct itable32 *rnhnoreftable;
extern const uint8_t null_tag[RNH_TAG_LEN];

// The next-hop tables of interface start-up: the index space with its
// reserved and private sizes, the parking table and resource usage.
void if_nh_tables_init(uint32_t reserved, uint32_t priv);
rnh_t *rnh_alloc(uint32_t len);
rnh_t *rnh_alloc2(uint32_t len, nh_idx_t index, int priv);
rnh_t *rnh_alloc2_with_tag(uint32_t len, nh_idx_t index, int priv, int extended);
[[nodiscard]] int rnh_index_alloc(rnh_t *rnh, nh_idx_t index, int range);
[[nodiscard]] int rnh_alloc_dead_nexthop(struct rtb *rtb, nh_idx_t index, rnh_t **out);
void rnh_freeze(void);
void rnh_unfreeze(void);

// 0, or ENOMEM when the next hop could not be announced; then every
// announcement it began is withdrawn and the caller frees it as one never
// attached.
int rnh_attach(rnh_t *rnh);
void rnh_change(rnh_t *rnh);
void rnh_detach(rnh_t *rnh);
void rnh_delete(rnh_t *rnh);
void rnh_free(rnh_t *rnh);
void rnh_noref(rnh_t *rnh);
void rnh_firstref(rnh_t *rnh);
void rnh_noref_cleanup(void);
// The holder pattern: take and drop one reference.
void rnh_hold(rnh_t *rnh);
void rnh_unhold(rnh_t *rnh);

bool rnh_has_valid_tag(const rnh_t *rnh);
uint8_t *rnh_get_tag(rnh_t *rnh);
void rnh_set_tag(rnh_t *rnh, const uint8_t *tag);
int rnh_compare_tag(const rnh_t *rnh, const uint8_t *tag);
bool rnh_is_private(const rnh_t *rnh);
bool rnh_needs_home_check(const rnh_t *rnh);
// Whether a next hop that is not detached leaves through a device of the
// bridging composite link type.
bool rnh_has_bridge_comp(const rnh_t *rnh);
// What the interface layer reads of a next hop: its family and its type.
struct iff *rnh_iff_of(const void *nh);
int rnh_type_of(const void *nh);
void rnh_addi_get_nhindex(nh_idx_t *out_index, uint32_t *out_aux);
// The next-hop index a replicated route request names, else `given`.
nh_idx_t rnh_addi_nhindex_or(nh_idx_t given);
int rnh_addi_set_nhindex(uint32_t aux, nh_idx_t index);

// The type a message reports for a next hop: the stored one, except in
// the form for the backup engine (see nh_msgtype.cc).
uint8_t rnh_get_backup_rnh_type(const struct rtentry *rt, const rnh_t *rnh, int backup);

int ifoutput_discard(rnh_t *rnh, struct mbuf *m, int flags);
int discard_output(rnh_t *rnh, struct mbuf *m, int flags);
__END_DECLS
