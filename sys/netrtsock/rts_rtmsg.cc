// Route messages. Replies, reports, replication, dumps and the backup
// engine all describe a route through rts_rtmput: the fixed record first,
// then every part it points at (prefix, detail entries, addresses, copied
// blobs, info records) carved from the same message memory, so that one
// free of the list frees the whole message.

#include "netrtsock/rts_rtmsg.h"

#include <cstddef>

#include "idl/ifopt_idl.h"
#include "idl/route_idl.h"
#include "idl/rtopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "net/nh_indexed.h"
#include "net/nh_mcast.h"
#include "net/nh_rusage.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_cos.h"
#include "net/rt_iflist.h"
#include "net/rt_resolve.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netrtsock/rts_ackmem.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rts_prefix.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "nettag/tag_ipnh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Rounds up to a multiple of 4, so 5 gives 8 and 8 stays 8.
constexpr uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

constexpr uint8_t kRnhfLocalIfl = 0x08;         // a local next hop that stands for the route's own unit
constexpr uint16_t kRtxfIflDetail = 0x0002;     // a borrowed-address route is reported with a unit detail
constexpr uint16_t kRtxfIfaddrInfo = 0x0100;    // the backup learns the interface address the next hop uses
constexpr uint8_t kAfLink = 18;
constexpr int kGetrewriteBackup = 3;
// These are ids and array positions at once, because rts_rt_rnh_rep_info_idl sets entry n to id n.
// Ids 3 and 6 have no name here and go out with index 0.
constexpr int kRepIdNh = 0, kRepIdIpNh = 1, kRepIdMcastList = 2, kRepIdIflList = 4, kRepIdIflNh = 5,
              kRepIdMcastFirst = 7;


// copy_tag_head copies by the constant, and the replication set is allocated by a constant but
// indexed as an array of structs. A change of either struct has to stop the build, or the copies
// and offsets would no longer fit.
static_assert(sizeof(struct tag_int) == RTS_TAGP_HEAD_LEN);
static_assert(sizeof(struct iftlv_type_id_idx_idl) == RTS_REPSET_ENTRY_LEN);

// Takes zeroed memory from the message. The fill functions rely on the zeros: a field they skip
// reads as 0 or null. A null result means there was no memory, and most callers then leave their
// part out without failing the message.
void *carve(struct mbuf **mem, uint32_t len) {
  void *p = rts_ifmsg_alloc(mem, len);
  if (p != nullptr) memset(p, 0, len);
  return p;
}

// A detached next hop still gives its type, flags, index, address and label to a route message,
// but its outgoing index and detail entries are left out.
bool detached(const rnh_t *nh) { return (nh->rnh_flags & RNHF_DETACHED) != 0; }

bool family_route(const rtentry_t *rt) { return rt->rt_type >= 7 && rt->rt_type <= 12; }

// The result is 0 when the next hop, its interface family or that family's unit is missing.
uint32_t out_index_of(const rnh_t *nh) {
  const struct iff *iff = nh != nullptr ? nh->rnh_iff : nullptr;
  return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
}

bool borrows_address(const struct iff *iff) { return in_ether_iff_borrows_address(iff); }

// An address with length 0 counts as no address, so callers need to test for null only.
const struct sockaddr *own_addr(const rnh_t *nh) {
  const auto *sa = static_cast<const struct sockaddr *>(nh->rnh_addr);
  return sa != nullptr && sa->sa_len != 0 ? sa : nullptr;
}

// Without a separate IP next hop the next hop's own index is used, so the field is filled either
// way.
uint32_t ipnh_index(rnh_t *nh) {
  rnh_t *ip = tag_ipnhfind(nh);
  return ip != nullptr ? ip->rnh_index : nh->rnh_index;
}

// The first 28 bytes of a member's label area; the rest of the 76 stays 0.
void copy_tag_head(rnh_t *nh, struct tagp *out) {
  if (!rnh_has_valid_tag(nh)) return;
  if (const uint8_t *tag = rnh_get_tag(nh)) memcpy(&out->tag, tag, RTS_TAGP_HEAD_LEN);
}

// The fields every detail entry shares: type, flags, unit, index, IP next
// hop, label head, attribute word and address.
template <typename Entry>
void fill_member(Entry *e, uint16_t len, rnh_t *nh, int backup, struct mbuf **mem) {
  // The length is the wire constant passed in, not sizeof(Entry), because the two entry types
  // share this code. The address may point into scratch, which lasts only until return, so it is
  // handed to the message at once.
  e->len = len;
  e->type = static_cast<uint8_t>(rnh_get_backup_rnh_type(nullptr, nh, backup));
  e->flags = nh->rnh_flags;
  e->ifl.idx = out_index_of(nh);
  e->nh.idx = nh->rnh_index;
  e->ipnh.idx = ipnh_index(nh);
  copy_tag_head(nh, &e->tag);
  uint8_t scratch[2];
  rts_ifmsg_put_addr(mem, rts_rnh_good_addr(nh, scratch, backup), &e->gw, &e->gw_count);
}

unsigned idxd_leaves(const struct rnhidxd *x) {
  unsigned n = 0;
  for (unsigned i = 0; i < x->rnhi_count; i++) {
    const rnh_t *slot = x->rnhi_members[i];
    // An empty slot counts as 1 although fill_indexed writes nothing for it, so the result is an
    // upper bound on the entries. Slots holding nothing, one unicast next hop and a list of three
    // give 1 + 1 + 3 = 5, of which 4 get written.
    n += slot != nullptr && slot->rnh_type == RNH_UNILIST ? reinterpret_cast<const struct rnhlist *>(slot)->rnhl_nhops
                                                          : 1;
  }
  return n;
}

void fill_unilist(struct rt_msg *msg, rnh_t *nh, struct mbuf **mem, int backup) {
  auto *l = reinterpret_cast<struct rnhlist *>(nh);
  auto *e = static_cast<struct rnhlist_info *>(carve(mem, l->rnhl_nhops * sizeof(struct rnhlist_info)));
  // With no memory for the entries the function returns before setting a type, and the
  // RTS_NHINFO_NONE set by the caller stays. An empty list is no failure and is reported with 0
  // entries.
  if (l->rnhl_nhops != 0 && e == nullptr) {
    kern_log(LOG_ERR, "%s: Filling Nexthop info, cannot allocate memory\n", "rts_rtinfo_fillin_nexthops");
    return;
  }
  for (unsigned i = 0; i < l->rnhl_nhops; i++) {
    const struct rnhlist_member &m = l->rnhl_members[i];
    fill_member(&e[i], RTS_RNHLIST_INFO_LEN, m.rlm_nh, backup, mem);
    e[i].weight = m.rlm_weight;
    e[i].weight2 = m.rlm_word2;
    e[i].attr = m.rlm_nh->rnh_msg_word;
  }
  msg->info.type = RTS_NHINFO_UNILIST;
  msg->info.u.rnh_info_unilist = {e, l->rnhl_nhops};
  // The length counts wire entries, not struct sizes, and equals what rts_rtmsglen returns for the
  // same list.
  msg->info_len = l->rnhl_nhops * RTS_RNHLIST_INFO_LEN;
}

// The class comes from the slot and ix_f9 from the indexed next hop, so all members of one list
// share them. The value in list is the index of the list the leaf came from, or 0 for a leaf that
// sits directly in its slot.
void fill_idxd_leaf(struct rnhidxd_info *e, rnh_t *leaf, const struct rnhidxd *x, unsigned slot, uint32_t list,
                    uint16_t weight, uint16_t word2, int backup, struct mbuf **mem) {
  fill_member(e, RTS_RNHIDXD_INFO_LEN, leaf, backup, mem);
  e->parent.idx = list;
  e->ix_f8 = x->rnhi_class[slot];
  e->ix_f9 = x->rnhi_head.rnh_req_info;
  e->ix_f11 = weight;
  e->ix_f12 = word2;
  e->ix_f13 = leaf->rnh_msg_word;
}

void fill_indexed(struct rt_msg *msg, rnh_t *nh, struct mbuf **mem, int backup) {
  auto *x = reinterpret_cast<struct rnhidxd *>(nh);
  unsigned n = idxd_leaves(x);
  auto *e = static_cast<struct rnhidxd_info *>(carve(mem, n * sizeof(struct rnhidxd_info)));
  if (n != 0 && e == nullptr) {
    kern_log(LOG_ERR, "%s: Filling Nexthop info, cannot allocate memory\n", "rts_rtinfo_fillin_nexthops");
    return;
  }
  // The counter at runs over written entries and i over slots. They drift apart as soon as a slot
  // is empty or holds a list.
  unsigned at = 0;
  for (unsigned i = 0; i < x->rnhi_count; i++) {
    rnh_t *slot = x->rnhi_members[i];
    if (slot == nullptr) continue;
    if (slot->rnh_type != RNH_UNILIST) {
      fill_idxd_leaf(&e[at++], slot, x, i, 0, 0, 0, backup, mem);
      continue;
    }
    // A list's members are reported from its last to its first.
    auto *l = reinterpret_cast<struct rnhlist *>(slot);
    // Testing before the decrement keeps the unsigned counter from running below 0 inside the
    // body: three members give 2, 1, 0, and an empty list gives no pass.
    for (unsigned j = l->rnhl_nhops; j-- > 0;) {
      const struct rnhlist_member &m = l->rnhl_members[j];
      fill_idxd_leaf(&e[at++], m.rlm_nh, x, i, slot->rnh_index, m.rlm_weight, m.rlm_word2, backup, mem);
    }
  }
  msg->info.type = RTS_NHINFO_INDEXED;
  // The count is at, not n, so room taken for empty slots is not reported as entries.
  msg->info.u.rnh_info_idxd = {e, at};
  msg->info_len = at * RTS_RNHIDXD_INFO_LEN;
}

void put_prefix(struct rt_msg *msg, const rtentry_t *rt, struct mbuf **mem) {
  // A failed fill may leave some fields set, so all three are cleared and the message goes out
  // without a prefix, not with half of one.
  if (rts_prefix_fill(&msg->dest, rt->rt_plen, reinterpret_cast<const uint8_t *>(rt->rt_prefix), mem) != 0) {
    msg->dest.addr = nullptr;
    msg->dest.addr_len = 0;
    msg->dest.plen = 0;
  }
}

// The gateway of the backup form: what the family rewrites the address
// to, else the next hop's reported address unless a family route's own
// address is not a link-level one.
void put_backup_gateway(struct rt_msg *msg, rtentry_t *rt, rnh_t *nh, struct mbuf **mem) {
  const struct iff *iff = nh->rnh_iff;
  // The rewrite is asked for only when the next hop has no valid label and the route is a family
  // route, type 7 to 12. A result other than 0 means that an address was supplied.
  if (!rnh_has_valid_tag(nh) && iff != nullptr && iff->iff_procs != nullptr && iff->iff_procs->getrewrite != nullptr &&
      family_route(rt)) {
    void *rewritten = nullptr;
    if (iff->iff_procs->getrewrite(nh, kGetrewriteBackup, &rewritten) != 0) {
      rts_ifmsg_put_addr(mem, static_cast<struct sockaddr *>(rewritten), &msg->gw, &msg->gw_count);
      return;
    }
  }
  const struct sockaddr *own = own_addr(nh);
  // For example, a type 7 route whose next hop has an address of family 2 gets no gateway here,
  // while one with family 18 does. Without an address of its own the next hop goes on to
  // rts_rnh_good_addr, which may supply a stub.
  if (family_route(rt) && own != nullptr && own->sa_family != kAfLink) return;
  uint8_t scratch[2];
  rts_ifmsg_put_addr(mem, rts_rnh_good_addr(nh, scratch, 1), &msg->gw, &msg->gw_count);
}

// A copy of a record whose first byte is its length, padded to 4 bytes.
void put_counted(const uint8_t *rec, uint8_t **out, uint32_t *len, struct mbuf **mem) {
  // The length byte counts itself. A record starting with 7 takes 8 bytes of message memory, and
  // the reported length stays 7. For an empty record, or without memory, both outputs keep their
  // earlier values.
  uint32_t n = rec[0];
  if (n == 0) return;
  auto *p = static_cast<uint8_t *>(carve(mem, round4(n)));
  if (p == nullptr) return;
  memcpy(p, rec, n);
  *out = p;
  *len = n;
}

void put_route_data(struct rt_msg *msg, const rtentry_t *rt, int backup, struct mbuf **mem) {
  const struct rt_data *rd = rt->rt_data;
  if (rd == nullptr) return;
  // The kind is reported for any route data, but only the opaque kind has bytes to copy. Outside
  // the backup form, opaque data without bit 0x1000 in its type is hidden completely, which is why
  // the kind is set back to 0 below.
  msg->obj_type = static_cast<uint8_t>(rd->rtd_kind);
  if (rd->rtd_kind != RTD_KIND_OPAQUE) return;
  const auto *o = reinterpret_cast<const struct rt_data_opaque *>(rd);
  if (!backup && (o->rdo_hdr.roh_type & 0x1000) == 0) {
    msg->obj_type = 0;
    return;
  }
  // Adds 4 bytes for the header and rounds up: 5 data bytes give (5 + 7) & ~3 = 12, that is 4 + 5
  // and 3 of padding. Unlike in put_counted, the reported length includes the padding.
  uint32_t n = (o->rdo_hdr.roh_len + 7u) & ~3u;
  auto *p = static_cast<uint8_t *>(carve(mem, n));
  if (p == nullptr) return;
  memcpy(p, &o->rdo_hdr, sizeof o->rdo_hdr);
  memcpy(p + sizeof o->rdo_hdr, o->rdo_bytes, o->rdo_hdr.roh_len);
  msg->obj_data = p;
  msg->obj_data_len = n;
}

void put_cos(struct rt_msg *msg, const rtentry_t *rt, struct mbuf **mem) {
  if (rt->rt_cos == nullptr) return;
  // The first call gets no output and returns only the size, and the second one fills the message.
  // A size of 36 gives (36 - 16) / 4 = 5 cells, and a size of 16 or less gives none, but the
  // second call still runs.
  uint32_t size = rt_cos_fillin_cinfo(rt->rt_cos, nullptr, nullptr);
  uint32_t cells = size > 16 ? (size - 16) / 4 : 0;
  auto *area = static_cast<rt_cos_entry *>(carve(mem, round4(cells * sizeof(rt_cos_entry))));
  if (cells != 0 && area == nullptr) return;
  (void)rt_cos_fillin_cinfo(rt->rt_cos, &msg->cos, area);
}

void put_rpf(struct rt_msg *msg, const rtentry_t *rt, struct mbuf **mem) {
  rnh_t *l = rt->rt_nh2;
  if (l == nullptr) return;
  // The index is set before the list is looked at, so it is reported even if the next hop is of
  // another type, has no members, or the copy finds no memory.
  msg->iflist_nh.idx = l->rnh_index;
  const struct iflist *list = l->rnh_type == RNH_IFLIST ? reinterpret_cast<struct rnh_iflist *>(l)->rnhi_list : nullptr;
  if (list == nullptr || list->ifle_count == 0) return;
  auto *p = static_cast<uint32_t *>(carve(mem, list->ifle_count * 4u));
  if (p == nullptr) return;
  memcpy(p, list->ifle_members, list->ifle_count * 4u);
  msg->ifls = p;
  msg->ifls_count = list->ifle_count;
}

// Only the bytes up to the union plus one Rec are allocated, not the whole union, so a caller may
// write just the union member of type Rec. The extra bytes follow it and hold data the record
// points at.
template <typename Rec>
struct rts_msg_info *new_info(struct mbuf **mem, uint32_t type, uint32_t extra = 0) {
  auto *info = static_cast<struct rts_msg_info *>(
      carve(mem, static_cast<uint32_t>(offsetof(struct rts_msg_info, u) + sizeof(Rec)) + extra));
  if (info != nullptr) info->type = type;
  return info;
}

// The family is recognised by its request function. Only next hops that pass this test are handed
// to arp_rnh_vrrp.
bool is_arp_family(const struct iff *iff) {
  return iff != nullptr && iff->iff_procs != nullptr && iff->iff_procs->ifarequest == &arp_ifarequest;
}

}  // namespace

extern "C" {

// Returns the next hop's own address if it has one. Otherwise, when want is set, it builds a
// two-byte stub of length 2 and the interface family, except for the types that stand for other
// next hops. The stub lives in the caller's scratch, which needs at least 2 bytes and has to
// outlive the use of the result.
const struct sockaddr *rts_rnh_good_addr(const rnh_t *nh, uint8_t *scratch, int want) {
  const struct sockaddr *own = own_addr(nh);
  const struct iff *iff = nh->rnh_iff;
  if (own != nullptr || !want || iff == nullptr) return own;
  switch (nh->rnh_type) {
    case RNH_UNILIST: case RNH_INDEXED: case RNH_INDIRECT: case RNH_RESOLVE: case RNH_MULTIRT: return nullptr;
    default:
      scratch[0] = 2;
      scratch[1] = iff->iff_af;
      return reinterpret_cast<const struct sockaddr *>(scratch);
  }
}

uint32_t rts_rtmsglen(const rnh_t *nh, int) {
  if (nh == nullptr || detached(nh)) return 0;
  if (nh->rnh_type == RNH_UNILIST) return RTS_RNHLIST_INFO_LEN * reinterpret_cast<const struct rnhlist *>(nh)->rnhl_nhops;
  if (nh->rnh_type == RNH_INDEXED) return RTS_RNHIDXD_INFO_LEN * idxd_leaves(reinterpret_cast<const struct rnhidxd *>(nh));
  return 0;
}

void rts_rtinfo_fillin_nexthops(struct rt_msg *msg, rnh_t *nh, struct mbuf **mem, int backup) {
  // The type is cleared first, so a next hop without details, or a fill that runs out of memory,
  // leaves a consistent empty answer.
  msg->info.type = RTS_NHINFO_NONE;
  msg->info_len = 0;
  switch (nh->rnh_type) {
    case RNH_INDEXED: fill_indexed(msg, nh, mem, backup); break;
    case RNH_UNILIST: fill_unilist(msg, nh, mem, backup); break;
    case RNH_RESOLVE: {
      static_assert(sizeof(struct rtr_parameters) == RTS_RTR_INFO_LEN);
      msg->info.type = RTS_NHINFO_RESOLVE;
      msg->info.u.rtr_parameters = reinterpret_cast<const struct rnh_resolve *>(nh)->rnhr_params;
      msg->info_len = RTS_RTR_INFO_LEN;
      break;
    }
    default: break;
  }
}

// Adds the records that only the backup form carries, and returns how many were added, though 0 if
// the first pair breaks off. A delete carries none of them.
int rts_rt_put_tlv_info(int op, struct rtentry *rt, rnh_t *nh, struct rt_msg *msg, struct mbuf **mem, int backup) {
  if (!backup) return 0;
  int n = 0;
  if ((rt->rt_xflags & RTXF_NH_FIXED_UP) && nh != nullptr && op != RTM_OP_DELETE) {
    // These two records belong together. If either fails, the function gives up without trying the
    // later ones, and it returns 0 even when the first was already added.
    struct rts_msg_info *af = new_info<struct af_fixup>(mem, RTS_INFO_AF_FIXUP);
    if (af == nullptr) return 0;
    af->u.af_fixup.af = nh->rnh_af;
    if (rts_ifmsg_info_add(&msg->hdr, af, mem) != 0) return 0;
    n++;
    struct rts_msg_info *ifl = new_info<struct ifl_idx>(mem, RTS_INFO_IFL_IDX);
    if (ifl == nullptr) return 0;
    ifl->u.ifl_idx.idx = nh->rnh_ifl_index;
    if (rts_ifmsg_info_add(&msg->hdr, ifl, mem) != 0) return 0;
    n++;
  }
  if ((rt->rt_xflags & kRtxfIfaddrInfo) && op != RTM_OP_DELETE && nh != nullptr && nh->rnh_ifa != nullptr &&
      nh->rnh_ifa->ifa_nh[0] != nullptr) {
    // The prefix of the route of the address the next hop uses.
    const rtentry_t *art = static_cast<rnh_t *>(nh->rnh_ifa->ifa_nh[0])->rnh_rt;
    // A prefix length of 25 gives 4 bytes and 17 gives 3. The record states this exact count,
    // while the memory behind it is rounded up to 4.
    uint32_t bytes = art != nullptr ? (art->rt_plen + 7u) / 8u : 0;
    struct rts_msg_info *ia = art != nullptr ? new_info<struct rt_tlv_ifaddr>(mem, RTS_INFO_IFADDR, round4(bytes)) : nullptr;
    if (ia != nullptr) {
      auto *p = reinterpret_cast<uint8_t *>(ia) + offsetof(struct rts_msg_info, u) + sizeof(struct rt_tlv_ifaddr);
      memcpy(p, art->rt_prefix, bytes);
      ia->u.rt_tlv_ifaddr = {p, bytes};
      if (rts_ifmsg_info_add(&msg->hdr, ia, mem) == 0) n++;
    }
  }
  if (op != RTM_OP_DELETE && nh != nullptr && nh->rnh_type == RNH_UNICAST && is_arp_family(nh->rnh_iff)) {
    const uint8_t *vrrp = arp_rnh_vrrp(nh);
    // The record is added even if the next hop has no such data, and then both of its values are
    // 0.
    struct rts_msg_info *v = new_info<struct rt_tlv_arpnh_vrrp_info>(mem, RTS_INFO_ARP_VRRP);
    if (v != nullptr) {
      if (vrrp != nullptr) v->u.rt_tlv_arpnh_vrrp_info = {vrrp[0], vrrp[1]};
      if (rts_ifmsg_info_add(&msg->hdr, v, mem) == 0) n++;
    }
  }
  return n;
}

// Adds the fixed set of index entries, one per id. On failure it frees the whole message and
// clears the caller's pointer, so the caller must not touch the message, or hdr inside it, again.
int rts_rt_rnh_rep_info_idl(rnh_t *nh, struct mbuf **mem, uint8_t *spare, struct rtentry *rt, struct rts_hdr *hdr) {
  *spare = 0;
  struct rts_msg_info *info =
      new_info<struct iftlv_type_id_idx_seq>(mem, RTS_INFO_REPSET, RTS_RT_REPSET_IDS * RTS_REPSET_ENTRY_LEN + 8);
  if (info == nullptr) {
    rtsm_mbuf_free(*mem);
    *mem = nullptr;
    return ENOBUFS;
  }
  // The entries follow the head, aligned for their words.
  auto *base = reinterpret_cast<uint8_t *>(info) + offsetof(struct rts_msg_info, u) + sizeof(struct iftlv_type_id_idx_seq);
  auto *set = reinterpret_cast<struct iftlv_type_id_idx_idl *>(round4(reinterpret_cast<uintptr_t>(base)));
  // Every id is sent, used or not, and an index of 0 marks the unused ones.
  for (int id = 0; id < RTS_RT_REPSET_IDS; id++) set[id].id = static_cast<uint32_t>(id);
  set[kRepIdNh].idx = nh->rnh_index;
  set[kRepIdIpNh].idx = ipnh_index(nh);
  // The route's second next hop takes precedence: if it is set, the children of a multicast next
  // hop are not listed.
  if (rnh_t *l = rt != nullptr ? rt->rt_nh2 : nullptr) {
    const struct iflist *list = l->rnh_type == RNH_IFLIST ? reinterpret_cast<struct rnh_iflist *>(l)->rnhi_list : nullptr;
    if (list != nullptr) set[kRepIdIflList].idx = list->ifle_index;
    set[kRepIdIflNh].idx = l->rnh_index;
  } else if (nh->rnh_type == RNH_MULTIRT) {
    const auto *mnh = reinterpret_cast<const struct mnh *>(nh);
    if (mnh->mnh_iflist != nullptr) set[kRepIdMcastList].idx = mnh->mnh_iflist->ifle_index;
    // Child i goes to id 7 + i, and a missing child keeps its place with index 0. The set has to
    // be large enough for id 7 + MAX_MNH_CHILDREN - 1.
    for (uint32_t i = 0; i < mnh->mnh_nchildren && i < MAX_MNH_CHILDREN; i++)
      set[kRepIdMcastFirst + i].idx = mnh->mnh_children[i] != nullptr ? mnh->mnh_children[i]->rnh_index : 0;
  }
  info->u.iftlv_type_id_idx_seq = {set, RTS_RT_REPSET_IDS};
  if (rts_ifmsg_info_add(hdr, info, mem) != 0) {
    rtsm_mbuf_free(*mem);
    *mem = nullptr;
    return ENOBUFS;
  }
  return 0;
}

// Builds one message and appends it to the chain only when it is complete. It fails with ENOBUFS
// if the fixed record or, in the backup form, the replication set gets no memory, and the chain is
// then unchanged. Other parts that find no memory are left out of the message.
int rts_rtmput(int op, uint32_t seq, uint8_t af, uint16_t table_id, struct rtentry *rt, const uint8_t *src, int backup,
               struct mbuf **chain) {
  struct mbuf *mem = nullptr;
  auto *msg = static_cast<struct rt_msg *>(rtsm_mbuf_alloc(&mem, sizeof(struct rt_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    rtsm_mbuf_free(mem);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof *msg);
  rnh_t *nh = rt->rt_nh;
  rnh_t *final_nh = nullptr;
  if (rt->rt_flags & RTF_RESOLVE_MEMBERS)
    if (struct rtb *rtb = rt_table_get(af, rt->rt_table_id)) final_nh = rt_get_final_nexthop(rt, 0, nullptr, rtb);

  msg->hdr.version = RTS_RTM_VERSION;
  // Type 3 announces a source record, which put_counted copies further down.
  msg->hdr.type = src != nullptr ? 3 : 2;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.flags = rt_is_private(rt) ? RTM_F_PRIVATE : 0;
  msg->hdr.seqno = seq;
  msg->hdr.sender = rt->rt_ifstate != nullptr ? rt->rt_ifstate->rts_ifs_ident.rtsid : 0;
  msg->hdr.reserved9 = RTS_RTM_FIXLEN;
  msg->table = table_id;
  msg->af = af;
  msg->rt_f5 = rt->rt_type;
  msg->rt_f9 = rt->rt_lrid;
  msg->rt_f15 = rt->rt_ifindex;
  msg->rt_f19 = rt->rt_flags;
  msg->rt_f20 = rt->rt_clones;
  if (curthread != nullptr && proc_needs_ack(curthread->td_proc) && rt->rt_ifstate != nullptr)
    msg->ack_idx = static_cast<uint16_t>(ifstate_ack_index_get(&rt->rt_ifstate->rts_ifs_ident));

  // These fields are filled for a detached next hop as well. The next block needs its interface or
  // target and leaves it out.
  if (nh != nullptr) {
    msg->nh_type = static_cast<uint8_t>(rnh_get_backup_rnh_type(rt, nh, backup));
    msg->nh_flags = nh->rnh_flags;
    msg->nh.idx = nh->rnh_index;
    msg->rt_f21 = nh->rnh_msg_word;
    msg->rt_f36 = nh->rnh_token;
  }
  if (nh != nullptr && !detached(nh)) {
    // The meaning of out.idx depends on the next-hop type: usually a unit index, for a table next
    // hop the target table's id, and for a composite one it stays 0.
    switch (nh->rnh_type) {
      case RNH_UNILIST: case RNH_INDIRECT:
        msg->out.idx = final_nh != nullptr ? final_nh->rnh_index : out_index_of(nh);
        break;
      case RNH_LOCAL: msg->out.idx = (nh->rnh_flags & kRnhfLocalIfl) ? rt->rt_ifindex : out_index_of(nh); break;
      // With RTF_IFNH set, a receive next hop reports rnh_rtb_id in place of the unit index.
      case RNH_RECEIVE: msg->out.idx = (rt->rt_flags & RTF_IFNH) ? nh->rnh_rtb_id : out_index_of(nh); break;
      case RNH_TABLE: {
        const struct rtb *target = reinterpret_cast<struct rnh_table *>(nh)->rnht_rtb;
        msg->out.idx = target != nullptr ? target->rtb_id : 0;
        msg->target_af = target != nullptr ? target->rtb_af : 0;
        break;
      }
      case RNH_COMPOSITE: break;
      default: msg->out.idx = out_index_of(nh); break;
    }
  }
  put_prefix(msg, rt, &mem);
  if (nh != nullptr && !backup) {
    rts_ifmsg_put_addr(&mem, own_addr(nh), &msg->gw, &msg->gw_count);
  } else if (nh != nullptr) {
    put_backup_gateway(msg, rt, nh, &mem);
  }
  if (src != nullptr) put_counted(src, &msg->addr, &msg->addr_len, &mem);
  msg->rt_f33 = rt->rt_owner;
  put_route_data(msg, rt, backup, &mem);
  if (nh != nullptr && !detached(nh)) {
    rts_rtinfo_fillin_nexthops(msg, nh, &mem, backup);
    // This has to follow the fill-in, which resets the type first. It replaces the type only and
    // leaves info_len as it was.
    if (borrows_address(nh->rnh_iff) && msg->rt_f5 == 1 && (rt->rt_xflags & kRtxfIflDetail))
      msg->info.type = RTS_NHINFO_IFL;
  }
  if (nh != nullptr && rnh_has_valid_tag(nh))
    if (const uint8_t *tag = rnh_get_tag(nh)) {
      // The route itself carries the full label area, while the detail entries get only its head.
      auto *p = static_cast<uint8_t *>(carve(&mem, RNH_TAG_LEN));
      if (p != nullptr) {
        memcpy(p, tag, RNH_TAG_LEN);
        msg->tag = p;
        msg->tag_len = RNH_TAG_LEN;
      }
    }
  put_cos(msg, rt, &mem);
  put_rpf(msg, rt, &mem);
  msg->nh2.idx = rt->rt_nh3 != nullptr ? rt->rt_nh3->rnh_index : 0;
  msg->rt_f25 = rt->rt_reqval[0];
  msg->rt_f26 = rt->rt_reqval[1];
  // On an error the helper has already freed the message, so nothing may follow but the return.
  if (backup && nh != nullptr)
    if (rts_rt_rnh_rep_info_idl(nh, &mem, &msg->rt_f11, rt, &msg->hdr) != 0) return ENOBUFS;
  // Field 12 says whether the header carries infos at all: a backup reads
  // the replication index set only from a message that says so.
  int attached = rts_rt_put_tlv_info(op, rt, nh, msg, &mem, backup);
  // The count from rts_rt_put_tlv_info is not enough: it leaves out the replication set, and it is
  // 0 when the first pair breaks off after one record. The header's own count covers both cases.
  msg->has_info = attached != 0 || msg->hdr.info_count != 0 ? 1 : 0;
  rts_ifmsg_append(chain, mem);
  return 0;
}

// For callers that have no way to handle a failure, such as rts_rtreporter: it either returns 0
// with the message on the chain or panics. With backup at 0, only a failed allocation of the fixed
// record can lead to the panic.
int rts_rtmputgeneric(int op, uint32_t seq, uint8_t af, uint16_t table_id, struct rtentry *rt, const uint8_t *src,
                      int backup, struct mbuf **chain) {
  if (int error = rts_rtmput(op, seq, af, table_id, rt, src, backup, chain)) panic("rts_rtmput() failed: %d\n", error);
  return 0;
}

}  // extern "C"
