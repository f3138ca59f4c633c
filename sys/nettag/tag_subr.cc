// The label family's start-up and the furniture of its label tables.
// tag_init registers the family's table operation, asks for the default
// label table, prepares the three packet queues and software interrupt 9;
// tag_rttable_op gives every label table its discard, reject and receive
// next hops and its default route, and on delete checks that only that
// route remains. Also here: the counters, the switches under net.tag and
// the family operations that label families do not offer.

#include "nettag/tag_var.h"

#include "machine/in_cksum.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/ip_icmp.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct tagstat tagstat;
struct ifqueue tagintrQ, tagfragQ, tagttlQ;
const uint32_t tagqmaxlen = 200;
int tag_icmpreply = 1;
int tag_decrement_ttl = 1;
int tag_icmp_label_switch = 0;
int tag_mpls_ttl_checksum = 1;
int tag_b2_mode = 0;
int tag_debug = 0;
int tag_max_intr_pkts = 50;
u_int tag_rnh_tree_replace;

namespace {

constexpr uint8_t kTableKinds[] = {0, 4, 0xfe};
constexpr uint16_t kRouteTypeDefault = 5;
constexpr uint32_t kMbufLinkBcast = M_PROTO5;  // the link layer's broadcast mark
constexpr int kForwarded = 0x1;                // output flag: a received packet
constexpr uint8_t kStateBit0 = 0x01;
constexpr int kUnreachHost = 1;

struct perm_nh {
  int slot;  // the index kind rtb_perm_nh_index_to_use takes
  uint8_t type;
  rnh_output_t output;
};
constexpr perm_nh kPermNh[] = {
    {3, RNH_DISCARD, tag_discard_output},
    {5, RNH_REJECT, tag_reject_output},
    {2, RNH_RECEIVE, tag_recv_output},
};

struct tag_queue {
  struct ifqueue *q;
  const char *mtx_name;
};
constexpr tag_queue kQueues[] = {
    {&tagintrQ, "tag_intrq"},
    {&tagfragQ, "tag_fraqQ"},
    {&tagttlQ, "tag_ttlQ"},
};

bool kind_ok(int8_t keyoff) {
  for (uint8_t k : kTableKinds)
    if (static_cast<uint8_t>(keyoff) == k) return true;
  return false;
}

bool perm_type(uint32_t type) { return type == RNH_DISCARD || type == RNH_REJECT || type == RNH_RECEIVE; }

int table_add(struct rtb *rtb, uint32_t route_flags, uint32_t default_type) {
  if (!kind_ok(rtb->rtb_keyoff) || rtb->rtb_options > 1) return EINVAL;
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s(): adding route-table %u (%s) without a local ifl \n", "tag_rttable_op", rtb->rtb_id,
             rtb->rtb_name);
    return EINVAL;
  }
  iff_t *iff = iff_find(ifl, AF_TAG_CODE);
  if (iff == nullptr) {
    kern_log(LOG_ERR, "%s(): adding route-table %u (%s) without a local family \n", "tag_rttable_op", rtb->rtb_id,
             rtb->rtb_name);
    return EINVAL;
  }
  iff->iff_procs = &tagnull_procs;
  if (int error = tag_add_all_perm_nh(rtb, iff)) {
    rt_table_delete_all_perm_nh(rtb);
    return error;
  }
  rnh_t *defnh = nullptr;
  if (!perm_type(default_type) || tag_getnh(rtb, static_cast<int>(default_type), 0, rtb->rtb_id, &defnh) != 0) {
    rt_table_delete_all_perm_nh(rtb);
    return EINVAL;
  }
  rtb->rtb_procs = &tag_route_procs;
  const uint8_t zero[8] = {};
  rtentry_t *def = rt_alloc(0, zero, kRouteTypeDefault, null_ifl_idx, static_cast<uint16_t>(route_flags), defnh,
                            nullptr);
  if (def == nullptr) {
    rt_table_delete_all_perm_nh(rtb);
    return ENOMEM;
  }
  if (rn_init(rtb, rtb->rtb_id == 0 ? RN_INIT_CACHE : 0, def) != 0) {
    rt_free(def);
    rt_table_delete_all_perm_nh(rtb);
    return ENOMEM;
  }
  rts_rt_ifstate_attach(rtb, def);
  return 0;
}

// Removes label entries down to the bottom of the stack; false when the
// packet was lost making its headers contiguous.
bool strip_stack(struct mbuf **mp) {
  for (;;) {
    struct mbuf *m = *mp;
    if (m->m_len < 4 && (m = *mp = m_pullup(m, 4)) == nullptr) return false;
    bool bottom = (m->m_data[2] & 0x01) != 0;
    m_adj(m, 4);
    if (m->m_pkthdr.len >= 20 && m->m_len < 20 && (*mp = m_pullup(m, 20)) == nullptr) return false;
    if (bottom || (*mp)->m_pkthdr.len < 4) return true;
  }
}

// Whether what remains starts with a sound IPv4 header; *mp is NULL when
// the packet was lost making the header contiguous.
bool good_ipv4_header(struct mbuf **mp) {
  struct mbuf *m = *mp;
  if (m->m_len < 20) return false;
  const uint8_t *p = m->m_data;
  int hlen = (p[0] & 0x0f) * 4;
  if ((p[0] >> 4) != 4 || hlen <= 16 || hlen > m->m_pkthdr.len) return false;
  if (m->m_len < hlen && (m = *mp = m_pullup(m, hlen)) == nullptr) return false;
  return in_checksum(m, hlen, 0, 0) == 0;
}

}  // namespace

const struct route_procs tag_route_procs = {
    .rp_ifmulticast = nullptr,
    .rp_mgroup = nullptr,
    .rp_getprefix = nullptr,
    .rp_getnh = tag_getnh,
    .rp_tlv_info = rtb_tlv_info,
    .rp_rt_request = nullptr,
    .rp_rt_delete = nullptr,
    // A logical-unit index and a label: 52 bits from the address.
    .rp_addr_off = 4,
    .rp_maxplen = 52,
};

const struct iff_procs tagnull_procs = {
    .nhresolve = nullptr,
    .nhrequest = tag_nhrequest,
    .rtrequest = nullptr,
    .moutput = nullptr,
    .ifarequest = nullptr,
    .nhfree = tag_nhfree,
};

int tag_add_all_perm_nh(struct rtb *rtb, struct iff *iff) {
  for (const perm_nh &p : kPermNh) {
    if (rt_table_perm_nh(rtb, p.type) != nullptr) continue;
    nh_idx_t index = 0;
    rtb_perm_nh_index_to_use(rtb, p.slot, &index);
    rnh_t *nh = rt_table_rnh_perm_alloc(iff, p.output, p.type, index);
    if (nh == nullptr) return ENOMEM;
    nh->rnh_flags |= kStateBit0;
    nh->rnh_rtb_id = rtb->rtb_id;
    *rt_table_perm_nh_slot(rtb, p.type) = nh;
  }
  return 0;
}

int tag_getnh(struct rtb *rtb, int type, nh_idx_t, uint16_t, rnh_t **out) {
  *out = nullptr;
  if (!perm_type(static_cast<uint32_t>(type))) return EOPNOTSUPP;
  return rt_table_getnh(rtb, type, out);
}

int tag_rttable_op(struct rtb *rtb, int op, uint32_t route_flags, uint32_t default_type) {
  switch (op) {
    case 1: return table_add(rtb, route_flags, default_type);
    case 3: return rtb->rtb_counters[RTB_CNT_ROUTES] == 1 && rtb->rtb_refcnt == 0 ? 0 : EBUSY;
    default: return EOPNOTSUPP;
  }
}

int tag_nhrequest(struct rtb *rtb, struct iff *iff, int type, uint8_t flags, uint8_t nh_byte, const void *, uint32_t,
                  uint32_t, uint8_t, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (perm_type(static_cast<uint32_t>(type))) return tag_getnh(rtb, type, 0, rtb->rtb_id, out);
  if (type != RNH_UNICAST) return EOPNOTSUPP;
  rnh_t *shared = nullptr, *created = nullptr;
  if (int error = tag_label_chain_nhalloc(nullptr, tag, flags, nh_byte, TAG_RNH_LEN, &shared, &created, iff))
    return error;
  *out = shared != nullptr ? shared : created;
  return 0;
}

int tag_nhrequest1(struct rtb *rtb, struct iff *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                   uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag, rnh_t **out) {
  return tag_nhrequest(rtb, iff, type, flags, nh_byte, gateway, index, ifl_index, tag_flag, req, tag, out);
}

int tag_discard_output(rnh_t *, struct mbuf *m, int) {
  if (tag_debug) kern_log(LOG_DEBUG, "tag-discard-output");
  tagstat.tgs_discard++;
  m_freem(m);
  return 0;
}

int tag_reject_output(rnh_t *, struct mbuf *m, int flags) {
  if (tag_debug) kern_log(LOG_DEBUG, "tag-reject-output");
  tagstat.tgs_discard++;
  if ((flags & kForwarded) && !(m->m_flags & kMbufLinkBcast)) {
    if (!strip_stack(&m)) return EHOSTUNREACH;
    if (tag_icmpreply && good_ipv4_header(&m)) {
      (void)icmp_error(m, ICMP_UNREACH, kUnreachHost, 0, 0, nullptr, 0);
      return EHOSTUNREACH;
    }
  }
  if (m != nullptr) m_freem(m);
  return EHOSTUNREACH;
}

int tag_iffchange(struct iff *iff, uint32_t mtu, uint64_t flags, uint32_t flags2) {
  iff->iff_mtu = mtu;
  iff->iff_flags = flags;
  iff->iff_change_word = flags2;
  iff_change(iff);
  return 0;
}

int tag_ifarequest(struct iff *, int op, uint16_t, void *, uint16_t, void *, uint16_t, void *, uint16_t, void *,
                   uint16_t len5, void *p5, uint16_t, uint16_t, struct ifa **) {
  if (len5 != 0 || p5 != nullptr) return EINVAL;
  return op == 4 || op == 5 ? ENOENT : EOPNOTSUPP;
}

int tag_control(void) { return 0; }

// Operations a loadable module may call through the family's tables; the
// kernel itself never does.
void tag_nhresolve(void) { panic("tag_nhresolve"); }
void tag_rtrequest(void) { panic("tag_rtrequest"); }
void tag_moutput(void) { panic("tag_moutput"); }
void tag_getrewrite(void) { panic("tag_getrewrite"); }
void tag_mfilter(void) { panic("tag_mfilter"); }

void tag_init(void) {
  // The domain list starts the family; a second call finds it started.
  static bool started;
  if (started) return;
  started = true;
  tag_nhinit();
  rt_table_register(AF_TAG_CODE, rt_table_alloc, tag_rttable_op, rts_rtb_ifstate_detach, rts_rtb_af_ifstate_free);
  struct rt_table_req req = {};
  req.rtr_id = 0;
  req.rtr_af = AF_TAG_CODE;
  req.rtr_keyoff = static_cast<int8_t>(0xfe);
  req.rtr_def_nh_type = RNH_DISCARD;
  req.rtr_name = "default";
  req.rtr_namelen = sizeof "default";
  req.rtr_lrname = "null";
  req.rtr_lrnamelen = 5;
  struct rtb *rtb = nullptr;
  if (int error = rt_table_request(1, &req, &rtb, nullptr))
    panic("%s() rt_table_request failed, err=%u\n", "tag_init", error);
  for (const tag_queue &q : kQueues) {
    q.q->ifq_maxpkts = tagqmaxlen;
    q.q->ifq_maxlen = tagqmaxlen * 1000;
    mtx_init(&q.q->ifq_mtx, q.mtx_name, nullptr, MTX_DEF);
  }
  netisr_register(NETISR_TAG, tagintr, &tagintrQ, NETISR_SELFDRAIN);
}


// ---- sysctls ----

SYSCTL_NODE(_net, AF_TAG_CODE, tag, CTLFLAG_RW, nullptr, "TAG Protocol Family");
SYSCTL_UINT(_net_tag, OID_AUTO, intr_Q_maxlen, CTLFLAG_RW, &tagintrQ.ifq_maxlen, 0, "");
SYSCTL_UINT(_net_tag, OID_AUTO, intr_Q_drops, CTLFLAG_RD, &tagintrQ.ifq_drops, 0, "");
SYSCTL_UINT(_net_tag, OID_AUTO, frag_Q_maxlen, CTLFLAG_RW, &tagfragQ.ifq_maxlen, 0, "");
SYSCTL_UINT(_net_tag, OID_AUTO, frag_Q_drops, CTLFLAG_RD, &tagfragQ.ifq_drops, 0, "");
SYSCTL_UINT(_net_tag, OID_AUTO, ttl_Q_maxlen, CTLFLAG_RW, &tagttlQ.ifq_maxlen, 0, "");
SYSCTL_UINT(_net_tag, OID_AUTO, ttl_Q_drops, CTLFLAG_RD, &tagttlQ.ifq_drops, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, icmpreply, CTLFLAG_RW, &tag_icmpreply, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, decrement_ttl, CTLFLAG_RW, &tag_decrement_ttl, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, icmp_label_switch, CTLFLAG_RW, &tag_icmp_label_switch, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, mpls_ttl_checksum, CTLFLAG_RW, &tag_mpls_ttl_checksum, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, b2_mode, CTLFLAG_RW, &tag_b2_mode, 0, "");
SYSCTL_UINT(_net_tag, OID_AUTO, rnh_tree_replace, CTLFLAG_RD, &tag_rnh_tree_replace, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, tag_debug, CTLFLAG_RW, &tag_debug, 0, "Enable MPLS debug tracing");
SYSCTL_INT(_net_tag, OID_AUTO, tag_max_intr_pkts, CTLFLAG_RW, &tag_max_intr_pkts, 0, "");
