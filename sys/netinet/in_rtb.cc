// Which route table a socket or packet uses. Every logical router owns one
// table per family and each family of a logical unit is bound to one of
// them; sockets, output and ICMP pick the table from what they have at
// hand, in a fixed order. A table next hop sends a prefix on to another
// table; in_src_rtlookup follows such chains to a route that leaves.

#include "netinet/in_rtb.h"

#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_lookup.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kMaxTableId = 0xffff;

struct rtb *table_by_id(int af, int id) {
  return id >= 0 && id <= kMaxTableId ? rt_table_get(af, static_cast<uint16_t>(id)) : nullptr;
}

// The table of the socket's logical router, when the socket names one
// that exists.
struct rtb *socket_lr_table(int af, const struct inpcb *inp) {
  const struct socket *so = inp != nullptr ? inp->socket : nullptr;
  if (so == nullptr || so->so_lrid == SO_LRID_NONE || so->so_lrid < 0) return nullptr;
  uint8_t lrid = static_cast<uint8_t>(so->so_lrid);
  return lr_get(lrid) != nullptr ? lr_get_default_rtb(lrid, af) : nullptr;
}

}  // namespace

struct iff *in_ifl_family(int af, uint32_t ifl_index) {
  if (af < 1 || af > RT_MAXAF || iftable[af] == nullptr) return nullptr;
  return static_cast<iff_t *>(itable32_lookup(iftable[af], &ifl_index));
}

struct rtb *in_ifl_rtb(int af, uint32_t ifl_index) {
  iff_t *iff = in_ifl_family(af, ifl_index);
  return iff != nullptr ? rt_table_get(af, iff->iff_rtb_id) : nullptr;
}

struct rtb *in_rtb_lookup(int af, const struct inpcb *inp, uint32_t out_ifl, int rtb_id,
                          uint32_t rcv_ifl) {
  // A unit that is named decides, even when it has no table.
  if (out_ifl != 0) return in_ifl_rtb(af, out_ifl);
  if (inp != nullptr && inp->bound_ifl != 0) return in_ifl_rtb(af, inp->bound_ifl);
  if (rtb_id != IN_RTB_NO_ID) return table_by_id(af, rtb_id);
  if (inp != nullptr && inp->table_index != 0) return table_by_id(af, inp->table_index);
  if (rcv_ifl != 0) return in_ifl_rtb(af, rcv_ifl);
  if (struct rtb *rtb = socket_lr_table(af, inp)) return rtb;
  return lr_get_default_rtb(0, af);
}

struct rtentry *in_src_rtlookup(int type, struct in_addr dst, uint32_t arg, struct rtb *rtb,
                                int flag) {
  rtentry_t *first = ip_rtmatch(type, dst, arg, rtb);
  rtentry_t *rt = first;
  struct rtb *cur = rtb;
  int hops = 0;
  while (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_TABLE) {
    struct rtb *next = reinterpret_cast<struct rnh_table *>(rt->rt_nh)->rnht_rtb;
    if (next == cur) {
      const uint8_t *a = reinterpret_cast<const uint8_t *>(&dst.s_addr);
      char dotted[16];
      snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
      kern_log(LOG_ERR, "%s(): table nexthop for %s pointing to same table (id %u)\n",
               "in_src_rtlookup", dotted, unsigned{rtb->rtb_id});
      return nullptr;
    }
    if (++hops > IN_RTB_MAX_HOPS) return nullptr;
    cur = next;
    rt = ip_rtmatch(type, dst, arg, cur);
  }
  if (flag && rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_iff != nullptr) {
    const iff_t *iff = rt->rt_nh->rnh_iff;
    struct rtb *home = rt_table_get(iff->iff_af, iff->iff_rtb_id);
    if (home != nullptr && home != rtb) return first;
  }
  return rt;
}
