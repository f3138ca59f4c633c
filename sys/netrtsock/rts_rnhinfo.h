#pragma once
// The parts of a next hop that route and next-hop messages describe alike:
// the address reported for it, its output unit, socket-address and tag
// copies into message memory, the entries of list and indexed next hops,
// and the replication index set of the form sent to the backup engine.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rnh;
struct rtentry;
struct rts_hdr;
struct sockaddr_idl;
struct tagp;
struct rnhlist_info;
struct rnhidxd_info;
typedef struct rnh rnh_t;

// Entry sizes of the detail arrays, as daemons count them (i386 layout).
#define RTS_RNHLIST_INFO_LEN 108
#define RTS_RNHIDXD_INFO_LEN 124
#define RTS_RNH_SAMPLE_INFO_LEN 104
#define RTS_RNH_FLOOD_INFO_LEN 120
#define RTS_RNH_SERVICE_INFO_LEN 216
// Tag bytes that list, indexed and flood entries keep.
#define RTS_RNH_TAG_SHORT 28
// The replication index set: 42 {type, id, index} entries.
#define RTS_REP_INFO_TYPE 104
#define RTS_REP_INFO_SLOTS 42

// A family's link rewrite of a next hop: the length of what *out points
// at (0: none); form 0 is the link header, form 3 the gateway address.
typedef int (*rts_getrewrite_t)(rnh_t *rnh, int form, void **out);

struct sockaddr;

__BEGIN_DECLS
// The address to report for a next hop (the route message's rule, in
// rts_rtmsg.cc); scratch receives a two-byte family-only address.
const struct sockaddr *rts_rnh_good_addr(const rnh_t *nh, uint8_t *scratch, int want);
// The unit index of a next hop's interface family, 0 without one.
uint32_t rts_rnh_out_index(const rnh_t *rnh);
// The index of the next hop behind a labelled one, else the next hop's own.
uint32_t rts_rnh_ipnh_index(rnh_t *rnh);
// The family's rewrite operation, NULL when it has none.
rts_getrewrite_t rts_rnh_getrewrite(const rnh_t *rnh);
// Whether the next hop's interface family sits on an aggregate unit.
bool rts_rnh_on_aggregate(const rnh_t *rnh);
// Copies a socket address (its first byte gives its length) into message
// memory as the one element of *out: 1, or 0 when nothing was copied.
uint32_t rts_sockaddr_copy(const void *sa, struct sockaddr_idl **out, struct mbuf **mem);
// The first `keep` bytes of a next hop's tag, the rest zero (all zero
// without a valid tag).
void rts_rnh_tag_fill(rnh_t *rnh, struct tagp *out, unsigned keep);

// One entry of a unicast list's member and of an indexed leaf.
void rts_rnhlist_entry_fill(struct rnhlist_info *e, rnh_t *member, uint16_t weight, uint16_t weight2,
                            int backup_form, struct mbuf **mem);
void rts_rnhidxd_entry_fill(struct rnhidxd_info *e, rnh_t *leaf, uint32_t list_index, uint32_t key,
                            uint16_t selector, uint16_t weight, uint16_t weight2, int backup_form,
                            struct mbuf **mem);
// Entries of a list (type 3) or an indexed (type 4) next hop, 0 otherwise.
uint32_t rts_rnhlist_count(const rnh_t *rnh);
uint32_t rts_rnhidxd_leaf_count(const rnh_t *rnh);
// Fills `count` unilist entries from first to last member.
void rts_rnhlist_fill(struct rnhlist_info *out, rnh_t *list, int backup_form, struct mbuf **mem);
// Fills the leaves of an indexed next hop (a list slot expands to its
// members, last to first); the number written.
uint32_t rts_rnhidxd_fill(struct rnhidxd_info *out, rnh_t *idxd, int backup_form, struct mbuf **mem);

// Attaches the replication index set of next hop N (route R or none) to
// the message (the route message's, in rts_rtmsg.cc): 0, or ENOBUFS after
// freeing the whole message memory.
[[nodiscard]] int rts_rt_rnh_rep_info_idl(rnh_t *nh, struct mbuf **mem, uint8_t *spare_byte,
                                          struct rtentry *rt, struct rts_hdr *hdr);
__END_DECLS
