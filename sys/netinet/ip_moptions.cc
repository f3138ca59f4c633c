// Multicast options of IPv4 sockets: the interface a socket sends its
// group datagrams on, and the groups it has joined. Each membership holds
// one use of a member entry of the group's route; the socket keeps the
// entries in a chain of slot buffers and gives every use back when it
// leaves or goes away.

#include "netinet/ip_moptions.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in_mcast.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

// Option requests enter at ip_setmoptions, which copies the value in and hands it on by name.
// Choosing an interface checks the address or unit and stores both in the pcb. Joining and
// dropping first settle on a unit, then go through that unit's table to the group's route and its
// member entry, and record or clear that entry in the caller's chain. A unit of 0 there means the
// default multicast family of the socket's logical router. A request that returns an error leaves
// the pcb's choice and the chain as they were. ip_freemoptions empties a whole chain at once.
MALLOC_DEFINE(M_IPMOPTS, "ip_moptions", "internet multicast options");

namespace {

// The same range that IP_RTM_IFROUTE accepts in the lookups. The chain walks below test it again,
// because a chain can hold routes of other types after the accepted one.
constexpr uint8_t kIfRouteFirst = 7, kIfRouteLast = 12;

// A unit serves multicast unless it or its device is marked not to.
bool usable(const ifl_t *ifl) {
  // Null counts as unusable, so callers pass a lookup's result straight in.
  return ifl != nullptr && (ifl->ifl_status & IFLS_NOMCAST) == 0 && ifl->ifl_dev != nullptr &&
         (ifl->ifl_dev->ifd_status & IFDS_NOMCAST) == 0;
}
bool usable_family(const iff_t *iff) { return iff != nullptr && usable(iff->iff_ifl); }

bool is_ifroute(const rtentry_t *rt) { return rt->rt_type >= kIfRouteFirst && rt->rt_type <= kIfRouteLast; }

struct rtb *socket_table(const struct inpcb *inp) { return in_rtb_lookup(AF_INET_CODE, inp, 0, IN_RTB_NO_ID, 0); }

// The default multicast family of the socket's logical router.
iff_t *default_family(const struct inpcb *inp) {
  const struct socket *so = inp->socket;
  // A pcb without a socket, or a socket with no logical router set, falls back to router 0.
  const uint8_t lr = so != nullptr && so->so_lrid != SO_LRID_NONE ? static_cast<uint8_t>(so->so_lrid) : 0;
  struct rtb *rtb = lr_get_default_rtb(lr, AF_INET_CODE);
  return rtb != nullptr ? rtb_mcast_iff(rtb) : nullptr;
}

// The backup engine's copies of the master's units take no memberships.
bool replica_unit(const ifl_t *ifl) { return rt_is_replicated() && (ifl->ifl_kflags & IFLK_PRIVATE) == 0; }

// The unit of the interface route an interface address leads to, 0 when
// none leads to a usable one.
uint32_t unit_of_address(struct in_addr a, struct rtb *rtb) {
  // Matching with unit 0 accepts an interface route of any unit, and a null table yields no route.
  // The first interface route that names a unit decides: if that unit is unusable the answer is 0,
  // and later routes are not tried.
  for (rtentry_t *rt = ip_rtmatch(IP_RTM_IFROUTE, a, 0, rtb); rt != nullptr; rt = rt->rt_chain) {
    if (rt->rt_ifindex == 0 || !is_ifroute(rt)) continue;
    return usable(ifl_lookup_index(rt->rt_ifindex)) ? rt->rt_ifindex : 0;
  }
  return 0;
}

// IP_MULTICAST_IF: one of the table's own addresses names its unit and is
// kept; an address on a connected network names the unit alone.
int set_interface_by_address(struct inpcb *inp, struct in_addr a) {
  mtx_guard g(&inp->mtx);
  // Address 0 withdraws the choice: both the address and the unit are cleared.
  if (a.s_addr == 0) {
    inp->mcast_if_addr.s_addr = 0;
    inp->bound_ifl = 0;
    return 0;
  }
  struct rtb *rtb = socket_table(inp);
  if (rtb == nullptr) return EADDRNOTAVAIL;
  if (in_nhlocal_lookup(rtb, &a.s_addr) != nullptr) {
    // Type 0 returns the head of the address's /32 chain, whatever its type, so the loop itself
    // picks out the local routes. Unusable units are skipped here, and if none is left the search
    // goes on below with the interface routes.
    for (rtentry_t *rt = ip_rtfind(&a.s_addr, 0, 0, 0, 0, rtb); rt != nullptr; rt = rt->rt_chain) {
      if (rt->rt_ifindex == 0 || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_LOCAL) continue;
      if (!usable(ifl_lookup_index(rt->rt_ifindex))) continue;
      inp->mcast_if_addr = a;
      inp->bound_ifl = rt->rt_ifindex;
      return 0;
    }
  }
  for (rtentry_t *rt = in_src_rtlookup(IP_RTM_IFROUTE, a, 0, rtb, 0); rt != nullptr; rt = rt->rt_chain) {
    if (rt->rt_ifindex == 0) continue;
    // Unlike the loop above, the first route that names a unit settles the result, so an unusable
    // one ends the search with an error.
    if (!is_ifroute(rt) || !usable(ifl_lookup_index(rt->rt_ifindex))) return EADDRNOTAVAIL;
    inp->mcast_if_addr.s_addr = 0;
    inp->bound_ifl = rt->rt_ifindex;
    return 0;
  }
  return EADDRNOTAVAIL;
}

// IP_MULTICAST_IFL: an address of the unit's table, and the unit.
int set_interface_by_unit(struct inpcb *inp, struct in_addr a, uint32_t unit) {
  // Unit 0 skips this check, and the address is then looked up in the socket's own table. With
  // both values 0 nothing is checked and the stores below clear the choice.
  if (unit != 0 && !usable_family(in_ifl_family(AF_INET_CODE, unit))) return EADDRNOTAVAIL;
  if (a.s_addr != 0) {
    struct rtb *rtb = unit != 0 ? in_ifl_rtb(AF_INET_CODE, unit) : socket_table(inp);
    if (rtb == nullptr || in_nhlocal_lookup(rtb, &a.s_addr) == nullptr) return EADDRNOTAVAIL;
  }
  mtx_guard g(&inp->mtx);
  inp->mcast_if_addr = a;
  inp->bound_ifl = unit;
  return 0;
}

// ---- the membership list ----

struct slot_ref {
  // A null buf means nothing was found, and slot then has no meaning.
  struct ip_moptions *buf;
  int slot;
};

slot_ref find_slot(struct ip_moptions *imo, const struct in_grentry *ge) {
  for (; imo != nullptr; imo = imo->imo_next)
    for (int i = 0; i < imo->imo_used; i++)
      if (imo->imo_slot[i] == ge) return {imo, i};
  return {nullptr, 0};
}

// A slot holding an entry of the group next hop for the unit.
slot_ref find_member(struct ip_moptions *imo, const rnh_t *nh, uint32_t unit) {
  for (; imo != nullptr; imo = imo->imo_next)
    for (int i = 0; i < imo->imo_used; i++) {
      // Slots below imo_used can be null, since a removal in the middle leaves a hole.
      const struct in_grentry *ge = imo->imo_slot[i];
      if (ge != nullptr && ge->ge_nh == nh && ge->ge_key == unit) return {imo, i};
    }
  return {nullptr, 0};
}

// Keeps two counts per buffer: imo_members is the number of filled slots, imo_used is one past the
// last filled slot. With A, null, C they are 2 and 3, and the next entry goes into slot 1. A
// buffer with fewer than IP_MOPT_SLOTS members therefore has either a hole or room at the end.
int list_add(struct ip_moptions **imop, struct in_grentry *ge) {
  struct ip_moptions *imo = *imop;
  while (imo != nullptr && imo->imo_members >= IP_MOPT_SLOTS) imo = imo->imo_next;
  if (imo == nullptr) {
    // M_ZERO gives the new buffer zero counts and null slots, which the search for a free slot
    // relies on. The buffer goes to the front, so the caller's head pointer changes.
    imo = static_cast<struct ip_moptions *>(malloc(sizeof *imo, M_IPMOPTS, M_NOWAIT | M_ZERO));
    if (imo == nullptr) return ENOBUFS;
    imo->imo_next = *imop;
    *imop = imo;
  }
  int i = 0;
  while (i < imo->imo_used && imo->imo_slot[i] != nullptr) i++;
  if (i == imo->imo_used) imo->imo_used++;
  imo->imo_slot[i] = ge;
  imo->imo_members++;
  return 0;
}

// The buffer must be on the caller's chain, as the unlinking loop has no other end. Clearing C
// from A, null, C lowers imo_used from 3 to 1, past the hole. A buffer left empty is unlinked and
// freed, so the slot_ref must not be used afterwards.
void list_remove(struct ip_moptions **imop, slot_ref at) {
  struct ip_moptions *imo = at.buf;
  imo->imo_slot[at.slot] = nullptr;
  imo->imo_members--;
  while (imo->imo_used > 0 && imo->imo_slot[imo->imo_used - 1] == nullptr) imo->imo_used--;
  if (imo->imo_used != 0) return;
  struct ip_moptions **pp = imop;
  while (*pp != imo) pp = &(*pp)->imo_next;
  *pp = imo->imo_next;
  free(imo, M_IPMOPTS);
}

int join(struct inpcb *inp, struct ip_moptions **imop, struct in_addr group, uint32_t unit) {
  iff_t *iff = unit != 0 ? in_ifl_family(AF_INET_CODE, unit) : default_family(inp);
  if (!usable_family(iff)) return EADDRNOTAVAIL;
  if (replica_unit(iff->iff_ifl)) return ENOENT;
  const uint32_t member = iff->iff_ifl->ifl_index;
  struct rtb *rtb = rt_table_get(AF_INET_CODE, iff->iff_rtb_id);
  rtentry_t *rt = rtb != nullptr ? in_mgroup_find(rtb, reinterpret_cast<const uint8_t *>(&group.s_addr)) : nullptr;
  struct in_grentry *ge = rt != nullptr ? in_mgroup_lookup(rt->rt_nh, member) : nullptr;
  if (ge == nullptr) {
    if (int error = in_addgroup(group, member, &ge)) return error;
  } else {
    // The duplicate test comes before the use is counted, so a refused second join leaves ge_uses
    // unchanged.
    if (find_slot(*imop, ge).buf != nullptr) return EADDRINUSE;
    ge->ge_uses++;
  }
  if (int error = list_add(imop, ge)) {
    // The use was taken before the slot was stored, so it is given back here, whether the entry
    // was new or shared.
    in_remgroup(ge);
    return error;
  }
  return 0;
}

int leave(struct inpcb *inp, struct ip_moptions **imop, struct in_addr group, uint32_t unit) {
  if (*imop == nullptr) return EADDRNOTAVAIL;
  iff_t *iff = unit != 0 ? in_ifl_family(AF_INET_CODE, unit) : default_family(inp);
  struct rtb *rtb = nullptr;
  if (iff != nullptr) {
    rtb = rt_table_get(AF_INET_CODE, iff->iff_rtb_id);
  } else if (const struct in_ifmulti *inm = unit != 0 ? in_ifmulti_lookup(unit) : nullptr) {
    rtb = rt_table_get(AF_INET_CODE, inm->inm_rtb_id);
  }
  if (rtb == nullptr) return EADDRNOTAVAIL;
  rtentry_t *rt = in_mgroup_find(rtb, reinterpret_cast<const uint8_t *>(&group.s_addr));
  if (rt == nullptr) return EADDRNOTAVAIL;
  // With unit 0 and no default family the table stayed null and the function has returned, so iff
  // is set when it is read here.
  const uint32_t member = unit != 0 ? unit : iff->iff_ifl->ifl_index;
  struct in_grentry *ge = in_mgroup_lookup(rt->rt_nh, member);
  // When the route no longer lists the member, the socket's own slots are searched by next hop and
  // unit, so the use it still holds can be released.
  const slot_ref at = ge != nullptr ? find_slot(*imop, ge) : find_member(*imop, rt->rt_nh, member);
  if (at.buf == nullptr) return EADDRNOTAVAIL;
  if (const ifl_t *ifl = ifl_lookup_index(member); ifl != nullptr && replica_unit(ifl)) return ENOENT;
  // The entry is read from the slot before list_remove, which clears the slot and may free the
  // buffer.
  in_remgroup(at.buf->imo_slot[at.slot]);
  list_remove(imop, at);
  return 0;
}

}  // namespace

extern "C" {

int ip_setmoptions(struct sockopt *sopt, struct inpcb *inp, struct ip_moptions **imop) {
  // The first word is an address or group in network order. The second is an interface address for
  // the plain membership options and a unit index for the IFL ones.
  uint32_t v[2] = {};
  switch (sopt->sopt_name) {
    case IP_MULTICAST_IF:
      if (int error = sooptcopyin(sopt, v, sizeof v[0], sizeof v[0])) return error;
      return set_interface_by_address(inp, in_addr{v[0]});
    case IP_MULTICAST_IFL:
      if (int error = sooptcopyin(sopt, v, sizeof v, sizeof v)) return error;
      return set_interface_by_unit(inp, in_addr{v[0]}, v[1]);
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
      if (int error = sooptcopyin(sopt, v, sizeof v, sizeof v)) return error;
      uint32_t unit = 0;
      if (v[1] != 0) {
        unit = unit_of_address(in_addr{v[1]}, socket_table(inp));
        // An address that leads to no usable unit is an error; only address 0 selects the default
        // family.
        if (unit == 0) return EADDRNOTAVAIL;
      }
      return sopt->sopt_name == IP_ADD_MEMBERSHIP ? join(inp, imop, in_addr{v[0]}, unit)
                                                  : leave(inp, imop, in_addr{v[0]}, unit);
    }
    case IP_ADD_MEMBERSHIP_IFL:
    case IP_DROP_MEMBERSHIP_IFL:
      if (int error = sooptcopyin(sopt, v, sizeof v, sizeof v)) return error;
      return sopt->sopt_name == IP_ADD_MEMBERSHIP_IFL ? join(inp, imop, in_addr{v[0]}, v[1])
                                                      : leave(inp, imop, in_addr{v[0]}, v[1]);
    default: return EOPNOTSUPP;
  }
}

// Accepts a null chain. The caller's head pointer is not cleared, so it must not be used again.
void ip_freemoptions(struct ip_moptions *imo) {
  while (imo != nullptr) {
    for (int i = 0; i < imo->imo_used; i++)
      if (imo->imo_slot[i] != nullptr) in_remgroup(imo->imo_slot[i]);
    // The link is read before the buffer that holds it is freed.
    struct ip_moptions *next = imo->imo_next;
    free(imo, M_IPMOPTS);
    imo = next;
  }
}

}  // extern "C"
