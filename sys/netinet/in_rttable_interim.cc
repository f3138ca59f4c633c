// interim: the least the route-table layer needs of the IP families until
// they are built: creating a table checks its key offset, options and
// default next-hop type and makes its permanent next hops and routes (the
// default, IPv4's 0.0.0.0/32, and with option bit 0 the multicast and
// broadcast ones), table 0 gets the first-byte cache, a delete removes the
// clones and waits until only permanent routes and no holders remain, and
// start-up creates the fixed tables.
// Next hops leave through no interface family, and the multicast
// operations are those of in_mcast_interim.cc.

#include "netinet/in_rttable.h"

#include "netinet/ip_lookup.h"

#include "net/nh_rusage.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kIpv4SlotOrder[RT_NPERM_NH] = {12, 11, 9, 0, 14, 1, 8, 16};
constexpr uint8_t kTableOrder[RT_NPERM_NH] = {1, 0, 9, 11, 12, 14, 16, 8};

const char *const kIpv4Fixed[] = {"default", "__quorval_private1__", "__quorval_private2__"};
const char *const kIpv6Fixed[] = {"default", "__quorval_private1__"};

constexpr route_procs kIpv4Procs = {ip_ifmulticast, in_mgroup, ip_prefix, ip_getnh, rtb_tlv_info,
                                    nullptr, nullptr, 4,         32};
constexpr route_procs kIpv6Procs = {nullptr, nullptr, ip6_prefix, ip6_getnh, rtb_tlv_info,
                                    nullptr, nullptr, 8,          128};

// The family's permanent routes with option bit 0: {prefix length, first
// bytes, next-hop type}.
struct perm_route {
  uint16_t plen;
  uint8_t prefix[16];
  int nh_type;
};
constexpr perm_route kIpv4Always = {32, {0, 0, 0, 0}, RNH_BCAST};
constexpr perm_route kIpv4Perm[] = {
    {4, {0xe0}, RNH_MCAST_LINK},
    {32, {0xe0, 0, 0, 1}, RNH_MCAST_LINK},
    {32, {0xff, 0xff, 0xff, 0xff}, RNH_BCAST},
};
constexpr perm_route kIpv6Perm[] = {
    {8, {0xff}, RNH_MCAST_LINK},
};

int slot_in(const uint8_t *order, int type) {
  for (int s = 0; s < RT_NPERM_NH; s++)
    if (order[s] == type) return s;
  return -1;
}

int make_perm_nhs(const in_rttable_family *fam, struct rtb *rtb) {
  for (int t = 0; t < RT_NPERM_NH; t++) {
    int type = kTableOrder[t];
    nh_idx_t index = 0;
    if (rt_table_af_reserved_nh_offset(fam->af) >= 0)
      rtb_perm_nh_index_to_use(rtb, slot_in(fam->perm_slot_order, type), &index);
    rnh_t *nh = rt_table_rnh_perm_alloc(nullptr, ifoutput_discard, type, index);
    if (nh == nullptr) return ENOMEM;
    nh->rnh_rtb_id = rtb->rtb_id;
    rtb->rtb_perm_nh[t] = nh;
  }
  return 0;
}

int count_other(void *arg, rtentry_t *rt) {
  if (rt->rt_type != RTT_PERMANENT) ++*static_cast<int *>(arg);
  return 0;
}

int delete_clone(void *arg, rtentry_t *rt) {
  if (rt->rt_type == RTT_CLONE || rt->rt_type == RTT_IFCLONE) rt_delete(static_cast<struct rtb *>(arg), rt);
  return 0;
}

int delete_other(void *arg, rtentry_t *rt) {
  if (rt->rt_type != RTT_PERMANENT) rt_delete(static_cast<struct rtb *>(arg), rt);
  return 0;
}

int free_route(void *, rtentry_t *rt) {
  rt->rt_ifstate = nullptr;
  rt_free(rt);
  return 0;
}

bool add_perm(struct rtb *rtb, const perm_route &r) {
  return rt_add(rtb, r.plen, r.prefix, 0, RTT_PERMANENT, 0, 0, rt_table_perm_nh(rtb, r.nh_type),
                nullptr) != nullptr;
}

int table_add(const in_rttable_family *fam, struct rtb *rtb, uint32_t def_flags, uint32_t def_nh_type) {
  if ((rtb->rtb_keyoff != -2 && rtb->rtb_keyoff != 0 && rtb->rtb_keyoff != fam->wide_keyoff) ||
      rtb->rtb_options > 3)
    return EINVAL;
  if (def_nh_type != RNH_DISCARD && def_nh_type != RNH_REJECT && def_nh_type != RNH_RECEIVE &&
      def_nh_type != RNH_DENY)
    return EINVAL;
  int error = make_perm_nhs(fam, rtb);
  if (error == 0) {
    uint8_t zero[16] = {};
    rtentry_t *def = rt_alloc(0, zero, RTT_PERMANENT, 0, static_cast<uint16_t>(def_flags & RTF_COUNTERS),
                              rt_table_perm_nh(rtb, static_cast<int>(def_nh_type)), nullptr);
    if (def == nullptr) return ENOMEM;
    error = rn_init(rtb, rtb->rtb_id == 0 ? RN_INIT_CACHE : 0, def);
    if (error != 0) {
      rt_free(def);
      rt_table_delete_all_perm_nh(rtb);
      return error;
    }
  }
  if (error != 0) {
    rt_table_delete_all_perm_nh(rtb);
    return error;
  }
  rtb->rtb_procs = fam->procs;
  bool ok = fam->af != 2 || add_perm(rtb, kIpv4Always);
  if (ok && (rtb->rtb_options & 1)) {
    const perm_route *rows = fam->af == 2 ? kIpv4Perm : kIpv6Perm;
    size_t n = fam->af == 2 ? sizeof kIpv4Perm / sizeof *kIpv4Perm : sizeof kIpv6Perm / sizeof *kIpv6Perm;
    for (size_t i = 0; i < n && ok; i++) ok = add_perm(rtb, rows[i]);
  }
  if (!ok) {
    rn_free(rtb, free_route, nullptr);
    rt_table_delete_all_perm_nh(rtb);
    return ENOMEM;
  }
  return 0;
}

}  // namespace

const struct in_rttable_family in_rttable_ipv4 = {2, 32, 4, 16, kIpv4SlotOrder, &kIpv4Procs,
                                                  kIpv4Fixed, 3, "ip_init", 4};
const struct in_rttable_family in_rttable_ipv6 = {28, 128, 8, 24, kIpv4SlotOrder, &kIpv6Procs,
                                                  kIpv6Fixed, 2, "ip6_init", 16};

int in_rttable_op(const struct in_rttable_family *fam, struct rtb *rtb, int op, uint32_t a,
                  uint32_t b) {
  switch (op) {
    case 1: return table_add(fam, rtb, a, b);
    case 2: return 0;
    case 3: {
      // Busy while other routes remain, a walk holds the table or a holder
      // refers to it; clones go first.
      if (rtb->rtb_flags & RTBF_DONT_FREE) return EBUSY;
      int others = 0;
      if (rtb->rtb_ops != nullptr) {
        // The deletes must not free the table under the walk.
        rtb->rtb_flags |= RTBF_DONT_FREE;
        (void)rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_ALL, 0, nullptr, delete_clone, rtb);
        rtb->rtb_flags &= ~RTBF_DONT_FREE;
        (void)rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_ALL, 0, nullptr, count_other, &others);
      }
      return others != 0 || rtb->rtb_refcnt != 0 ? EBUSY : 0;
    }
    case 7:
      if (rtb->rtb_ops != nullptr)
        (void)rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_ALL, 0, nullptr, delete_other, rtb);
      return 0;
    default: return EOPNOTSUPP;
  }
}

int in_rttable_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t, rnh_t **nh) {
  if (type == RNH_TABLE) {
    *nh = rnh_table_alloc(rtb, nullptr, index, 0);
    return *nh != nullptr ? 0 : ENOMEM;
  }
  return rt_table_getnh(rtb, type, nh);
}

int in_rttable_prefix(const struct in_rttable_family *fam, struct mbuf *m, uint16_t plen,
                      uint8_t *prefix) {
  unsigned bytes = fam->maxplen / 8;
  if (m == nullptr || m->m_len < static_cast<int>(fam->dst_off + bytes)) return EINVAL;
  if (plen > fam->maxplen) return EINVAL;
  for (unsigned i = 0; i < bytes; i++) {
    unsigned bit = i * 8;
    uint8_t mask = bit + 8 <= plen ? 0xff : (bit >= plen ? 0 : static_cast<uint8_t>(0xff00u >> (plen - bit)));
    prefix[i] = m->m_data[fam->dst_off + i] & mask;
  }
  return 0;
}

void in_rttable_init(const struct in_rttable_family *fam, rt_table_op_fn op) {
  rt_table_register(fam->af, rt_table_alloc, op, nullptr, nullptr);
  for (int id = 0; id < fam->nfixed; id++) {
    struct rt_table_req req = {};
    req.rtr_id = static_cast<uint16_t>(id);
    req.rtr_af = static_cast<uint8_t>(fam->af);
    req.rtr_options = 1;
    req.rtr_def_nh_type = RNH_REJECT;
    req.rtr_name = fam->fixed_names[id];
    req.rtr_namelen = static_cast<uint32_t>(__builtin_strlen(fam->fixed_names[id]) + 1);
    req.rtr_lrname = "null";
    req.rtr_lrnamelen = 5;
    struct rtb *rtb = nullptr;
    if (rt_table_request(1, &req, &rtb, nullptr) != 0)
      panic("%s() - table init failed for rtb %d", fam->init_name, id);
    if (fam->af == 2 && id == 1) rtb->rtb_flags |= RTBF_PRIVATE1;
  }
}

int ip_rttable_op(struct rtb *rtb, int op, uint32_t a, uint32_t b) {
  return in_rttable_op(&in_rttable_ipv4, rtb, op, a, b);
}
int ip_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **nh) {
  return in_rttable_getnh(rtb, type, index, id, nh);
}
void ip_init(void) { in_rttable_init(&in_rttable_ipv4, ip_rttable_op); }
