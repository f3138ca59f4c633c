#pragma once
// The MPLS family's configuration on the units of a link: what differs
// from link to link is the operation table, the MTU rule and what a link
// does after an add and before a delete.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "nettag/tag_var.h"
#include "sys/cdefs.h"

struct tag_link {
  const struct iff_procs *tl_procs;
  // The family MTU for a request (iff NULL on add): 0, or the refusal.
  int (*tl_mtu)(ifl_t *ifl, iff_t *iff, const struct iffconfig_req *req, uint32_t flags0, uint32_t *mtu);
  int (*tl_added)(ifl_t *ifl, iff_t *iff);  // NULL: nothing
  void (*tl_removing)(iff_t *iff);          // NULL: nothing
  uint32_t tl_size;                         // the family record's size; 0: an iff_t
};

// A labelled next hop over a point-to-point unit's base: the common part,
// the base's index again and the neighbour's address when one was given;
// some links keep their link part behind it.
struct tag_p2p_rnh {
  struct tag_rnh tp_head;
  nh_idx_t tp_base;
  struct sockaddr_in tp_addr;
};

// A customer-edge next hop of IPv6, with the neighbour's IPv6 address when
// one was given.
// Over ATM and frame relay it also keeps a copy of the base's link header
// and, for ATM, its logical unit.
#define TAG_ATM6_REWRITE_LEN 42u
#define TAG_FRAME6_REWRITE_LEN 16u
struct tag_ce6_rnh {
  struct tag_rnh tc6_head;
  nh_idx_t tc6_base;
  struct sockaddr_in6 tc6_addr;
  uint8_t tc6_rw[TAG_ATM6_REWRITE_LEN];
  uint8_t tc6_rwlen;
  ifl_t *tc6_ifl;
};

// What a circuit link (ATM, frame relay) tells the shared sender: the
// header a labelled next hop keeps, the header for a record over a base,
// where a header's length byte lies, and the counting after a send.
struct tag_circuit {
  const uint8_t *(*tc_stored)(struct rnh *rnh);
  int (*tc_rewrite)(struct rnh *base, const uint8_t *tag, uint8_t *buf);
  int tc_len_at;
  void (*tc_count)(ifl_t *ifl, uint32_t bytes);
  const int *tc_room;  // bytes kept free in front of the rewrite for the device, or NULL
  bool tc_lt_prefix;   // a logical-tunnel unit's frames start with its tunnel header
};

__BEGIN_DECLS
extern const struct iff_procs tag_etherprocs, tag_lsi_procs, tag_vt_procs, tag_ipsec_procs, tag_services_procs;
// Ops 1 add, 2 change, 3 delete; others EOPNOTSUPP.
int tag_link_iffconfig(const struct tag_link *link, ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req,
                       iff_t **out, struct iff_filter *filter);
// The same on a unit whose PPP runs in user space when `uppp`: the
// family's options go to user PPP on add and change, and are dropped on
// delete.
int tag_uppp_link_iffconfig(const struct tag_link *link, bool uppp, ifl_t *ifl, iff_t *iff, int op,
                            struct iffconfig_req *req, iff_t **out, struct iff_filter *filter);
// Flag 0x4 of a family made off a replicated backup engine.
#define TAG_IFF_SENDS_OFF 0x4u
// The labelled next hop of `len` bytes over a unicast base, shared when
// one exists; a new one gets the output, type, base index and address,
// `fill` (when given) its link part (an error releases it), and is
// attached. NULL with *error set on failure.
rnh_t *tag_p2p_nhalloc(rnh_t *base, const uint8_t *tag, const void *addr, rnh_output_t output, uint8_t type,
                       uint32_t len, int (*fill)(rnh_t *created, rnh_t *base, const uint8_t *tag), int *error);
// The base's own header as its family hands it out: its length (0 and
// *out NULL when it has none).
int tag_base_rewrite(struct rnh *base, uint8_t **out);
// The base's own header in a circuit's stored form (the length byte at
// len_at); false when it has none that fits.
bool tag_base_own_rewrite(struct rnh *base, uint8_t *buf, int len_at);
// The sender of circuit links: the label step unless the labels are on
// already, then the header (of the raw list's operation, the base's own
// after a pop to IP, else the stored one) and the device.
// The customer-edge (pop) next hop of IPv6 over `base`: address kind 0 or
// 128; rw_cap bytes of the base's link header kept when not 0.
int tag_ce6_nhalloc(struct rnh *base, uint16_t kind, const void *addr, const uint8_t *tag, uint32_t rw_cap,
                    struct rnh **out);
int tag_circuit_send(const struct tag_circuit *c, struct rnh *rnh, struct mbuf *m, int flags, const uint8_t *list);
__END_DECLS
