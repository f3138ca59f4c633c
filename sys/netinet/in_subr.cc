// The IPv4 family's start-up and the furniture of its route tables. ip_init
// registers the family's table operation, asks for the three default
// tables, fills the protocol index and prepares the input queues and their
// threads; ip_rttable_op gives every IPv4 table its permanent next hops,
// default route and permanent host routes, and checks on delete that only
// those remain. The tables' local families answer next-hop requests and
// releases through ipnull_procs.

#include "netinet/in_rtb.h"
#include "netinet/ip_var.h"

#include "libkern/itable.h"
#include "net/if_family.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/netisr.h"
#include "net/nh_indexed.h"
#include "net/nh_indirect.h"
#include "net/nh_sample.h"
#include "net/nh_service.h"
#include "net/nh_unilist.h"
#include "net/route_table.h"
#include "net/rt_iflist.h"
#include "net/rt_neighbours.h"
#include "netinet/igmp.h"
#include "netinet/in.h"
#include "netinet/in_mcast.h"
#include "netinet/in_var.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netinet/in_nhlocal.h"
#include "platform/qrv_prodinfo.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/interrupt.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "vm/uma.h"

extern "C" int debug_mpsafenet;

struct ifqueue splnet_Q, option_Q, mismatch_Q, splfwd_Q, icmp_Q;
void *ipopt_ih, *ipfwd_ih, *ipmismatch_ih;
// The threads of the option and mismatch handlers, which IPv6 joins.
struct intr_event *opt_intr_event, *mismatch_intr_event;
uint8_t ip_protox[256];
uint16_t ip_id;
struct itable32 *in_mtable;
struct mtx ipqlock;
int maxnipq, maxfragsperpacket;
uma_zone_t ipq_zone;
struct ipstat ipstat;
struct callout ipport_tick_callout;
ip_platform_dependent_fn ip_platform_dependent;
ip_pfe_tag_fn ip_output_platform_dependent_pfe_tag_handler;
ip_pfe_tag_fn ip_fragment_platform_dependent_pfe_tag_handler;
ip_pfe_tag_fn ip_cmsg_platform_dependent_pfe_tag_handler;

namespace {

struct intr_event *ipfwd_ie;

constexpr uint8_t kTableKinds[] = {0, 4, 254};
constexpr uint32_t kTableFlagBits = 0x3;
constexpr uint16_t kRtFlagCounters = 0x8;
constexpr uint8_t kRnhfSoftware = 0x01;  // next-hop flag: forward in software
constexpr int kIpprotoRaw = 255;
constexpr int kNetisrFlags = NETISR_MPSAFE | NETISR_RATELIMIT;

// The permanent next hops by slot: type, output routine, next-hop flags.
struct perm_nh {
  uint8_t type;
  rnh_output_t output;
  uint8_t flags;
};
const perm_nh kPermNh[IP_PERM_NH_SLOTS] = {
    {RNH_MCAST_LINK, in_bmcast_output, 0}, {RNH_BCAST, in_bmcast_output, 0},
    {RNH_RECEIVE, in_recv_output, 0},      {RNH_DISCARD, discard_output, kRnhfSoftware},
    {RNH_MDISCARD, in_mdiscard_output, 0}, {RNH_REJECT, in_reject_output, 0},
    {RNH_LOCAL, ip_input, 0},              {RNH_DENY, in_reject_output, 0},
};

// Permanent host routes: the first always, the others with flag bit 0.
struct perm_route {
  uint16_t plen;
  uint8_t prefix[4];
  uint8_t nh_type;
};
constexpr perm_route kPermAlways = {32, {0, 0, 0, 0}, RNH_DISCARD};
constexpr perm_route kPermMcast[] = {
    {4, {224, 0, 0, 0}, RNH_MDISCARD},
    {32, {224, 0, 0, 1}, RNH_MCAST_LINK},
    {32, {255, 255, 255, 255}, RNH_BCAST},
};
constexpr uint32_t kPermRoutesPlain = 2, kPermRoutesMcast = 5;

struct default_table {
  struct rt_table_req *req;
  uint16_t id;
  const char *name;
};

struct in_queue {
  struct ifqueue *q;
  const char *mtx_name;
  uint32_t maxpkts, maxlen, rate;
};
const in_queue kQueues[] = {
    {&splnet_Q, "ip_inq", 1000, 1000000, 500},     {&option_Q, "option_inq", 200, 200000, 0},
    {&mismatch_Q, "mismatch_inq", 200, 200000, 0}, {&splfwd_Q, "splfwd_inq", 1000, 1000000, 0},
    {&icmp_Q, "icmp_inq", 50, 50000, 0},
};

struct in_swi {
  const char *name;
  void (*handler)(void *);
  int pri;
  struct intr_event **ie;
  void **ih;
  const char *failure;
};
const in_swi kThreads[] = {
    {"ipopt", swi_ipopt, 3, &opt_intr_event, &ipopt_ih, "Could not start options handling thread"},
    {"ipfwd", swi_ipfwd, 1, &ipfwd_ie, &ipfwd_ih, "Could not start forwarding thread"},
    {"ipmismatch", swi_ipmismatch, 4, &mismatch_intr_event, &ipmismatch_ih,
     "Could not start mismatch handling thread"},
};

// The product types whose output path gets the forwarding-engine hooks.
constexpr int kHookProducts[] = {24, 25, 26, 27, 28, 31, 32, 34, 47, 50, 51, 52, 53, 54, 55};

// The table's local family: the IPv4 family of its unit on .local.
iff_t *local_family(const struct rtb *rtb, ifl_t **unit) {
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  if (unit != nullptr) *unit = ifl;
  return ifl != nullptr ? in_ifl_family(IF_AF_INET, ifl->ifl_index) : nullptr;
}

bool add_perm_route(struct rtb *rtb, const perm_route &r) {
  rnh_t *nh = rt_table_perm_nh(rtb, r.nh_type);
  return nh != nullptr && rt_add(rtb, r.plen, r.prefix, 0, RTT_PERMANENT, 0, 0, nh, nullptr) != nullptr;
}

void free_addr_record(struct rtb *rtb) {
  if (rtb->rtb_addr != nullptr) free(rtb->rtb_addr, M_RTABLE);
  rtb->rtb_addr = nullptr;
  rtb->rtb_primary_ifa = nullptr;
}

bool kind_ok(int8_t keyoff) {
  for (uint8_t k : kTableKinds)
    if (static_cast<uint8_t>(keyoff) == k) return true;
  return false;
}

bool default_nh_type_ok(uint32_t type) {
  return type == RNH_DISCARD || type == RNH_REJECT || type == RNH_RECEIVE || type == RNH_DENY;
}

int table_add(struct rtb *rtb, uint32_t rt_flags, uint32_t def_nh_type) {
  if (!kind_ok(rtb->rtb_keyoff) || (rtb->rtb_options & ~kTableFlagBits) != 0) return EINVAL;
  ifl_t *ifl = nullptr;
  iff_t *iff = local_family(rtb, &ifl);
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local ifl \n", "ip_rttable_op", rtb->rtb_id,
             rtb->rtb_name);
    return EINVAL;
  }
  if (iff == nullptr) {
    kern_log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local family \n", "ip_rttable_op",
             rtb->rtb_id, rtb->rtb_name);
    return EINVAL;
  }
  iff->iff_procs = &ipnull_procs;
  if (int error = ip_add_all_perm_nh(rtb, iff)) {
    rt_table_delete_all_perm_nh(rtb);
    return error;
  }
  rtb->rtb_addr = static_cast<struct sockaddr *>(malloc(sizeof(struct sockaddr_in), M_RTABLE, M_NOWAIT | M_ZERO));
  if (rtb->rtb_addr == nullptr) {
    rt_table_delete_all_perm_nh(rtb);
    return ENOMEM;
  }
  rnh_t *defnh = nullptr;
  if (!default_nh_type_ok(def_nh_type) || ip_getnh(rtb, static_cast<int>(def_nh_type), 0, rtb->rtb_id, &defnh) != 0) {
    free_addr_record(rtb);
    rt_table_delete_all_perm_nh(rtb);
    return EINVAL;
  }
  rtb->rtb_procs = &ip_route_procs;
  const uint8_t zero[4] = {};
  rtentry_t *def = rt_alloc(0, zero, RTT_PERMANENT, 0, static_cast<uint16_t>(rt_flags & kRtFlagCounters), defnh,
                            nullptr);
  // A table whose furniture cannot be built is refused whole: nothing of
  // it stays behind, and a missing permanent route is never success.
  if (def == nullptr || rn_init(rtb, rtb->rtb_id == 0 ? RN_INIT_CACHE : 0, def) != 0) {
    if (def != nullptr) rt_free(def);
    free_addr_record(rtb);
    rt_table_delete_all_perm_nh(rtb);
    return ENOMEM;
  }
  rts_rt_ifstate_attach(rtb, def);
  bool ok = add_perm_route(rtb, kPermAlways);
  if (ok && (rtb->rtb_options & IP_RTB_MCAST_ROUTES))
    for (const perm_route &r : kPermMcast)
      if (!(ok = add_perm_route(rtb, r))) break;
  if (ok) return 0;
  free_addr_record(rtb);
  rt_table_delete_all_perm_nh(rtb);
  rn_free(rtb, ip_delete_perm, nullptr);
  return ENOMEM;
}

int table_delete(struct rtb *rtb) {
  tcpmss_rtb_aux_delete(rtb);
  auto clones = [rtb] { return rtb->rtb_counters[RTB_CNT_CLONES] + rtb->rtb_counters[RTB_CNT_IFCLONES]; };
  uint32_t perm = (rtb->rtb_options & IP_RTB_MCAST_ROUTES) ? kPermRoutesMcast : kPermRoutesPlain;
  uint32_t c = clones();
  if (rtb->rtb_counters[RTB_CNT_ROUTES] - c != perm) return EBUSY;
  if (rtb->rtb_flags & RTBF_DONT_FREE) return EBUSY;
  if (c != 0) {
    rtb->rtb_flags |= RTBF_DONT_FREE;
    (void)rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_CLONES, 0, nullptr, in_remove_clone, rtb);
    if (clones() == 0 && rtb->rtb_counters[RTB_CNT_ROUTES] != perm)
      panic("%s() %d routes left in table %s after clone removal; permanent routes: %d\n", "ip_rttable_op",
            rtb->rtb_counters[RTB_CNT_ROUTES], rtb->rtb_name, perm);
    rtb->rtb_flags &= ~RTBF_DONT_FREE;
  }
  if (rtb->rtb_refcnt != 0) return EBUSY;
  free_addr_record(rtb);
  return 0;
}

// The route-table add request of one default table.
struct rt_table_req default_request(uint16_t id, const char *name) {
  struct rt_table_req req = {};
  req.rtr_id = id;
  req.rtr_af = AF_INET_CODE;
  req.rtr_keyoff = 0;
  req.rtr_options = 1;
  req.rtr_def_nh_type = RNH_REJECT;
  req.rtr_lrid = 0;
  req.rtr_name = name;
  req.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
  req.rtr_lrname = "null";
  req.rtr_lrnamelen = 5;
  return req;
}

struct rt_table_req ip_rtb, qrv_pvt1_ip_rtb, qrv_pvt2_ip_rtb;

void add_default_tables() {
  ip_rtb = default_request(0, "default");
  qrv_pvt1_ip_rtb = default_request(1, "__quorval_private1__");
  qrv_pvt2_ip_rtb = default_request(2, "__quorval_private2__");
  struct rt_table_req *reqs[] = {&ip_rtb, &qrv_pvt1_ip_rtb, &qrv_pvt2_ip_rtb};
  for (int i = 0; i < 3; i++) {
    struct rtb *rtb = nullptr;
    if (rt_table_request(1, reqs[i], &rtb, nullptr) != 0) panic("%s() - table init failed for rtb %d", "ip_init", i);
    if (i == 1) rtb->rtb_flags |= RTBF_PRIVATE1;
  }
}

void fill_protox() {
  struct protosw *raw = pffindproto(PF_INET, kIpprotoRaw, SOCK_RAW);
  if (raw == nullptr) panic("%s(): could not find rawip protocol switch table", "ip_init");
  auto row = [](const struct protosw *pr) { return static_cast<uint8_t>(pr - inetsw); };
  for (uint8_t &p : ip_protox) p = row(raw);
  for (const struct protosw *pr = inetdomain.dom_protosw; pr < inetdomain.dom_protoswNPROTOSW; pr++)
    if (pr->pr_domain->dom_family == PF_INET && pr->pr_protocol != 0 && pr->pr_protocol != kIpprotoRaw &&
        pr->pr_protocol >= 0 && pr->pr_protocol <= 255)
      ip_protox[pr->pr_protocol] = row(pr);
}

void init_queues() {
  for (const in_queue &q : kQueues) {
    q.q->ifq_maxpkts = q.maxpkts;
    q.q->ifq_maxlen = q.maxlen;
    q.q->ifq_rate = q.rate;
  }
}

void seed_ip_id() {
  struct timeval tv;
  microuptime(&tv);
  ip_id = static_cast<uint16_t>((tv.tv_sec ^ tv.tv_usec) & 0xffff);
}

void set_product_hooks() {
  bool on = ip_product_has_pfe_hooks(qrv_product_type);
  ip_platform_dependent = on ? ip_l3output_required : nullptr;
  ip_output_platform_dependent_pfe_tag_handler = on ? usp_add_update_pfe_tag : nullptr;
  ip_fragment_platform_dependent_pfe_tag_handler = on ? usp_add_update_pfe_tag_in_ip_frag : nullptr;
  ip_cmsg_platform_dependent_pfe_tag_handler = on ? usp_parse_cmsg_to_pfe_tag : nullptr;
}

}  // namespace

bool ip_product_has_pfe_hooks(int product) {
  for (int p : kHookProducts)
    if (p == product) return true;
  return false;
}

void ip_init(void) {
  rt_table_register(AF_INET_CODE, rt_table_alloc, ip_rttable_op, rts_rtb_ifstate_detach, rts_rtb_af_ifstate_free);
  add_default_tables();
  fill_protox();
  mtx_init(&ipqlock, "ipqlock", nullptr, MTX_DEF);
  maxnipq = nmbclusters / 32;
  maxfragsperpacket = 16;
  // Fragments that never complete would otherwise hold clusters until
  // their queues expire: all of them together get the share of the pool
  // IPv6's reassembly has.
  ip_maxfrags = nmbclusters / 4;
  ipq_zone = uma_zcreate("ipq", ipq_record_size, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
  maxnipq_update();
  callout_init(&ipport_tick_callout, debug_mpsafenet != 0);
  ipport_tick(nullptr);
  (void)EVENTHANDLER_REGISTER(shutdown_pre_sync, ip_fini, nullptr, 10000);
  seed_ip_id();
  init_queues();
  in_rttimo(nullptr);
  netisr_register(NETISR_IP, ipintr, &splnet_Q,
                  debug_mpsafenet != 0 ? kNetisrFlags : kNetisrFlags & ~NETISR_MPSAFE);
  for (const in_queue &q : kQueues) mtx_init(&q.q->ifq_mtx, q.mtx_name, nullptr, MTX_DEF);
  for (const in_swi &t : kThreads)
    if (swi_add(t.ie, t.name, t.handler, nullptr, t.pri, 0, t.ih) != 0) panic("%s", t.failure);
  in_mtable = itable32_create(0, 0);
  if (in_mtable == nullptr) panic("Could not create in_mtable");
  set_product_hooks();
}

void ip_fini(void *, int) { callout_stop(&ipport_tick_callout); }

int in_inithead(void **, int) { return 1; }

int ip_rttable_op(struct rtb *rtb, int op, uint32_t rt_flags, uint32_t def_nh_type) {
  switch (op) {
    case IP_RTTABLE_ADD: return table_add(rtb, rt_flags, def_nh_type);
    case IP_RTTABLE_DELETE: return table_delete(rtb);
    default: return EOPNOTSUPP;
  }
}

int ip_add_all_perm_nh(struct rtb *rtb, iff_t *iff) {
  for (int slot = 0; slot < IP_PERM_NH_SLOTS; slot++) {
    const perm_nh &p = kPermNh[slot];
    if (rt_table_perm_nh(rtb, p.type) != nullptr) continue;
    nh_idx_t index = 0;
    rtb_perm_nh_index_to_use(rtb, slot, &index);
    rnh_t *nh = rt_table_rnh_perm_alloc(iff, p.output, p.type, index);
    if (nh == nullptr) return ENOMEM;
    nh->rnh_flags |= p.flags;
    nh->rnh_rtb_id = rtb->rtb_id;
    *rt_table_perm_nh_slot(rtb, p.type) = nh;
  }
  return 0;
}

int ip_delete_perm(void *, rtentry_t *rt) {
  rts_rt_ifstate_detach(nullptr, rt);
  rt_free(rt);
  return 0;
}

int ip_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **out) {
  *out = nullptr;
  switch (type) {
    case RNH_TABLE: {
      struct rtb *target = rt_table_get(AF_INET_CODE, id);
      if (target == nullptr) return ENOENT;
      if (target->rtb_table_nh != nullptr) {
        *out = target->rtb_table_nh;
        return 0;
      }
      iff_t *iff = local_family(target, nullptr);
      if (iff == nullptr) return ENOENT;
      *out = rnh_table_alloc(target, iff, index, 0);
      if (*out != nullptr) return 0;
      kern_log(LOG_ERR, "%s(): table nexthop <%u> not there for routing instance <%s>\n", "ip_getnh", index,
               target->rtb_name);
      return ENOMEM;
    }
    case RNH_DISCARD:
    case RNH_REJECT:
    case RNH_RECEIVE:
    case RNH_BCAST:
    case RNH_MCAST_LINK:
    case RNH_MDISCARD:
    case RNH_DENY:
      if (rtb == nullptr) return ENOENT;
      return rt_table_getnh(rtb, type, out);
    default: return rtb == nullptr ? ENOENT : EOPNOTSUPP;
  }
}

int in_nhrequest(struct rtb *rtb, iff_t *, int type, uint8_t, uint8_t, const void *, nh_idx_t index, uint32_t id,
                 uint8_t must_be_zero, void *req, const uint8_t *, rnh_t **out) {
  uint8_t lrid = rtb != nullptr ? rtb->rtb_lrid : 0;
  switch (type) {
    case RNH_MULTIRT: return ip_mnhrequest(index, must_be_zero, req, out, lrid);
    case RNH_IFLIST: return iflt_nhrequest(index, must_be_zero, static_cast<struct iflist *>(req), out, lrid);
    default:
      if (must_be_zero != 0) return EINVAL;
      return ip_getnh(rtb, type, index, static_cast<uint16_t>(id), out);
  }
}

void ip_nhfree(rnh_t *nh) {
  switch (nh->rnh_type) {
    case RNH_UNICAST:
    case RNH_RESOLVE: rnh_free(nh); break;
    case RNH_UNILIST: rnhlist_free(nh); break;
    case RNH_INDEXED: rnhidxd_free(nh); break;
    case RNH_INDIRECT: rnhindr_free(nh); break;
    case RNH_MULTIRT: ip_mnhfree(nh); break;
    case RNH_MGROUP: in_mgroup_free(nh); break;
    case RNH_TABLE: rnh_table_free(nh); break;
    case RNH_IFLIST: iflt_nhfree(nh); break;
    case RNH_SAMPLE: rnh_sample_free(nh); break;
    case RNH_SERVICE: rnh_service_free(nh); break;
    default: panic("ip_nhfree: bad next hop type %u", nh->rnh_type);
  }
}

int in_iffchange(iff_t *iff, uint32_t mtu, uint64_t flags, uint32_t word) {
  iff->iff_mtu = mtu;
  iff->iff_flags = flags;
  iff->iff_change_word = word;
  iff_change(iff);
  return 0;
}

int ip_ifmulticast(struct rtb *, iff_t *iff, int op) {
  ifl_t *ifl = iff->iff_ifl;
  if (ifl == nullptr) return EINVAL;
  uint16_t &users = ifl->ifl_mcast_users[0];
  auto mfilter = iff->iff_procs != nullptr ? iff->iff_procs->mfilter : nullptr;
  bool leave = op == IFOP_DELETE;
  if (leave && users == 0) panic("ip_ifmulticast no references");
  if (leave ? users > 1 || mfilter == nullptr : users != 0 || mfilter == nullptr) {
    users = static_cast<uint16_t>(leave ? users - 1 : users + 1);
    return 0;
  }
  const uint8_t all_groups[4] = {224, 0, 0, 0};
  if (int error = mfilter(iff, op, 4, all_groups)) return error;
  users = leave ? 0 : 1;
  igmp_ifchange(iff);
  return 0;
}

const struct iff_procs ipnull_procs = {
    .nhresolve = nullptr,
    .nhrequest = in_nhrequest,
    .rtrequest = nullptr,
    .moutput = nullptr,
    .ifarequest = in_ifalrequest,
    .nhfree = ip_nhfree,
    .getrewrite = nullptr,
    .mfilter = nullptr,
    .ifchange = nullptr,
    .stats = nullptr,
    .spare = nullptr,
    .output = nullptr,
    .arpoutput = nullptr,
    .setrewrite = nullptr,
    .setlocal = nullptr,
    .arpoffset = nullptr,
    .driver_nh = nullptr,
    .getenaddr = nullptr,
    .getl2len = nullptr,
};

const struct route_procs ip_route_procs = {
    .rp_ifmulticast = ip_ifmulticast,
    .rp_mgroup = in_mgroup,
    .rp_getprefix = ip_prefix,
    .rp_getnh = ip_getnh,
    .rp_tlv_info = rtb_tlv_info,
    .rp_rt_request = nullptr,
    .rp_rt_delete = nullptr,
    // The route-table layer's flag word 0x200004: address offset 4 in the
    // socket address, 32 bits of prefix.
    .rp_addr_off = 4,
    .rp_maxplen = 32,
};

// ---- sysctls ----

SYSCTL_NODE(_net, PF_INET, inet, CTLFLAG_RW, nullptr, "Internet Family");
SYSCTL_NODE(_net_inet, 0, ip, CTLFLAG_RW, nullptr, "IP");

SYSCTL_UINT(_net_inet_ip, OID_AUTO, net_Q_maxlen, CTLFLAG_RW, &splnet_Q.ifq_maxlen, 0, "Maximum size of the IP input queue");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, net_Q_drops, CTLFLAG_RD, &splnet_Q.ifq_drops, 0, "Number of packets dropped from the IP input queue");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, net_Q_rate, CTLFLAG_RW, &splnet_Q.ifq_rate, 0, "Packets handled per run of the IP input queue");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, option_Q_maxlen, CTLFLAG_RW, &option_Q.ifq_maxlen, 0, "Maximum size of the IP options queue");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, option_Q_drops, CTLFLAG_RD, &option_Q.ifq_drops, 0, "Number of packets dropped from the IP options queue");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, mismatch_Q_maxlen, CTLFLAG_RW, &mismatch_Q.ifq_maxlen, 0, "Maximum size of the IP mismatch queue");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, mismatch_Q_drops, CTLFLAG_RD, &mismatch_Q.ifq_drops, 0, "Number of packets dropped from the IP mismatch queue");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, splfwd_Q_maxlen, CTLFLAG_RW, &splfwd_Q.ifq_maxlen, 0, "Maximum size of the IP forwarding queue");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, splfwd_Q_drops, CTLFLAG_RD, &splfwd_Q.ifq_drops, 0, "Number of packets dropped from the IP forwarding queue");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, icmp_Q_maxlen, CTLFLAG_RW, &icmp_Q.ifq_maxlen, 0, "Maximum size of the ICMP queue");
SYSCTL_STRUCT(_net_inet_ip, OID_AUTO, stats, CTLFLAG_RD, &ipstat, ipstat, "IP statistics");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, icmp_Q_drops, CTLFLAG_RD, &icmp_Q.ifq_drops, 0, "Number of packets dropped from the ICMP queue");
