// Next-hop messages: one next hop with its type-specific detail and its
// infos. An indirect next hop is described through the next hop it points
// at (its output unit, addresses, tag, rewrite and detail) while keeping its
// own index, references and state bits; a detached or deleting next hop
// carries only what a daemon needs to forget it, except in the form for
// the backup engine, which always describes it whole.

#include "netrtsock/rts_rnhmsg.h"

#include "idl/label_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/rtopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "net/nh_flood.h"
#include "net/nh_indirect.h"
#include "net/nh_mcast.h"
#include "net/nh_request.h"
#include "net/nh_sample.h"
#include "net/nh_service.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "net/rt_nexthop.h"
#include "netinet/if_arp.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_cont.h"
#include "netrtsock/rts_ackmem.h"
#include "netrtsock/rts_prefix.h"
#include "netrtsock/rts_rnhinfo.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Detail kinds.
constexpr uint32_t kDetailNone = 0, kDetailIflist = 1, kDetailUnilist = 3, kDetailIndexed = 4,
                   kDetailService = 5, kDetailFlood = 6, kDetailSample = 11;
constexpr uint8_t kFlagsOwnBits = 0x1f;  // of an indirect next hop, taken from its target
constexpr uint8_t kArpPending = 0x40;    // rnh_flags of an ARP next hop not yet resolved
constexpr uint16_t kKflagPfe = 0x4000;
constexpr uint16_t kPortAggregateMember = 107;
constexpr uint8_t kMemberSubtypeLo = 14, kMemberSubtypeHi = 16;

// Words per detail entry.
constexpr uint32_t kWordsUnilist = RTS_RNHLIST_INFO_LEN / 4, kWordsIndexed = RTS_RNHIDXD_INFO_LEN / 4,
                   kWordsSample = RTS_RNH_SAMPLE_INFO_LEN / 4, kWordsFlood = RTS_RNH_FLOOD_INFO_LEN / 4,
                   kWordsService = RTS_RNH_SERVICE_INFO_LEN / 4;

// The service record's layout.
constexpr unsigned kSvcValue = 0, kSvcOut = 4, kSvcNh = 68, kSvcTarget = 132, kSvcCount = 136, kSvcKind = 137,
                   kSvcKeyByte = 138, kSvcAf = 139, kSvcName = 140, kSvcKindData = 208;

bool detached(const rnh_t *rnh) { return rnh == nullptr || (rnh->rnh_flags & RNHF_DETACHED) != 0; }

rnh_t *target_of(rnh_t *n) {
  return n->rnh_type == RNH_INDIRECT ? reinterpret_cast<struct rnhindr *>(n)->rnhi_fwd_nh : n;
}

struct thread *caller() { return curthread; }

bool caller_takes_acks() {
  struct thread *td = caller();
  return td != nullptr && proc_needs_ack(td->td_proc);
}

bool arp_family(const rnh_t *rnh) {
  return rnh->rnh_iff != nullptr && rnh->rnh_iff->iff_procs != nullptr &&
         rnh->rnh_iff->iff_procs->ifarequest == arp_ifarequest;
}

bool engine_owned(const rnh_t *rnh) { return rnh->rnh_pfe != 0 && rt_pfe_agg_child_nh(rnh) == 0; }

struct rts_msg_info *info_alloc(uint32_t type, struct mbuf **mem) {
  auto *info = static_cast<struct rts_msg_info *>(rtsm_mbuf_alloc(mem, sizeof(struct rts_msg_info), 0));
  if (info == nullptr) return nullptr;
  memset(info, 0, sizeof(*info));
  info->type = type;
  return info;
}

void *carve_zeroed(struct mbuf **mem, uint32_t len) {
  void *p = rtsm_mbuf_alloc(mem, (len + 3) & ~3u, 0);
  if (p != nullptr) memset(p, 0, (len + 3) & ~3u);
  return p;
}

// The multicast next hop whose members the message lists, if any.
const struct mnh *multicast_of(rnh_t *n, rnh_t *p) {
  if (n->rnh_type == RNH_MULTIRT) return rnh_to_mnh(n);
  if (n->rnh_type == RNH_INDIRECT && p != nullptr && p->rnh_type == RNH_MULTIRT) return rnh_to_mnh(p);
  return nullptr;
}

void fill_members(struct rnh_msg *msg, const struct mnh *m) {
  uint32_t count = m->mnh_nchildren < MAX_MNH_CHILDREN ? m->mnh_nchildren : MAX_MNH_CHILDREN;
  for (uint32_t i = 0; i < count; i++)
    msg->members[i].idx = m->mnh_children[i] != nullptr ? m->mnh_children[i]->rnh_index : 0;
  msg->member_count = count;
}

// The device whose card position the message reports: the unit's own, or,
// for a member link of an aggregate, the device of the link it stands for.
const ifd_t *reported_device(const ifl_t *u) {
  const ifd_t *d = u->ifl_dev;
  if (d == nullptr || d->ifd_porttype != kPortAggregateMember) return d;
  const ifl_t *e = ifl_lookup_index(u->ifl_attr_e);
  if (e == nullptr || e->ifl_dev == nullptr || e->ifl_dev->ifd_porttype == kPortAggregateMember) return d;
  if (e->ifl_subtype < kMemberSubtypeLo || e->ifl_subtype > kMemberSubtypeHi) return d;
  return e->ifl_dev;
}

// The address of an interface address: that of its local next hop.
const void *ifa_address(const ifa_t *ifa) {
  if (ifa == nullptr) return nullptr;
  const auto *local = static_cast<const rnh_t *>(ifa->ifa_nh[1]);
  return local != nullptr ? local->rnh_addr : nullptr;
}

// Entries of a flood next hop, counted as the fill writes them.
uint32_t flood_entries(rnh_t *p) {
  const auto *f = reinterpret_cast<const struct rnh_flood *>(p);
  if (f->rnhf_members == nullptr || f->rnhf_kind >= RNH_FLOOD_KINDS) return 0;
  uint32_t n = 0;
  for (unsigned i = 0; i < f->rnhf_count; i++) {
    rnh_t *m = nhid_lookup_idx(f->rnhf_members[i]);
    if (m == nullptr) continue;
    n += m->rnh_type == RNH_UNILIST ? rts_rnhlist_count(m) : 1;
  }
  return n;
}

void flood_entry_fill(struct rnh_flood_info *e, rnh_t *nh, uint32_t list_index, uint16_t ordinal, uint16_t weight,
                      uint16_t weight2, struct mbuf **mem) {
  memset(e, 0, sizeof(*e));
  e->len = RTS_RNH_FLOOD_INFO_LEN;
  e->type = nh->rnh_type;
  e->flags = nh->rnh_flags;
  e->ifl.idx = rts_rnh_out_index(nh);
  e->nh.idx = nh->rnh_index;
  e->ipnh.idx = rts_rnh_ipnh_index(nh);
  e->list_nh.idx = list_index;
  e->pos = ordinal;
  rts_rnh_tag_fill(nh, &e->tag, RTS_RNH_TAG_SHORT);
  e->weight = weight;
  e->weight2 = weight2;
  e->attr = nh->rnh_msg_word;
  uint8_t scratch[2];
  e->gw_count = rts_sockaddr_copy(rts_rnh_good_addr(nh, scratch, 1), &e->gw, mem);
}

uint32_t flood_fill(struct rnh_flood_info *out, rnh_t *p, struct mbuf **mem) {
  const auto *f = reinterpret_cast<const struct rnh_flood *>(p);
  uint32_t n = 0;
  uint16_t ordinal = 0;
  for (unsigned i = 0; i < f->rnhf_count; i++) {
    rnh_t *m = nhid_lookup_idx(f->rnhf_members[i]);
    if (m == nullptr) continue;
    if (m->rnh_type == RNH_UNILIST) {
      auto *l = reinterpret_cast<struct rnhlist *>(m);
      for (unsigned j = 0; j < l->rnhl_nhops; j++) {
        const struct rnhlist_member *lm = &l->rnhl_members[j];
        flood_entry_fill(&out[n++], lm->rlm_nh, m->rnh_index, ordinal, lm->rlm_weight, lm->rlm_word2, mem);
      }
    } else {
      flood_entry_fill(&out[n++], m, 0, ordinal, 0, 0, mem);
    }
    ordinal++;
  }
  return n;
}

void sample_fill(struct rnh_sample_list_info *out, rnh_t *p, struct mbuf **mem) {
  const auto *s = reinterpret_cast<const struct rnh_sample *>(p);
  for (unsigned i = 0; i < s->rnhs_count && i < RNHS_MAX_MEMBERS; i++) {
    rnh_t *m = s->rnhs_members[i];
    struct rnh_sample_list_info *e = &out[i];
    memset(e, 0, sizeof(*e));
    e->len = RTS_RNH_SAMPLE_INFO_LEN;
    e->type = m->rnh_type;
    e->flags = m->rnh_flags;
    e->ifl.idx = rts_rnh_out_index(m);
    e->nh.idx = m->rnh_index;
    e->ipnh.idx = rts_rnh_ipnh_index(m);
    rts_rnh_tag_fill(m, &e->tag, RNH_TAG_LEN);
    e->attr = m->rnh_msg_word;
    e->addr_count = rts_sockaddr_copy(m->rnh_addr, &e->addr, mem);
  }
}

void put32(uint8_t *b, unsigned off, uint32_t v) { memcpy(b + off, &v, sizeof v); }

void service_fill(uint8_t *b, rnh_t *p) {
  const auto *s = reinterpret_cast<const struct rnh_service *>(p);
  uint32_t count = s->rs_count < RNHSV_MAX_MEMBERS ? s->rs_count : RNHSV_MAX_MEMBERS;
  put32(b, kSvcValue, s->rs_cookie);
  for (uint32_t i = 0; i < count; i++) {
    rnh_t *m = s->rs_members[i].rsm_nh;
    if (m == nullptr) continue;
    put32(b, kSvcOut + 4 * i, rts_rnh_out_index(m));
    put32(b, kSvcNh + 4 * i, m->rnh_index);
  }
  put32(b, kSvcTarget, s->rs_fwd != nullptr ? s->rs_fwd->rnh_index : 0);
  b[kSvcCount] = static_cast<uint8_t>(count);
  b[kSvcKind] = s->rs_key.rsk_kind;
  b[kSvcKeyByte] = s->rs_key.rsk_keybyte;
  b[kSvcAf] = s->rs_key.rsk_af;
  strlcpy(reinterpret_cast<char *>(b + kSvcName), s->rs_key.rsk_name, RNHSV_NAME_LEN);
  // Kinds 3 and 5 carry two 16-bit values, kind 5 a further word.
  if (s->rs_key.rsk_kind == 3) memcpy(b + kSvcKindData, s->rs_kind_data, 4);
  if (s->rs_key.rsk_kind == 5) memcpy(b + kSvcKindData, s->rs_kind_data, 8);
}

// An opaque info: its bytes copied into message memory.
int add_opaque(struct rnh_msg *msg, uint32_t type, const void *bytes, uint32_t len, struct mbuf **mem) {
  struct rts_msg_info *info = info_alloc(type, mem);
  void *copy = len != 0 ? carve_zeroed(mem, len) : nullptr;
  if (info == nullptr || (len != 0 && copy == nullptr)) return ENOMEM;
  if (len != 0) memcpy(copy, bytes, len);
  info->u.opaque_data.data = static_cast<uint8_t *>(copy);
  info->u.opaque_data.data_len = len;
  return rtsm_info_add(&msg->hdr, info, mem);
}

int add_value(struct rnh_msg *msg, uint32_t type, uint64_t value, struct mbuf **mem) {
  struct rts_msg_info *info = info_alloc(type, mem);
  if (info == nullptr) return ENOMEM;
  switch (type) {
    case RNHTLV_NHEXPIRY: info->u.rnhtlv_nhexpiry.expiry = static_cast<uint32_t>(value); break;
    case RNHTLV_AF_FIXUP: info->u.af_fixup.af = static_cast<uint8_t>(value); break;
    case RNHTLV_IFL_IDX: info->u.ifl_idx.idx = static_cast<uint32_t>(value); break;
    case RNHTLV_ADDERS: info->u.rnhtlv_adders.adders = value; break;
    default: return EINVAL;
  }
  return rtsm_info_add(&msg->hdr, info, mem);
}

uint32_t remaining_lifetime(const rnh_t *n) {
  if (n->rnh_flags & kArpPending) return 0;
  uint32_t expiry = arp_rnh_expiry(n), now = arp_uptime_tenths();
  return expiry > now ? expiry - now : 0;
}

// The infos that depend on the next hop's own kind.
int put_kind_infos(rnh_t *n, struct rnh_msg *msg, struct mbuf **mem) {
  switch (n->rnh_type) {
    case RNH_INDIRECT: {
      const auto *ind = reinterpret_cast<const struct rnhindr *>(n);
      if (ind->rnhi_opaque_len == 0 || ind->rnhi_opaque == nullptr) return 0;
      return add_opaque(msg, RNHTLV_OPAQUE, ind->rnhi_opaque, ind->rnhi_opaque_len, mem);
    }
    case RNH_FLOOD: {
      const auto *f = reinterpret_cast<const struct rnh_flood *>(n);
      if (f->rnhf_opaque_len == 0 || f->rnhf_opaque == nullptr) return 0;
      if (f->rnhf_opaque_type != RNHTLV_OPAQUE && f->rnhf_opaque_type != RNHTLV_OPAQUE2) return EINVAL;
      return add_opaque(msg, f->rnhf_opaque_type, f->rnhf_opaque, f->rnhf_opaque_len, mem);
    }
    case RNH_UNICAST: {
      if (arp_family(n))
        if (int e = add_value(msg, RNHTLV_NHEXPIRY, remaining_lifetime(n), mem)) return e;
      if (n->rnh_kflags & RNHKF_CONT_PENDING) return rnh_cont_append_cnh_tlv(n, &msg->hdr, mem);
      return 0;
    }
    default: return 0;
  }
}

void fill_header(struct rnh_msg *msg, int op, uint32_t seq, rnh_t *n) {
  msg->hdr.version = RTS_RNH_VERSION;
  msg->hdr.type = RTM_NEXTHOP;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.flags = rnh_is_private(n) ? 1 : 0;
  msg->hdr.seqno = seq;
  msg->hdr.reserved9 = RTS_RNH_FIXLEN;
}

// Fields 8 and 34: the state bits reported for N.
void fill_state(struct rnh_msg *msg, rnh_t *n, rnh_t *p) {
  bool deleting = (n->rnh_kflags & RNHKF_DELETING) != 0;
  switch (n->rnh_type) {
    case RNH_INDIRECT:
      if (!deleting && p != nullptr)
        msg->flags = static_cast<uint8_t>((p->rnh_flags & kFlagsOwnBits) | (n->rnh_flags & ~kFlagsOwnBits));
      else
        msg->flags = n->rnh_flags | RNHF_DETACHED;
      msg->rnh_f34 = p != nullptr ? p->rnh_xflags2 : n->rnh_xflags2;
      break;
    case RNH_FLOOD: case RNH_SERVICE:
      msg->flags = n->rnh_flags | (deleting ? RNHF_DETACHED : 0);
      if (n->rnh_type == RNH_FLOOD) msg->flood_val = reinterpret_cast<const struct rnh_flood *>(n)->rnhf_kind;
      msg->rnh_f34 = n->rnh_xflags2;
      break;
    default:
      msg->flags = n->rnh_flags;
      msg->rnh_f34 = n->rnh_xflags2;
      break;
  }
}

// Steps 5 to 10: what P (and N's kind) tell about the forwarding.
void fill_forwarding(struct rnh_msg *msg, rnh_t *n, rnh_t *p, int backup_form, struct mbuf **mem) {
  if (p != nullptr) msg->rnh_f26 = p->rnh_msg_word;
  switch (n->rnh_type) {
    case RNH_INDIRECT:
      msg->res_type = p != nullptr ? rnh_get_backup_rnh_type(nullptr, p, backup_form) : 0;
      msg->rnh_f23 = p != nullptr && p->rnh_rt != nullptr ? p->rnh_rt->rt_table_id : 0;
      msg->res_nh.idx = p != nullptr ? p->rnh_index : 0;
      break;
    case RNH_RESOLVE: case RNH_LOCAL: case RNH_RECEIVE: case RNH_MGROUP: case RNH_FLOOD:
      msg->rnh_f23 = n->rnh_rtb_id;
      break;
    default: break;
  }
  if (const struct mnh *m = multicast_of(n, p)) fill_members(msg, m);
  if (p == nullptr) return;

  if (p->rnh_iff != nullptr && p->rnh_iff->iff_ifl != nullptr) {
    const ifl_t *u = p->rnh_iff->iff_ifl;
    msg->ifl.idx = u->ifl_index;
    if (const ifd_t *d = reported_device(u)) {
      msg->rnh_f9 = d->ifd_media.ifm_fpc_slot;
      msg->rnh_f10 = static_cast<uint8_t>(d->ifd_media.ifm_pic);
    }
  }
  uint8_t scratch[2];
  msg->addr_count = rts_sockaddr_copy(rts_rnh_good_addr(p, scratch, backup_form), &msg->addr, mem);
  msg->ifaddr_count = rts_sockaddr_copy(ifa_address(p->rnh_ifa), &msg->ifaddr, mem);
  if (rnh_has_valid_tag(p)) {
    auto *tag = static_cast<struct tagp *>(carve_zeroed(mem, sizeof(struct tagp)));
    if (tag != nullptr) {
      rts_rnh_tag_fill(p, tag, RNH_TAG_LEN);
      msg->tag = tag;
      msg->tag_count = 1;
    }
  }
  if (rts_getrewrite_t rewrite = rts_rnh_getrewrite(p)) {
    void *bytes = nullptr;
    int len = rewrite(p, 0, &bytes);
    if (len > 0 && bytes != nullptr)
      if (auto *copy = static_cast<uint8_t *>(carve_zeroed(mem, static_cast<uint32_t>(len)))) {
        memcpy(copy, bytes, static_cast<uint32_t>(len));
        msg->family_data = copy;
        msg->family_data_len = static_cast<uint32_t>(len);
      }
  }
  if (p->rnh_type == RNH_SAMPLE) {
    // A sampling next hop's list bytes are its members' indexes.
    const auto *s = reinterpret_cast<const struct rnh_sample *>(p);
    uint32_t count = s->rnhs_count < RNHS_MAX_MEMBERS ? s->rnhs_count : RNHS_MAX_MEMBERS;
    if (count != 0)
      if (auto *w = static_cast<uint32_t *>(carve_zeroed(mem, 4 * count))) {
        for (uint32_t i = 0; i < count; i++) w[i] = s->rnhs_members[i] != nullptr ? s->rnhs_members[i]->rnh_index : 0;
        msg->sample = reinterpret_cast<uint8_t *>(w);
        msg->sample_len = 4 * count;
      }
  }
}

}  // namespace

uint32_t rts_rnhinfo_scan_nexthops(struct rnh *p, int) {
  if (p == nullptr || detached(p)) return 0;
  switch (p->rnh_type) {
    case RNH_UNILIST: return kWordsUnilist * rts_rnhlist_count(p);
    case RNH_INDEXED: return kWordsIndexed * rts_rnhidxd_leaf_count(p);
    case RNH_SAMPLE: return kWordsSample * reinterpret_cast<const struct rnh_sample *>(p)->rnhs_count;
    case RNH_FLOOD: return kWordsFlood * flood_entries(p);
    case RNH_SERVICE: return kWordsService;
    default: return 0;
  }
}

void rts_rnhinfo_fillin_nexthops(struct rnh_msg *msg, struct rnh *p, struct mbuf **mem, int backup_form) {
  msg->info.type = kDetailNone;
  msg->info_len = 0;
  if (p == nullptr || detached(p)) return;
  if (p->rnh_type == RNH_MULTIRT || p->rnh_type == RNH_IFLIST) {
    msg->info.type = kDetailIflist;
    const struct iflist *l = p->rnh_type == RNH_MULTIRT ? mnh_iflist(p)
                                                        : reinterpret_cast<const struct rnh_iflist *>(p)->rnhi_list;
    if (l == nullptr || l->ifle_count == 0) return;
    auto *copy = static_cast<uint32_t *>(carve_zeroed(mem, 4u * l->ifle_count));
    if (copy == nullptr) return;
    memcpy(copy, l->ifle_members, 4u * l->ifle_count);
    msg->info.u.rnh_info_iflist.ifls = copy;
    msg->info.u.rnh_info_iflist.ifls_count = l->ifle_count;
    msg->info_len = 4u * l->ifle_count;
    return;
  }
  uint32_t words = rts_rnhinfo_scan_nexthops(p, backup_form);
  if (words == 0) return;
  void *area = carve_zeroed(mem, 4 * words);
  if (area == nullptr) return;
  uint32_t count = 0;
  switch (p->rnh_type) {
    case RNH_UNILIST:
      count = rts_rnhlist_count(p);
      rts_rnhlist_fill(static_cast<struct rnhlist_info *>(area), p, backup_form, mem);
      msg->info.type = kDetailUnilist;
      msg->info.u.rnh_info_unilist = {static_cast<struct rnhlist_info *>(area), count};
      msg->info_len = RTS_RNHLIST_INFO_LEN * count;
      break;
    case RNH_INDEXED:
      count = rts_rnhidxd_fill(static_cast<struct rnhidxd_info *>(area), p, backup_form, mem);
      msg->info.type = kDetailIndexed;
      msg->info.u.rnh_info_idxd = {static_cast<struct rnhidxd_info *>(area), count};
      msg->info_len = RTS_RNHIDXD_INFO_LEN * count;
      break;
    case RNH_SAMPLE:
      count = reinterpret_cast<const struct rnh_sample *>(p)->rnhs_count;
      sample_fill(static_cast<struct rnh_sample_list_info *>(area), p, mem);
      msg->info.type = kDetailSample;
      msg->info.u.rnh_info_sample = {static_cast<struct rnh_sample_list_info *>(area), count};
      msg->info_len = RTS_RNH_SAMPLE_INFO_LEN * count;
      break;
    case RNH_FLOOD:
      count = flood_fill(static_cast<struct rnh_flood_info *>(area), p, mem);
      msg->info.type = kDetailFlood;
      msg->info.u.rnh_info_flood = {static_cast<struct rnh_flood_info *>(area), count};
      msg->info_len = RTS_RNH_FLOOD_INFO_LEN * count;
      break;
    case RNH_SERVICE:
      service_fill(static_cast<uint8_t *>(area), p);
      msg->info.type = kDetailService;
      msg->info.u.rnh_info_generic = {static_cast<uint8_t *>(area), RTS_RNH_SERVICE_INFO_LEN};
      msg->info_len = RTS_RNH_SERVICE_INFO_LEN;
      break;
    default: break;
  }
}

int rts_rnh_put_tlv_info(int op, struct rnh *n, struct rnh_msg *msg, struct mbuf **mem, int backup_form) {
  if (int e = put_kind_infos(n, msg, mem)) return e;
  if (backup_form && op != 3) {
    if (rts_rnh_on_aggregate(n) && n->rnh_msg_data[1] == 0) n->rnh_kflags |= RNHKF_FIXED_UP;
    if ((n->rnh_kflags & RNHKF_FIXED_UP) || engine_owned(n)) {
      if (int e = add_value(msg, RNHTLV_AF_FIXUP, n->rnh_af, mem)) return e;
      if (n->rnh_ifl_index != 0)
        if (int e = add_value(msg, RNHTLV_IFL_IDX, n->rnh_ifl_index, mem)) return e;
    }
  }
  if (n->rnh_kflags & RNHKF_ADDERS)
    if (int e = add_value(msg, RNHTLV_ADDERS, rnh_get_pattern_from_idx(n->rnh_adder_pattern), mem)) return e;
  return 0;
}

int rts_rnhmput(int op, uint32_t seq, struct rnh *n, int backup_form, struct mbuf **chain) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<struct rnh_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct rnh_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof(*msg));
  fill_header(msg, op, seq, n);
  msg->nh.idx = n->rnh_index;
  msg->rnh_f5 = n->rnh_refcnt;
  msg->type = rnh_get_backup_rnh_type(nullptr, n, backup_form);
  msg->rnh_f15 = n->rnh_req_info;
  msg->rnh_f29 = n->rnh_msg_data[0];
  msg->rnh_f32 = n->rnh_msg_data[1];
  msg->rnh_f33 = n->rnh_msg_data2;
  msg->rnh_f37 = n->rnh_token;
  if (caller_takes_acks() && n->rnh_ifstate != nullptr)
    msg->ack_idx = static_cast<uint16_t>(ifstate_ack_index_get(&n->rnh_ifstate->rts_ifs_ident));
  msg->af = n->rnh_iff != nullptr ? n->rnh_iff->iff_af : 0;

  rnh_t *p = target_of(n);
  fill_state(msg, n, p);
  if (!(msg->flags & RNHF_DETACHED) || backup_form) {
    fill_forwarding(msg, n, p, backup_form, &m);
    if (backup_form && p != nullptr && rts_rt_rnh_rep_info_idl(p, &m, &msg->rnh_f14, n->rnh_rt, &msg->hdr) != 0)
      return ENOBUFS;  // the message memory is gone already
    rts_rnhinfo_fillin_nexthops(msg, p, &m, backup_form);
  }
  if (rts_rnh_put_tlv_info(op, n, msg, &m, backup_form) != 0) {
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  msg->rnh_f17 = 1;
  msg->nh_flags = n->rnh_kflags | (backup_form && engine_owned(n) ? kKflagPfe : 0);
  rts_msg_append(chain, m);
  return 0;
}

int rts_rnhmputgeneric(int op, uint32_t seq, struct rnh *n, int backup_form, struct mbuf **chain) {
  int error = rts_rnhmput(op, seq, n, backup_form, chain);
  if (error != 0) printf("%s : rts_rnhmput returned error code %d\n", "rts_rnhmputgeneric", error);
  return error;
}
