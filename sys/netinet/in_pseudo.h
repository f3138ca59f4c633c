#pragma once
// What the IPv4 families of the pseudo units (discard, vp, lsi,
// monitoring, services, vt, loopback) share: the family's flag words from
// a request, the separately allocated socket address of a destination next
// hop, the next-hop index a replicated request carries, the address
// request's destination route, and the framing and sending of an output.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"

struct rtb;
struct in_addr;
struct rtentry;
struct mbuf;

namespace in_pseudo {

constexpr int kOutForwarded = 0x1;
constexpr uint32_t kPktHasL2 = 0x400;
constexpr uint8_t kRttIf = 7, kRttIfDown = 10;
constexpr uint16_t kIfaRequestFlags = 0xd03;

// The request's flag words under the request-owned masks, the kernel's own
// bits of `old` kept.
uint64_t request_flags(const struct iffconfig_req *req, uint64_t old);
bool same_request_flags(const struct iffconfig_req *req, uint64_t cur);

// A 16-byte IPv4 socket address of the kernel's socket memory; NULL when
// none can be had.
void *sin_alloc(const void *addr);
void sin_free(void *sin);

// The index a replicated address request gives the address's destination
// next hop (0 when none: allocate one).
nh_idx_t ifa_dest_index();
// The same for the next hop of another slot of the request's records.
nh_idx_t ifa_slot_index(uint32_t slot);
// The index a replicated family request gives the family's next hop.
nh_idx_t iff_nh_index();

// The family's route table, NULL when it has none.
struct rtb *table_of(const iff_t *iff);
// An interface route (type 7 or 10) of the prefix already in the table.
bool ifroute_exists(struct rtb *rtb, uint16_t plen, const void *prefix);
// Makes a next hop of `type` with its own socket address of `addr`,
// output `output`, family and address record, index `index`; NULL when
// memory runs out. A link whose next hops carry more than the common part
// asks for `size` bytes.
rnh_t *dest_nh(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa, rnh_output_t output,
               uint32_t size = sizeof(rnh_t));
// Releases a destination next hop: its route, its socket address, the
// next hop itself.
void dest_nh_release(struct rtb *rtb, rnh_t *nh);
// Adds the route of type 7 for a destination next hop and announces it;
// false when no route can be had.
bool dest_route(struct rtb *rtb, iff_t *iff, uint16_t plen, const void *addr, rnh_t *nh, uint16_t rt_flags);

// A new family record of `size` bytes for family `af`, with the request's
// flags and filters, attached to the unit; nothing is left on failure.
int family_make(ifl_t *ifl, size_t size, const struct iff_procs *procs, uint32_t mtu, struct iffconfig_req *req,
                struct iff_filter *filter, int af, iff_t **out);
// A change of flag words, filters and MTU: announced unless nothing changed.
int family_store(iff_t *iff, uint32_t mtu, struct iffconfig_req *req, struct iff_filter *filter);

// Step 1 of the outputs: ENOBUFS (counted as a drop) for a blocked
// device, ENETDOWN for a device with state bits 0, 1 or 3 or a unit with
// state bits 0-1; 0 to send.
int output_refused(const iff_t *iff);
int drop(const iff_t *iff, struct mbuf *m, int error, bool count);
// ip_forward and the output features; true when the output ends here
// with *result (the packet consumed or freed).
bool forward_and_features(rnh_t *nh, iff_t *iff, struct mbuf *m, int flags, int *result);
// Frames the packet with hdr (fragmenting to the family MTU) and hands it
// to the device; the unit's counters take what left.
int frame_and_send(iff_t *iff, struct mbuf *m, int flags, const uint8_t *hdr, int hdrlen);

}  // namespace in_pseudo

namespace in_pseudo {

// How a family's address requests build an address with a destination.
struct addr_spec {
  int ifclass;              // of in_chkaddrs
  bool group_first;         // checked against the family's first address
  int exists_error;         // an add of an address the family has
  uint16_t flag_mask;       // request flags the record keeps
  uint16_t rt_flags;        // of the destination route
  const char *log_name;     // the request's name in the log, NULL: no log lines
  int (*nhlocal)(const void *addr, iff_t *iff, rnh_t **out);
  // Makes the destination next hop (its index from the replicated request).
  rnh_t *(*dest_alloc)(iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa);
};

// Adds an address; partial work is undone and the error returned.
int ifa_add(iff_t *iff, const addr_spec &spec, uint16_t dstlen, const void *dst, uint16_t locallen, const void *local,
            uint16_t bcastlen, const void *bcast, uint16_t plen, uint16_t flags, ifa_t **out);
// Withdraws an address: its list entry, local next hop, destination and
// broadcast routes with their next hops, and the record.
void ifa_remove(iff_t *iff, ifa_t *ifa);
// The change of an address's request flags (under 0xd03).
void ifa_change_flags(iff_t *iff, ifa_t *ifa, uint16_t flags);
// The broadcast address a change names for a multipoint subnet, checked
// against it (its prefix from the subnet route of `dest` when the request
// names none): 0 with the broadcast and its all-zeros partner, or the error.
int subnet_broadcast_check(const rnh_t *dest, uint16_t dstlen, const void *dst, uint16_t locallen,
                           const void *local, uint16_t bcastlen, const void *bcast, uint16_t plen,
                           struct in_addr *ob, struct in_addr *ob2);
// The address requests other than add and change: delete, get and get
// next (ENOENT when there is no such address), EOPNOTSUPP for any other.
int ifa_lookup_request(iff_t *iff, int op, uint16_t dstlen, const void *dst, uint16_t locallen, const void *local,
                       ifa_t **out);
// Every address of the family withdrawn (the family goes).
void ifa_remove_all(iff_t *iff);

// The unicast next hops of a family whose next-hop requests answer either
// the family's one shared next hop (tag 0) or a new next hop of their own
// (tag 5), kept on a list until it is released or the family goes.
struct listed_nh {
  rnh_t ln_head;
  listed_nh *ln_next;
};
struct nh_set {
  rnh_t *ns_shared;
  listed_nh *ns_list;
};
constexpr uint8_t kTagShared = 0, kTagNew = 5;

// The shared next hop for tag 0 (made with `index` when there is none),
// a new listed one for tag 5; EINVAL for any other tag.
int nh_set_request(nh_set *set, iff_t *iff, uint8_t tag_flag, nh_idx_t index, bool priv, rnh_output_t output,
                   rnh_t **out);
// The next hop leaves the set (it is being freed).
void nh_set_forget(nh_set *set, rnh_t *nh);
// The family goes: the shared next hop and every listed one still
// attached are detached.
void nh_set_release(nh_set *set);
// Up to `max` listed next hops into out; the number listed.
unsigned nh_set_listed(const nh_set *set, rnh_t **out, unsigned max);

}  // namespace in_pseudo
