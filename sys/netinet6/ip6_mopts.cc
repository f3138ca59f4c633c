// Multicast options of IPv6 sockets: the unit a socket sends its group
// datagrams on, their hop limit and loopback, and the groups it has
// joined. Each membership holds one use of a member entry of the group's
// route; the socket keeps the entries in a chain of slot buffers and gives
// every use back when it leaves or goes away.

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in_mcast.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6.h"
#include "netinet6/in6_mcast.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

constexpr int kAf = AF_INET6_CODE;
constexpr int kMulticastIf = 9, kMulticastHops = 10, kMulticastLoop = 11, kJoinGroup = 12, kLeaveGroup = 13;
constexpr int kSlotBufType = 10;
// With 8-byte pointers a mship_buf takes 2 + 2 bytes of counts, 4 of padding and 57 * 8 = 456 of
// slots, 464 in all.
constexpr int kSlots = 57;
// A 16-byte group address followed by a 4-byte unit index.
constexpr int kMreqLen = 20;

// A buffer of the membership list: slots in use up to mb_slots, of which
// mb_used hold a membership.
struct mship_buf {
  // One past the highest occupied slot. list_remove trims it so that the slot below it is never
  // empty; holes can only lie further down.
  uint16_t mb_slots;
  uint16_t mb_used;
  struct in_grentry *mb_slot[kSlots];
};
// new_slot_buffer falls back to a cluster when a plain buffer is too small, so a cluster must hold
// the whole structure.
static_assert(sizeof(mship_buf) <= MCLSIZE);

mship_buf *slots_of(struct mbuf *m) { return mtod(m, mship_buf *); }

struct mbuf *new_slot_buffer() {
  struct mbuf *m = sizeof(mship_buf) <= MLEN ? m_getone(M_WAITOK, kSlotBufType)
                                             : m_getclust(M_WAITOK, kSlotBufType, 0);
  if (m == nullptr) return nullptr;
  // The zeroed counts and slots make the buffer an empty one that the searches and list_add can
  // walk at once.
  memset(mtod(m, void *), 0, sizeof(mship_buf));
  m->m_len = sizeof(mship_buf);
  return m;
}

struct slot_ref {
  struct mbuf *buf;
  int slot;
};

// `ge` must not be null, since a hole in the slots would compare equal to it. A null `buf` in the
// result means not found.
slot_ref find_slot(struct mbuf *m, const struct in_grentry *ge) {
  for (; m != nullptr; m = m->m_next) {
    mship_buf *b = slots_of(m);
    for (int i = 0; i < b->mb_slots; i++)
      if (b->mb_slot[i] == ge) return {m, i};
  }
  return {nullptr, 0};
}

// The first slot holding an entry of the group next hop for the unit.
slot_ref find_member(struct mbuf *m, const rnh_t *nh, uint32_t unit) {
  for (; m != nullptr; m = m->m_next) {
    mship_buf *b = slots_of(m);
    for (int i = 0; i < b->mb_slots; i++) {
      const struct in_grentry *ge = b->mb_slot[i];
      if (ge != nullptr && ge->ge_nh == nh && ge->ge_key == unit) return {m, i};
    }
  }
  return {nullptr, 0};
}

// Fails only with ENOBUFS, and then leaves the chain untouched. The use of `ge` stays with the
// caller in that case.
int list_add(struct mbuf **head, struct in_grentry *ge) {
  struct mbuf *m = *head;
  while (m != nullptr && slots_of(m)->mb_used >= kSlots) m = m->m_next;
  if (m == nullptr) {
    if ((m = new_slot_buffer()) == nullptr) return ENOBUFS;
    m->m_next = *head;
    *head = m;
  }
  mship_buf *b = slots_of(m);
  int i = 0;
  // Equal counts mean there are no holes, so the entry goes on the end; mb_used below 57 keeps the
  // index in range. With mb_slots 5 and mb_used 4, one of the slots 0 to 3 is a hole and is filled
  // instead.
  if (b->mb_used == b->mb_slots) {
    i = b->mb_slots++;
  } else {
    while (i < b->mb_slots && b->mb_slot[i] != nullptr) i++;
    if (i == b->mb_slots) panic("ip6_setmoptions add group");
  }
  b->mb_slot[i] = ge;
  b->mb_used++;
  return 0;
}

// Drops only the slot, not the use behind it, which the caller gives back through in6_remgroup.
void list_remove(struct mbuf **head, slot_ref at) {
  mship_buf *b = slots_of(at.buf);
  b->mb_slot[at.slot] = nullptr;
  b->mb_used--;
  // Below the last slot the removal just leaves a hole, and the buffer can't be empty because its
  // last slot is still occupied. Removing the last slot also trims holes under it: entry, hole,
  // entry goes from mb_slots 3 to 1.
  if (at.slot != b->mb_slots - 1) return;
  while (b->mb_slots > 0 && b->mb_slot[b->mb_slots - 1] == nullptr) b->mb_slots--;
  if (b->mb_slots != 0) return;
  struct mbuf **pp = head;
  while (*pp != at.buf) pp = &(*pp)->m_next;
  *pp = at.buf->m_next;
  // m_freem frees a whole chain, so the buffer is cut off first; otherwise the memberships behind
  // it would go too.
  at.buf->m_next = nullptr;
  m_freem(at.buf);
}

// A null unit counts as marked, so callers need no separate test for an index that names no unit.
bool unit_marked(const ifl_t *ifl) {
  return ifl == nullptr || (ifl->ifl_status & IFLS_NOMCAST) ||
         (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_status & IFDS_NOMCAST));
}

// The backup engine's copies of the master's units take no memberships.
bool replica_unit(const ifl_t *ifl) { return rt_is_replicated() && !ifl_is_private(ifl); }

// The calling thread's credentials come first, then those the socket was given.
bool privileged(const struct sockopt *sopt, const struct inpcb *inp) {
  if (sopt->sopt_td != nullptr) return suser(sopt->sopt_td) == 0;
  if (inp->socket != nullptr && inp->socket->so_cred != nullptr) return suser_cred(inp->socket->so_cred, 0) == 0;
  return true;  // the kernel's own request
}

// The unspecified address passes as a group only for a privileged caller; other addresses must be
// multicast.
int check_group(const struct sockopt *sopt, const struct inpcb *inp, const uint8_t *group) {
  if (in6_is_unspecified(group)) return privileged(sopt, inp) ? 0 : EACCES;
  return in6_is_multicast(group) ? 0 : EINVAL;
}

// `*nh` is set in every case, so the caller can tell a group without a route (null) from one whose
// next hop lacks an entry for this unit.
struct in_grentry *member_of(struct rtb *rtb, const uint8_t *group, uint32_t unit, rnh_t **nh) {
  rtentry_t *rt = rtb != nullptr ? in6_mgroup_find(rtb, group) : nullptr;
  *nh = rt != nullptr ? rt->rt_nh : nullptr;
  return *nh != nullptr ? in_mgroup_lookup(*nh, unit) : nullptr;
}

int join(const struct sockopt *sopt, struct inpcb *inp, struct mbuf **head, const uint8_t *group, uint32_t index) {
  if (int error = check_group(sopt, inp, group)) return error;
  if (index != 0 && ifl_lookup_index(index) == nullptr) return ENXIO;
  iff_t *iff;
  if (index != 0) {
    iff = in_ifl_family(kAf, index);
  } else {
    // The multicast family of unit 0's table; a unit 0 without an IPv6
    // family names no table, and so no family.
    iff_t *zero = in_ifl_family(kAf, 0);
    struct rtb *rtb = zero != nullptr ? rt_table_get(kAf, zero->iff_rtb_id) : nullptr;
    iff = rtb != nullptr ? rtb_mcast_iff(rtb) : nullptr;
  }
  if (iff == nullptr || unit_marked(iff->iff_ifl)) return EADDRNOTAVAIL;
  if (replica_unit(iff->iff_ifl)) return ENOENT;
  // Taken from the family found, because with index 0 the request itself names no unit.
  const uint32_t unit = iff->iff_ifl->ifl_index;
  rnh_t *nh;
  struct in_grentry *ge = member_of(rt_table_get(kAf, iff->iff_rtb_id), group, unit, &nh);
  if (ge != nullptr) {
    // The entry is shared between sockets, but one socket may hold it only once; this test must
    // precede the added use.
    if (find_slot(*head, ge).buf != nullptr) return EADDRINUSE;
    ge->ge_uses++;
  } else {
    struct in6_addr g;
    memcpy(g.s6_addr, group, sizeof g.s6_addr);
    if (int error = in6_addgroup(&g, unit, &ge)) return error;
  }
  if (int error = list_add(head, ge)) {
    // The use was taken above, from an existing entry or by in6_addgroup, and must be returned
    // when no slot can record it.
    in6_remgroup(ge);
    return error;
  }
  return 0;
}

int leave(const struct sockopt *sopt, struct inpcb *inp, struct mbuf **head, const uint8_t *group, uint32_t index) {
  if (*head == nullptr) return EADDRNOTAVAIL;
  if (int error = check_group(sopt, inp, group)) return error;
  iff_t *iff = nullptr;
  struct rtb *rtb = nullptr;
  if (index == 0) {
    struct rtb *def = lr_get_default_rtb(0, kAf);
    if ((iff = def != nullptr ? rtb_mcast_iff(def) : nullptr) != nullptr) rtb = rt_table_get(kAf, iff->iff_rtb_id);
  }
  if (iff == nullptr) {
    // With an index given, the table comes from the multicast record, so this step does not ask
    // for the unit itself.
    const struct in6_ifmulti *rec = in6_ifmulti_lookup(index);
    if (rec == nullptr) return EADDRNOTAVAIL;
    rtb = rt_table_get(kAf, rec->in6m_rtb_id);
  }
  const uint32_t unit = index != 0 ? index : iff->iff_ifl->ifl_index;
  rnh_t *nh;
  struct in_grentry *ge = member_of(rtb, group, unit, &nh);
  if (nh == nullptr) return EADDRNOTAVAIL;
  // With index 0 the slot is searched by next hop and unit rather than by the entry looked up.
  if (index == 0) ge = nullptr;
  const slot_ref at = ge != nullptr ? find_slot(*head, ge) : find_member(*head, nh, unit);
  if (at.buf == nullptr) return EADDRNOTAVAIL;
  struct in_grentry *held = slots_of(at.buf)->mb_slot[at.slot];
  // Replicated units are refused only while their IPv6 family exists.
  if (rt_is_replicated() && in_ifl_family(kAf, held->ge_key) != nullptr) {
    const ifl_t *ifl = ifl_lookup_index(held->ge_key);
    if (ifl != nullptr && !ifl_is_private(ifl)) return ENOENT;
  }
  // `held` was read from its slot beforehand; list_remove afterwards only clears the slot and
  // never follows the pointer.
  in6_remgroup(held);
  list_remove(head, at);
  return 0;
}

}  // namespace

extern "C" {

// `mships` points at the head of the socket's chain, which a join or leave may change. Scalar
// options are copied in and checked before the lock is taken, so a bad value changes nothing.
int ip6_setmoptions(struct sockopt *sopt, struct inpcb *inp, struct mbuf **mships) {
  switch (sopt->sopt_name) {
    case kMulticastIf: {
      uint32_t index;
      if (int error = sooptcopyin(sopt, &index, sizeof index, sizeof index)) return error;
      if (unit_marked(ifl_lookup_index(index))) return EADDRNOTAVAIL;
      mtx_guard g(&inp->mtx);
      inp->bound_ifl = index;
      return 0;
    }
    case kMulticastHops: {
      int hops;
      if (int error = sooptcopyin(sopt, &hops, sizeof hops, sizeof hops)) return error;
      if (hops < -1 || hops > 255) return EINVAL;
      mtx_guard g(&inp->mtx);
      // -1 stores the default as it stands now; later changes to ip6_defmcasthlim don't reach this
      // socket.
      in6p(inp)->mcast_hlim = static_cast<int16_t>(hops == -1 ? ip6_defmcasthlim : hops);
      // Lets an explicit 0 be told from a limit that was never set.
      in6p(inp)->mcast_hlim_set = 1;
      return 0;
    }
    case kMulticastLoop: {
      u_int loop;
      if (int error = sooptcopyin(sopt, &loop, sizeof loop, sizeof loop)) return error;
      if (loop > 1) return EINVAL;
      mtx_guard g(&inp->mtx);
      if (loop)
        inp->flags |= PCBF_MCAST_LOOP;
      else
        inp->flags &= ~PCBF_MCAST_LOOP;
      return 0;
    }
    case kJoinGroup:
    case kLeaveGroup: {
      uint8_t mreq[kMreqLen];
      if (int error = sooptcopyin(sopt, mreq, sizeof mreq, sizeof mreq)) return error;
      uint32_t index;
      // The index is copied out because a byte array promises no alignment for a 32-bit read.
      memcpy(&index, mreq + 16, sizeof index);
      return sopt->sopt_name == kJoinGroup ? join(sopt, inp, mships, mreq, index)
                                           : leave(sopt, inp, mships, mreq, index);
    }
    default: return EOPNOTSUPP;
  }
}

// Gives back each held use before freeing the buffers that record them. The caller's chain pointer
// is dead afterwards.
void ip6_freemoptions(struct mbuf *mships) {
  for (struct mbuf *m = mships; m != nullptr; m = m->m_next) {
    mship_buf *b = slots_of(m);
    for (int i = 0; i < b->mb_slots; i++)
      if (b->mb_slot[i] != nullptr) in6_remgroup(b->mb_slot[i]);
  }
  m_freem(mships);
}

// Unset, the hop limit of the family's default; an explicit 0 keeps the
// datagram on the host.
int in6_pcb_mcast_hlim(const struct inpcb *pcb) {
  return in6p(pcb)->mcast_hlim_set ? in6p(pcb)->mcast_hlim : ip6_defmcasthlim;
}

// ip6_output takes 0 as no choice and falls back to the route's unit or the packet's output unit.
uint32_t in6_pcb_mcast_ifindex(const struct inpcb *pcb) { return pcb->bound_ifl; }

}  // extern "C"
