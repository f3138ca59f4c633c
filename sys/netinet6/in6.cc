// The IPv6 family's start-up and the furniture of its route tables.
// ip6_init registers the family's table operation, asks for the two tables
// that exist from start-up, fills the protocol index and prepares the input
// queues and their threads; ip6_rttable_op gives every IPv6 table its
// permanent next hops, default route and permanent routes, and checks on
// delete that only those and clones remain. The tables' local families
// answer next-hop requests and releases through ip6null_procs. The output
// routines of the permanent next hops live here as well.

#include "netinet6/ip6_var.h"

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
#include "netinet/in_mcast.h"
#include "netinet/in_rtb.h"
#include "netinet/ip_var.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_mcast.h"
#include "netinet6/ip6_lookup.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Builds IPv6 route tables and carries out what their permanent next hops do with a packet. At
// start-up ip6_init registers ip6_rttable_op before requesting tables 0 and 1, because building a
// table comes back through that operation into table_add. There the local family gets
// ip6null_procs and the table gets ip6_route_procs, through which later next-hop and multicast
// requests return here. Packets reach the output routines through the next hops in kPermNh; those
// routines split on whether the packet was received or sent locally, then pass it to ip6_input, a
// unit's moutput or icmp6_error, or free it.
struct ifqueue ip6intr_Q, ip6_optionsQ, ip6mismatch_Q;
uint8_t ip6_protox[256];
struct itable32 *in6_mtable;
struct ip6stat ip6stat;
void *ip6opt_ih, *ip6mismatch_ih;

namespace {

constexpr int kAf = AF_INET6_CODE;
// The accepted values of rtb_keyoff, read as unsigned bytes; kind_ok does the conversion.
constexpr uint8_t kTableKinds[] = {0, 16, 254};
// Table options outside these two bits are refused, so an option word of 0x4 makes table_add
// return EINVAL.
constexpr uint32_t kTableFlagBits = 0x3;
// The one request flag copied to the default route; table_add masks off the others.
constexpr uint16_t kRtFlagCounters = 0x8;
constexpr uint8_t kRnhfSoftware = 0x01;  // next-hop flag: forward in software
constexpr int kIpprotoRaw = 255;
constexpr int kNetisrFlags = NETISR_MPSAFE | NETISR_SELFDRAIN;
// Set in an output routine's flags when the packet was received, clear when this host sent it. The
// routines below choose between input and output by it.
constexpr int kOutReceived = 0x1;
// Set on received packets by in6_mcast_output before input. in6_reject_output tests it so that a
// multicast packet draws no ICMPv6 error.
constexpr uint32_t kPktMcast = 0x100;
constexpr uint32_t kIflDown = 0x40;
constexpr uint8_t kIfdDown = 0x40;
constexpr int kMcastPullup = 48;
constexpr int kIcmp6Unreach = 1, kIcmp6TimeExceeded = 3;
constexpr int kUnreachProhibited = 1, kUnreachAddr = 3;
// Offset of the hop limit in the fixed IPv6 header, so a packet needs at least 8 bytes before it
// can be read.
constexpr unsigned kHlimOff = 7;

// The permanent next hops by slot: type, output routine, next-hop flags.
struct perm_nh {
  int slot;
  uint8_t type;
  rnh_output_t output;
  uint8_t flags;
};
// A type listed here must also be one that rt_table_perm_nh can look up, since routes and
// ip6_getnh find these next hops by type, while the slot only picks the next-hop index.
const perm_nh kPermNh[] = {
    {0, RNH_MCAST_LINK, in6_mcast_output, 0}, {2, RNH_RECEIVE, in6_recv_output, 0},
    {3, RNH_DISCARD, discard_output, kRnhfSoftware}, {4, RNH_MDISCARD, in6_mdiscard_output, 0},
    {5, RNH_REJECT, in6_reject_output, 0},       {6, RNH_LOCAL, ip6_input, 0},
    {7, RNH_DENY, in6_reject_output, 0},
};

// The permanent routes besides the default: the first always, the others
// with table flag bit 0.
struct perm_route {
  uint16_t plen;
  const struct in6_addr *prefix;
  uint8_t nh_type;
};
// Shares the all-zero address with the default route but has length 128, so it matches only
// packets addressed to :: itself. Everything else that has no better route falls to the default.
const perm_route kPermAlways = {128, &in6addr_any, RNH_DISCARD};
// Adding or removing an entry here changes how many routes an empty table holds, so
// IP6_PERM_ROUTES_MCAST, which table_delete compares against, has to change with it.
const perm_route kPermMcast[] = {
    {128, &in6addr_linklocal_allnodes, RNH_MCAST_LINK},
    {8, &in6addr_multicast_discard, RNH_MDISCARD},
};

struct in6_queue {
  struct ifqueue *q;
  const char *name;
  uint32_t maxpkts, maxlen;
};
const in6_queue kQueues[] = {
    {&ip6intr_Q, "ip6intr_Q", 1000, 1000000},
    {&ip6_optionsQ, "ip6_optionsQ", 200, 200000},
    {&ip6mismatch_Q, "ip6mismatch_Q", 200, 200000},
};

struct in6_swi {
  const char *name;
  void (*handler)(void *);
  int pri;
  struct intr_event **ie;  // the thread of the IPv4 counterpart
  void **ih;
  const char *failure;
};
const in6_swi kThreads[] = {
    {"ip6opt", swi_ip6opt, 3, &opt_intr_event, &ip6opt_ih, "Could not start options handling thread"},
    {"ip6mismatch", swi_ip6mismatch, 4, &mismatch_intr_event, &ip6mismatch_ih,
     "Could not start mismatch handling thread"},
};

const char *const kDefaultTables[] = {"default", "__quorval_private1__"};

// The table's local family: the IPv6 family of its unit on .local.
iff_t *local_family(const struct rtb *rtb, ifl_t **unit) {
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  if (unit != nullptr) *unit = ifl;
  return ifl != nullptr ? in_ifl_family(kAf, ifl->ifl_index) : nullptr;
}

// Works only after ip6_add_all_perm_nh has filled the table's slots, since the next hop is looked
// up by type. False covers both a missing next hop and a failed insert.
bool add_perm_route(struct rtb *rtb, const perm_route &r) {
  rnh_t *nh = rt_table_perm_nh(rtb, r.nh_type);
  return nh != nullptr && rt_add(rtb, r.plen, r.prefix->s6_addr, 0, RTT_PERMANENT, 0, 0, nh, nullptr) != nullptr;
}

// Clears the pointers after freeing, so it may run again on the same table and on one whose
// address was never allocated.
void free_family_area(struct rtb *rtb) {
  if (rtb->rtb_addr != nullptr) free(rtb->rtb_addr, M_RTABLE);
  rtb->rtb_addr = nullptr;
  rtb->rtb_primary_ifa = nullptr;
}

// Everything a failed build made before its tree: the family area and the
// permanent next hops.
int undo_build(struct rtb *rtb, int error) {
  free_family_area(rtb);
  rt_table_delete_all_perm_nh(rtb);
  return error;
}

// rtb_keyoff is a signed byte, so kind 254 is stored as -2. Compared without the cast, -2 would be
// promoted to int and never equal 254.
bool kind_ok(int8_t keyoff) {
  for (uint8_t k : kTableKinds)
    if (static_cast<uint8_t>(keyoff) == k) return true;
  return false;
}

// Multicast, local and table next hops cannot serve as a default. The start-up tables ask for
// RNH_REJECT, which passes.
bool default_nh_type_ok(uint32_t type) {
  return type == RNH_DISCARD || type == RNH_REJECT || type == RNH_RECEIVE || type == RNH_DENY;
}

// Each step relies on the one before: the local family carries the permanent next hops, the
// default route needs one of them, and the tree is started from the default route. Up to rn_init a
// failure needs only undo_build; after it the tree must be released too.
int table_add(struct rtb *rtb, uint32_t rt_flags, uint32_t def_nh_type) {
  if (!kind_ok(rtb->rtb_keyoff) || (rtb->rtb_options & ~kTableFlagBits) != 0) return EINVAL;
  ifl_t *ifl = nullptr;
  iff_t *iff = local_family(rtb, &ifl);
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local ifl \n", "ip6_rttable_op", rtb->rtb_id,
             rtb->rtb_name);
    return EINVAL;
  }
  if (iff == nullptr) {
    kern_log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local family \n", "ip6_rttable_op",
             rtb->rtb_id, rtb->rtb_name);
    return EINVAL;
  }
  // From here on the local family answers next-hop requests through in6_nhrequest and releases
  // through ip6_nhfree.
  iff->iff_procs = &ip6null_procs;
  if (ip6_add_all_perm_nh(rtb, iff) != 0) return undo_build(rtb, ENOMEM);
  rtb->rtb_addr =
      static_cast<struct sockaddr *>(malloc(sizeof(struct sockaddr_in6), M_RTABLE, M_NOWAIT | M_ZERO));
  if (rtb->rtb_addr == nullptr) return undo_build(rtb, ENOMEM);
  rnh_t *defnh = nullptr;
  // The type check comes first because ip6_getnh would also hand out types such as RNH_MCAST_LINK,
  // which must not become a default.
  if (!default_nh_type_ok(def_nh_type) || ip6_getnh(rtb, static_cast<int>(def_nh_type), 0, rtb->rtb_id, &defnh) != 0)
    return undo_build(rtb, EINVAL);
  rtb->rtb_procs = &ip6_route_procs;
  rtentry_t *def = rt_alloc(0, in6addr_any.s6_addr, RTT_PERMANENT, 0, static_cast<uint16_t>(rt_flags & kRtFlagCounters),
                            defnh, nullptr);
  if (def == nullptr) return undo_build(rtb, ENOMEM);
  // Only table 0 is given the cache. When rn_init fails the default route is not in any tree, so
  // it is freed here by hand.
  if (int error = rn_init(rtb, rtb->rtb_id == 0 ? RN_INIT_CACHE : 0, def)) {
    rt_free(def);
    return undo_build(rtb, error);
  }
  rts_rt_ifstate_attach(rtb, def);
  bool ok = add_perm_route(rtb, kPermAlways);
  if (ok && (rtb->rtb_options & IP6_RTB_MCAST_ROUTES))
    for (const perm_route &r : kPermMcast)
      if (!(ok = add_perm_route(rtb, r))) break;
  if (ok) return 0;
  (void)undo_build(rtb, 0);
  // Every route in the tree, the default included, goes through ip6_delete_perm, which detaches
  // its interface state before freeing it.
  rn_free(rtb, ip6_delete_perm, nullptr);
  return ENOMEM;
}

// Returns EBUSY while anything but permanent routes and clones is present, while another removal
// is running, or while references remain. On success it frees only the family area; the table
// itself is left to the caller.
int table_delete(struct rtb *rtb) {
  tcpmss_rtb_aux_delete(rtb);
  // A function rather than a value, because the counters fall while the walk below removes clones
  // and must be read again afterwards.
  auto clones = [rtb] { return rtb->rtb_counters[RTB_CNT_CLONES] + rtb->rtb_counters[RTB_CNT_IFCLONES]; };
  uint32_t perm = (rtb->rtb_options & IP6_RTB_MCAST_ROUTES) ? IP6_PERM_ROUTES_MCAST : IP6_PERM_ROUTES_PLAIN;
  uint32_t c = clones();
  // With 3 clones and one configured route the count is perm + 4 rather than perm + 3, so the
  // delete is refused before any clone is touched.
  if (rtb->rtb_counters[RTB_CNT_ROUTES] != c + perm) return EBUSY;
  if (rtb->rtb_flags & RTBF_DONT_FREE) return EBUSY;
  if (c != 0) {
    // Holds off a second delete arriving while the walk is removing clones: it meets the flag test
    // above and gets EBUSY.
    rtb->rtb_flags |= RTBF_DONT_FREE;
    (void)rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_CLONES, 0, nullptr, in_remove_clone, rtb);
    rtb->rtb_flags &= ~RTBF_DONT_FREE;
    // Once all clones are gone only the permanent routes may remain. Any other count means the
    // counters and the tree disagree, which is not recoverable.
    if (clones() == 0 && rtb->rtb_counters[RTB_CNT_ROUTES] != perm)
      panic("ip6_rttable_op: %d routes left in table %s after clone removal; permanent routes: %d\n",
            rtb->rtb_counters[RTB_CNT_ROUTES], rtb->rtb_name, perm);
  }
  if (rtb->rtb_refcnt != 0) return EBUSY;
  free_family_area(rtb);
  return 0;
}

// Runs after the table operation is registered, and needs units 0 and 1 of ifd_local with their
// IPv6 families already in place, or table_add refuses and the system panics.
void add_default_tables() {
  for (uint16_t id = 0; id < 2; id++) {
    struct rt_table_req req = {};
    req.rtr_id = id;
    req.rtr_af = kAf;
    req.rtr_options = IP6_RTB_MCAST_ROUTES;
    req.rtr_def_nh_type = RNH_REJECT;
    req.rtr_name = kDefaultTables[id];
    // The length counts the terminating NUL, so "default" gives 8, just as "null" gives 5 below.
    req.rtr_namelen = static_cast<uint32_t>(strlen(kDefaultTables[id]) + 1);
    req.rtr_lrname = "null";
    req.rtr_lrnamelen = 5;
    struct rtb *rtb = nullptr;
    if (rt_table_request(1, &req, &rtb, nullptr) != 0) panic("%s - table init failed for rtb %d", "ip6_init", id);
  }
}

// Builds a table from protocol number to row in inet6sw. All 256 entries first point at the raw
// row, so an unclaimed protocol goes to raw sockets; then protocols 1 to 254 get their own row.
// Entries 0 and 255 keep the raw row, and when two rows name one protocol the later one wins.
void fill_protox() {
  struct protosw *raw = pffindproto(kAf, kIpprotoRaw, SOCK_RAW);
  if (raw == nullptr) panic("%s() - could not find rawip6 protocol switch table", "ip6_init");
  auto row = [](const struct protosw *pr) { return static_cast<uint8_t>(pr - inet6sw); };
  for (uint8_t &p : ip6_protox) p = row(raw);
  for (const struct protosw *pr = inet6domain.dom_protosw; pr < inet6domain.dom_protoswNPROTOSW; pr++)
    if (pr->pr_domain->dom_family == kAf && pr->pr_protocol > 0 && pr->pr_protocol < kIpprotoRaw)
      ip6_protox[pr->pr_protocol] = row(pr);
}

// Frees the packet and passes the error through, so an output routine can consume its packet and
// return in one statement.
int drop(struct mbuf *m, int error) {
  m_freem(m);
  return error;
}

// Either flag is enough: a unit counts as down when its device is down, even if its own flag is
// clear.
bool unit_down(const ifl_t *ifl) {
  return (ifl->ifl_status & kIflDown) || (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_status & kIfdDown));
}

// The route of a next hop's prefix that carries the receiving unit, among
// the routes of the same prefix after it; NULL when none does.
rnh_t *receiving_unit_nh(rtentry_t *rt, uint32_t rcvif) {
  for (rtentry_t *r = rt->rt_chain; r != nullptr; r = r->rt_chain) {
    rnh_t *nh = r->rt_nh;
    if (r->rt_ifindex == rcvif && nh != nullptr &&
        (nh->rnh_type == RNH_RECEIVE || nh->rnh_type == RNH_BCAST || nh->rnh_type == RNH_MCAST_LINK))
      return nh;
  }
  return nullptr;
}

// A received packet whose next hop's route names another unit goes by the
// route of the receiving unit; NULL when there is none.
rnh_t *for_receiving_unit(rnh_t *nh, const struct mbuf *m) {
  rtentry_t *rt = nh->rnh_rt;
  uint32_t rcvif = m->m_pkthdr.rcvif;
  // A next hop without a route, or whose route names no unit, is not bound to an interface and is
  // used as it is. With a route on unit 5 and a packet received on unit 7, the chain is searched
  // for a route on 7.
  if (rt == nullptr || rt->rt_ifindex == 0 || rt->rt_ifindex == rcvif) return nh;
  return receiving_unit_nh(rt, rcvif);
}

bool on_real_device(const iff_t *iff) {
  return iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr &&
         iff->iff_ifl->ifl_dev->ifd_index != 0;
}

// The family a locally sent packet of the multicast next hop leaves
// through; NULL with *error set when the packet's unit does not fit.
iff_t *mcast_family(rnh_t *nh, const struct mbuf *m, int *error) {
  uint32_t out = m->m_pkthdr.nh_idx;  // the output unit of a local packet
  *error = 0;
  if (on_real_device(nh->rnh_iff)) {
    if (out != 0 && out != nh->rnh_iff->iff_ifl->ifl_index) *error = EHOSTUNREACH;
    return *error != 0 ? nullptr : nh->rnh_iff;
  }
  rtentry_t *rt = nh->rnh_rt;
  if (rt != nullptr && rt->rt_ifindex != 0) {
    if (out != 0 && out != rt->rt_ifindex) *error = EHOSTUNREACH;
    return *error != 0 ? nullptr : in_ifl_family(kAf, rt->rt_ifindex);
  }
  if (out != 0) return in_ifl_family(kAf, out);
  struct rtb *def = lr_get_default_rtb(0, kAf);
  return def != nullptr ? *rtb_primary_iff(def) : nullptr;
}

}  // namespace

// ---- start-up ----

void ip6_init(void) {
  rt_table_register(kAf, rt_table_alloc, ip6_rttable_op, rts_rtb_ifstate_detach, rts_rtb_af_ifstate_free);
  add_default_tables();
  // Must follow the registration of inet6domain's protocols, since a missing raw IPv6 row panics
  // here.
  fill_protox();
  for (const in6_queue &q : kQueues) {
    q.q->ifq_maxpkts = q.maxpkts;
    q.q->ifq_maxlen = q.maxlen;
  }
  netisr_register(NETISR_IPV6, ip6intr, &ip6intr_Q, kNetisrFlags);
  for (const in6_queue &q : kQueues) mtx_init(&q.q->ifq_mtx, q.name, nullptr, MTX_DEF);
  // Passing the IPv4 thread's event makes swi_add attach the IPv6 handler to it when it already
  // exists, so both families share one thread.
  for (const in6_swi &t : kThreads)
    if (swi_add(t.ie, t.name, t.handler, nullptr, t.pri, 0, t.ih) != 0) panic("%s", t.failure);
  frag6_init();
  in6_mtable = itable32_create(0, 0);
  if (in6_mtable == nullptr) panic("Could not create in6_mtable");
}

// Reports success without making a tree, since table_add builds the IPv6 trees.
int in6_inithead(void **, int) { return 1; }

// ---- route tables ----

int ip6_rttable_op(struct rtb *rtb, int op, uint32_t rt_flags, uint32_t def_nh_type) {
  switch (op) {
    case IP6_RTTABLE_ADD: return table_add(rtb, rt_flags, def_nh_type);
    case IP6_RTTABLE_DELETE: return table_delete(rtb);
    default: return EOPNOTSUPP;
  }
}

// Types that already have a next hop are skipped, so a repeated call fills only the gaps. On
// ENOMEM those already made stay in their slots, and the caller removes them, as table_add does
// through undo_build.
int ip6_add_all_perm_nh(struct rtb *rtb, iff_t *iff) {
  for (const perm_nh &p : kPermNh) {
    if (rt_table_perm_nh(rtb, p.type) != nullptr) continue;
    nh_idx_t index = 0;
    rtb_perm_nh_index_to_use(rtb, p.slot, &index);
    rnh_t *nh = rt_table_rnh_perm_alloc(iff, p.output, p.type, index);
    if (nh == nullptr) return ENOMEM;
    // The allocation takes no flags from the table above, so they are added here; for discard this
    // is the mark to forward in software.
    nh->rnh_flags |= p.flags;
    nh->rnh_rtb_id = rtb->rtb_id;
    *rt_table_perm_nh_slot(rtb, p.type) = nh;
  }
  return 0;
}

// The interface state is detached first because it refers to a route that is gone after rt_free.
// Returning 0 lets the walk go on.
int ip6_delete_perm(void *, rtentry_t *rt) {
  rts_rt_ifstate_detach(nullptr, rt);
  rt_free(rt);
  return 0;
}

// A table next hop is found by the id alone and needs no rtb; the permanent types come from the
// slots of rtb and ignore the index and the id.
int ip6_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t id, rnh_t **out) {
  *out = nullptr;
  switch (type) {
    case RNH_TABLE: {
      struct rtb *target = rt_table_get(kAf, id);
      if (target == nullptr || (target->rtb_flags & RTBF_DELETED)) return ENOENT;
      // A table has one table next hop that later requests share, so the index counts only for the
      // request that creates it.
      if (target->rtb_table_nh != nullptr) {
        *out = target->rtb_table_nh;
        return 0;
      }
      iff_t *iff = local_family(target, nullptr);
      if (iff == nullptr) return ENOENT;
      *out = rnh_table_alloc(target, iff, index, 0);
      if (*out != nullptr) return 0;
      kern_log(LOG_ERR, "%s(): table nexthop <%u> not there for routing instance <%s>\n", "ip6_getnh", index,
               target->rtb_name);
      return ENOMEM;
    }
    case RNH_DISCARD:
    case RNH_REJECT:
    case RNH_RECEIVE:
    case RNH_MCAST_LINK:
    case RNH_MDISCARD:
    case RNH_DENY:
      if (rtb == nullptr) return ENOENT;
      return rt_table_getnh(rtb, type, out);
    default: return rtb == nullptr ? ENOENT : EOPNOTSUPP;
  }
}

// Multicast and interface-list next hops interpret op and req in their own modules. Other types
// are only looked up, so any op but 0 is EINVAL, and the id is cut to the 16 bits of a table id.
int in6_nhrequest(struct rtb *rtb, iff_t *, int type, uint8_t, uint8_t, const void *, nh_idx_t index, uint32_t id,
                  uint8_t op, void *req, const uint8_t *, rnh_t **out) {
  uint8_t lrid = rtb != nullptr ? rtb->rtb_lrid : 0;
  switch (type) {
    case RNH_MULTIRT: return ip6_mnhrequest(index, op, req, out, lrid);
    case RNH_IFLIST: return iflt_nhrequest(index, op, static_cast<struct iflist *>(req), out, lrid);
    default:
      if (op != 0) return EINVAL;
      return ip6_getnh(rtb, type, index, static_cast<uint16_t>(id), out);
  }
}

// Each type goes back to the module that made it. Permanent types such as discard, reject and
// receive have no case, so releasing one through here panics.
void ip6_nhfree(rnh_t *nh) {
  switch (nh->rnh_type) {
    case RNH_UNILIST: rnhlist_free(nh); break;
    case RNH_INDEXED: rnhidxd_free(nh); break;
    case RNH_INDIRECT: rnhindr_free(nh); break;
    case RNH_RESOLVE: rnh_free(nh); break;
    case RNH_MULTIRT: ip6_mnhfree(nh); break;
    case RNH_TABLE: rnh_table_free(nh); break;
    case RNH_IFLIST: iflt_nhfree(nh); break;
    case RNH_SAMPLE: rnh_sample_free(nh); break;
    case RNH_SERVICE: rnh_service_free(nh); break;
    case RNH_MGROUP: in6_mgroup_free(nh); break;
    default: panic("ip6_nhfree: bad next hop type %u", nh->rnh_type);
  }
}

// Counts the users of all-multicast reception on a unit and calls the driver's filter only when
// the first arrives or the last leaves. With two users, a delete just drops the count to 1; the
// next one calls the filter.
int ip6_ifmulticast(struct rtb *, iff_t *iff, int op) {
  ifl_t *ifl = iff->iff_ifl;
  if (ifl == nullptr) return EINVAL;
  uint16_t &users = ifl->ifl_mcast_users[1];
  auto mfilter = iff->iff_procs != nullptr ? iff->iff_procs->mfilter : nullptr;
  bool release = op == IFOP_DELETE;
  if (release && users == 0) panic("ip6_ifmulticast no references");
  // Without a filter there is nothing to program, so only the count moves.
  if (release ? users > 1 || mfilter == nullptr : users != 0 || mfilter == nullptr) {
    users = static_cast<uint16_t>(release ? users - 1 : users + 1);
    return 0;
  }
  // The count changes only after the filter succeeds, so after an error it still matches what the
  // driver was told.
  if (int error = mfilter(iff, op, 8, in6addr_multicast_discard.s6_addr)) return error;
  users = release ? 0 : 1;
  mld6_ifchange(iff);
  return 0;
}

// ---- output routines of the permanent next hops ----

int in6_recv_output(rnh_t *nh, struct mbuf *m, int flags) {
  if (!(flags & kOutReceived)) return drop(m, EADDRNOTAVAIL);
  nh = for_receiving_unit(nh, m);
  if (nh == nullptr) return drop(m, EHOSTUNREACH);
  return ip6_input(nh, m, kOutReceived);
}

// Returns EHOSTUNREACH whether or not an ICMPv6 error is generated. The sender hears of it only
// for received unicast packets; a local sender has the return value.
int in6_reject_output(rnh_t *nh, struct mbuf *m, int flags) {
  if (!(flags & kOutReceived) || (m->m_flags & kPktMcast)) return drop(m, EHOSTUNREACH);
  uint8_t hlim = 0;
  if (m->m_pkthdr.len > static_cast<int>(kHlimOff)) m_copydata(m, kHlimOff, 1, &hlim);
  // An expiring packet is reported as such before the route's refusal is considered: hop limit 1
  // gives time exceeded, while 64 gives unreachable, with code 1 for a deny route and 3 for a
  // reject route.
  if (hlim <= 1)
    icmp6_error(m, kIcmp6TimeExceeded, 0, 0);
  else
    icmp6_error(m, kIcmp6Unreach, nh->rnh_type == RNH_DENY ? kUnreachProhibited : kUnreachAddr, 0);
  return EHOSTUNREACH;
}

// Discards only received packets. A locally sent multicast still goes out if the sender named an
// output unit that is up and can send multicast; without a named unit it is dropped.
int in6_mdiscard_output(rnh_t *nh, struct mbuf *m, int flags) {
  if (flags & kOutReceived) return drop(m, EHOSTUNREACH);
  iff_t *iff = m->m_pkthdr.nh_idx != 0 ? in_ifl_family(kAf, m->m_pkthdr.nh_idx) : nullptr;
  if (iff == nullptr || iff->iff_ifl == nullptr || unit_down(iff->iff_ifl) || iff->iff_procs == nullptr ||
      iff->iff_procs->moutput == nullptr)
    return drop(m, EHOSTUNREACH);
  return iff->iff_procs->moutput(iff, m, nh);
}

int in6_mcast_output(rnh_t *nh, struct mbuf *m, int flags) {
  if (flags & kOutReceived) {
    nh = for_receiving_unit(nh, m);
    if (nh == nullptr) return drop(m, EHOSTUNREACH);
    // Set before input so that later steps, in6_reject_output among them, know the packet came as
    // multicast.
    m->m_flags |= kPktMcast;
    return ip6_input(nh, m, kOutReceived);
  }
  int error;
  iff_t *iff = mcast_family(nh, m, &error);
  // The error is tested before the family because both cases yield NULL: a conflict of units keeps
  // its own code, while finding no unit at all becomes EDESTADDRREQ.
  if (error != 0) return drop(m, error);
  if (iff == nullptr) return drop(m, EDESTADDRREQ);
  if (iff->iff_procs == nullptr || iff->iff_procs->moutput == nullptr) return drop(m, EHOSTUNREACH);
  // Never asks for more than the packet holds, which m_pullup would fail on: a 44-byte packet is
  // pulled up to 44, a 1500-byte one to 48.
  int pull = m->m_pkthdr.len < kMcastPullup ? m->m_pkthdr.len : kMcastPullup;
  // m_pullup frees the chain when it fails, so the packet must not be dropped again here.
  if (m->m_len < pull && (m = m_pullup(m, pull)) == nullptr) return ENOBUFS;
  return iff->iff_procs->moutput(iff, m, nh);
}

// ---- the tables' procedures ----

const struct iff_procs ip6null_procs = {
    .nhresolve = nullptr,
    .nhrequest = in6_nhrequest,
    .rtrequest = nullptr,
    .moutput = nullptr,
    .ifarequest = in6_ifalrequest,
    .nhfree = ip6_nhfree,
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

// Installed by table_add once the default next hop is known, so a table that failed earlier never
// carries it.
const struct route_procs ip6_route_procs = {
    .rp_ifmulticast = ip6_ifmulticast,
    .rp_mgroup = in6_mgroup,
    .rp_getprefix = ip6_prefix,
    .rp_getnh = ip6_getnh,
    .rp_tlv_info = rtb_tlv_info,
    .rp_rt_request = nullptr,
    .rp_rt_delete = nullptr,
    // The route-table layer's flag word 0x800008: address offset 8 in the
    // socket address, 128 bits of prefix.
    .rp_addr_off = 8,
    .rp_maxplen = 128,
};
