#pragma once
// Unnumbered families: a borrower family has no address of its own and
// borrows those of a donor family on another unit. Per kind of family
// (IPv4, everything else) a table of donors, each with its borrowers; host
// routes for the donor's addresses while it has borrowers; and every change
// of a donor address handed to each borrower.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"

MALLOC_DECLARE(M_IFUNNUM);

struct rtb;
struct rtentry;
struct rnh;

// Called on each add (1), change (2) or delete (3) of a donor address.
typedef int (*iff_unnum_cb)(int op, ifa_t *ifa, iff_t *donor, iff_t *borrower);

// What families that can be unnumbered keep right after the generic family
// record.
struct iff_unnum {
  uint32_t iffu_donor;             // the donor's unit index
  struct itable32 *iffu_nh_table;  // the borrower's next hops
  uintptr_t iffu_word;
  iff_unnum_cb iffu_callback;
};

// A donor (memory type "IF UNNUM").
struct iff_donor {
  struct itable32 *ifdn_borrowers;  // borrower families by their unit index
  uint32_t ifdn_count;
  uint8_t ifdn_routes;  // donor local destination routes were added
};

#define IFF_UNNUM_KINDS 2
#define IFF_UNNUM_LOCAL_RT 12  // route type of a donor address with flag 0x4
#define IFF_UNNUM_HOST_RT 9
#define IFF_UNNUM_RT_TYPES 0xc9  // match routes of type 12 or 9
#define IFF_UNNUM_NH_LOCAL 8     // next-hop type of local delivery
#define IFAF_UNNUM_LOCAL 0x4

// The unnumbered part of a family that can be unnumbered.
static inline struct iff_unnum *iff_unnum_of(iff_t *iff) {
  return reinterpret_cast<struct iff_unnum *>(iff + 1);
}

__BEGIN_DECLS
extern struct itable32 *iff_donor_table[IFF_UNNUM_KINDS];

void iff_unnum_init(uint32_t maxidx);
void iff_unnum_platform_init(uint32_t maxidx);
[[nodiscard]] int iff_unnum_attach(iff_t *borrower, iff_unnum_cb cb);
[[nodiscard]] int iff_unnum_detach(iff_t *borrower);
[[nodiscard]] int iff_unnum_donor_ifa_op(int op, ifa_t *ifa, iff_t *donor);
int iff_unnum_donor_ifa_detach(iff_t *donor);
[[nodiscard]] int iff_unnum_donor_local_dest_rt_add(iff_t *donor, ifa_t *ifa);
[[nodiscard]] int iff_unnum_donor_local_dest_rt_delete(iff_t *donor, ifa_t *ifa);
void iff_unnum_dump_table(int kind);
void iff_unnum_dump_donor(int kind, uint32_t donor);
void iff_unnum_dump_borrowers(const struct iff_donor *rec);
void iff_unnum_dump_nhs(iff_t *borrower);

// Of IPv4 forwarding: the exact find of a host route of a type (0xc9:
// type 12 or 9) on a unit index.
struct rtentry *ip_rtfind(const void *addr, int type, uint32_t ifindex, int a, int b,
                          struct rtb *rtb);
// The next hop of a route.
struct rnh *rt_route_nh(struct rtentry *rt);
__END_DECLS
