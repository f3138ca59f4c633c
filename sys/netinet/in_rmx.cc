// The route cache of connected sockets. A TCP connection (and an IPv6
// connect) caches a host route cloned for its destination in the socket's
// table; the clone's metrics record counts the PCBs that use it, holds the
// path MTU and what TCP learnt of the path, and keeps the clone for a while
// after its last user went so that the next connection to the host starts
// from the learnt values. Three lists age the records: IPv4 records with
// users, IPv6 records with users in order of their last path-MTU change,
// and records without users in order of expiry.

#include "netinet/in_rmx.h"

#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/rt_neighbours.h"
#include "netrtsock/rts_rtlisteners.h"
#include "net/route_table.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

rmx_list rmx_livelist, rmx_v6_livelist, rmx_timolist;
int rmx_expire_time = 120;
int ip6_pmtu_timeout = 10;

namespace {

constexpr int kAfInet6 = 28;
constexpr uint16_t kPlen4 = 32, kPlen6 = 128;
constexpr uint32_t kIn6Mtu = IN6_MIN_MTU;
constexpr int kPmtuTick = 60;  // seconds between IPv6 path-MTU ageing runs
constexpr long kCleanupLogUsecs = 1000;

// The lists start empty; a zeroed tail queue is not yet a valid one.
void lists_init() {
  static bool done;
  if (done) return;
  done = true;
  rmx_livelist.init();
  rmx_v6_livelist.init();
  rmx_timolist.init();
}

uint32_t now() {
  struct timeval tv;
  getmicrouptime(&tv);
  return static_cast<uint32_t>(tv.tv_sec);
}

bool is_v6(const struct rmx *r) { return r->rmx_family == kAfInet6; }
rmx_list &live_list(const struct rmx *r) { return is_v6(r) ? rmx_v6_livelist : rmx_livelist; }

void make_live(struct rmx *r) {
  bool first_v6 = is_v6(r) && rmx_v6_livelist.empty();
  live_list(r).insert_tail(r);
  if (first_v6) in6_age_pmtus(nullptr);
}

void make_idle(struct rmx *r, uint32_t t) {
  r->rmx_expiry = t + static_cast<uint32_t>(rmx_expire_time);
  rmx_timolist.insert_tail(r);
}

bool all_zero(const void *dst, bool v6) {
  const auto *b = static_cast<const uint8_t *>(dst);
  for (int i = 0; i < (v6 ? 16 : 4); i++)
    if (b[i] != 0) return false;
  return true;
}

bool link_local6(const void *dst) {
  const auto *b = static_cast<const uint8_t *>(dst);
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

uint32_t unit_mtu(int af, uint32_t ifl_index) {
  if (iftable[af] == nullptr) return kIn6Mtu;
  const auto *iff = static_cast<const iff_t *>(itable32_lookup(iftable[af], &ifl_index));
  return iff != nullptr ? iff->iff_mtu : kIn6Mtu;
}

// The clone of a record goes: the route leaves its table and the record is
// freed. A table that went already leaves the route to its own fate.
void delete_clone(struct rmx *r) {
  rtentry_t *rt = r->rmx_data.rtd_rt;
  if (rt != nullptr) {
    struct rtb *rtb = rt_table_get(static_cast<int>(r->rmx_family), rt->rt_table_id);
    if (rtb != nullptr) {
      rt_delete(rtb, rt);
    } else {
      rt->rt_data = nullptr;
    }
  }
  free(r, M_METRICS);
}

// Every user gives the route up; each must hold this route.
void drop_users(struct rmx *r, const char *who) {
  rtentry_t *rt = r->rmx_data.rtd_rt;
  while (struct inpcb *inp = r->rmx_users.first()) {
    if (inp->route != rt) panic("%s: route on inpcb is different from that on rmx\n", who);
    r->rmx_users.remove(inp);
    inp->route = nullptr;
  }
}

bool public_clone(const rtentry_t *rt) {
  return rt->rt_table_id != 1 && !rnh_is_private(rt->rt_nh);
}

void sweep(rmx_list &list, const char *name, bool with_users) {
  list.foreach_safe([&](struct rmx *r) {
    rtentry_t *rt = r->rmx_data.rtd_rt;
    if (rt == nullptr) {
      kern_log(LOG_DEBUG, "%s: rmx has no route\n", name);
      return;
    }
    if (!public_clone(rt)) return;
    list.remove(r);
    if (with_users) drop_users(r, name);
    delete_clone(r);
  });
}

// The backup takes no public next hop for a clone: the table's reject next
// hop stands in until this engine becomes master.
int reject_on_backup(struct rtb *rtb, int op, rtentry_t *rt, rnh_t *nh) {
  if (!rt_is_replicated() || rtb->rtb_id == 1 || rnh_is_private(nh)) return 0;
  rnh_t *reject = nullptr;
  if (rt_table_getnh(rtb, RNH_REJECT, &reject) != 0 || reject == nullptr) return 0;
  rnh_t *old = rt->rt_nh;
  rnh_hold(reject);
  rt->rt_nh = reject;
  rnh_unhold(old);
  if (rts_rtclisteners != 0) rts_rtcreport(op, rtb, rt);
  if (op == 2) rts_rt_ifstate_change(rtb, rt, rt);
  return 1;
}

}  // namespace

struct rmx *rt_rmx(const struct rtentry *rt) {
  struct rt_data *rd = rt != nullptr ? rt->rt_data : nullptr;
  return rd != nullptr && rd->rtd_clone_change == proto_clone_change ? reinterpret_cast<struct rmx *>(rd)
                                                                      : nullptr;
}

struct rtentry *in_rtlookup(struct inpcb *inp, const void *dst, struct rtb *rtb, struct iff *fam) {
  lists_init();
  if (inp != nullptr && inp->route != nullptr) return inp->route;
  if (rtb == nullptr) return nullptr;
  bool v6 = rtb->rtb_af == kAfInet6;
  if (all_zero(dst, v6)) return nullptr;
  const struct socket *so = inp != nullptr ? inp->socket : nullptr;
  bool dontroute = so != nullptr && (so->so_options & SO_DONTROUTE);
  uint8_t type = dontroute ? RTT_IFCLONE : RTT_CLONE;
  uint32_t ifindex = 0;
  if (v6 && inp != nullptr) {
    if (dontroute && inp->bound_ifl != 0) {
      ifindex = inp->bound_ifl;
    } else if (link_local6(dst) && tcp_pcb_arrival_ifl(inp) != 0) {
      ifindex = tcp_pcb_arrival_ifl(inp);
      type = RTT_IFCLONE;
    }
  }
  uint16_t plen = v6 ? kPlen6 : kPlen4;
  uint32_t t = now();
  struct rmx *r;
  rtentry_t *rt = rtb->rtb_ops->rn_find(rtb, plen, dst, type, ifindex, RMX_OWNER, 0);
  if (rt != nullptr) {
    r = rt_rmx(rt);
    if (r == nullptr) return nullptr;
    r->rmx_refs++;
    if (r->rmx_expiry != 0) {
      rmx_timolist.remove(r);
      r->rmx_expiry = 0;
      r->rmx_mtu = r->rmx_base_mtu;
      r->rmx_mtu_changed = t;
      make_live(r);
    }
  } else {
    r = static_cast<struct rmx *>(malloc(sizeof *r, M_METRICS, M_NOWAIT | M_ZERO));
    if (r == nullptr) return nullptr;
    r->rmx_data.rtd_kind = RMX_OWNER;
    r->rmx_data.rtd_clone_change = proto_clone_change;
    r->rmx_refs = 1;
    r->rmx_family = rtb->rtb_af;
    r->rmx_mtu_changed = t;
    // Without a family record or an interface an IPv6 path starts at the
    // family's minimum; an IPv4 one starts unknown (0), and TCP takes the
    // MTU of the interface it leaves through, so that path-MTU discovery
    // starts from the link rather than from IPv6's floor.
    uint32_t mtu = fam != nullptr ? fam->iff_mtu
                   : ifindex != 0 ? unit_mtu(rtb->rtb_af, ifindex)
                   : v6           ? kIn6Mtu
                                  : 0;
    r->rmx_mtu = r->rmx_base_mtu = mtu;
    r->rmx_users.init();
    rt = rt_clone_add(rtb, plen, dst, type, ifindex, &r->rmx_data);
    if (rt == nullptr) {
      free(r, M_METRICS);
      return nullptr;
    }
    make_live(r);
  }
  if (inp != nullptr) r->rmx_users.insert_tail(inp);
  return rt;
}

void in_rtfree(struct inpcb *inp, int delete_now) {
  rtentry_t *rt = inp->route;
  if (rt == nullptr) return;
  struct rmx *r = rt_rmx(rt);
  if (r != nullptr && r->rmx_refs > 0) {
    r->rmx_users.remove(inp);
    if (--r->rmx_refs == 0) {
      live_list(r).remove(r);
      uint32_t t = now();
      if (r->rmx_data.rtd_rt != rt) panic("in_rtfree: rmx %p belongs to another route", r);
      if (r->rmx_data.rtd_rt->rt_table_id != rt->rt_table_id) panic("in_rtfree: table ids disagree");
      if (delete_now) {
        delete_clone(r);
      } else {
        make_idle(r, t);
      }
    }
  }
  inp->route = nullptr;
}

void in_rttimo(void *) {
  lists_init();
  uint32_t t = now();
  int next = rmx_expire_time;
  while (struct rmx *r = rmx_timolist.first()) {
    if (t < r->rmx_expiry) {
      next = static_cast<int>(r->rmx_expiry - t);
      break;
    }
    rmx_timolist.remove(r);
    if (rtentry_t *rt = r->rmx_data.rtd_rt) {
      struct rtb *rtb = rt_table_get(static_cast<int>(r->rmx_family), rt->rt_table_id);
      if (rtb != nullptr && rtb->rtb_id != rt->rt_table_id) panic("in_rttimo: table ids disagree");
    }
    delete_clone(r);
  }
  (void)timeout(in_rttimo, nullptr, next * hz);
}

int in6_adjust_mtu(struct rtentry *rt, uint32_t *mtu) {
  struct rmx *r = rt_rmx(rt);
  if (r == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type == RNH_LOCAL || *mtu >= r->rmx_mtu) return 0;
  lists_init();
  r->rmx_mtu_changed = now();
  if (*mtu >= kIn6Mtu) {
    r->rmx_mtu = *mtu;
    r->rmx_mtu_floor &= ~RMX_MTU_FLOOR;
  } else {
    r->rmx_mtu = kIn6Mtu;
    *mtu = kIn6Mtu;
    r->rmx_mtu_floor |= RMX_MTU_FLOOR;
  }
  if (is_v6(r) && r->rmx_expiry == 0 && r->rmx_refs > 0) {
    rmx_v6_livelist.remove(r);
    rmx_v6_livelist.insert_tail(r);
  }
  return 1;
}

void in6_age_pmtus(void *) {
  lists_init();
  uint32_t t = now();
  uint32_t timeout_secs = static_cast<uint32_t>(ip6_pmtu_timeout) * 60;
  // Records moved to the tail are not met again in this run.
  struct rmx *stop = nullptr;
  while (struct rmx *r = rmx_v6_livelist.first()) {
    if (r == stop || t < r->rmx_mtu_changed + timeout_secs) break;
    r->rmx_mtu = r->rmx_base_mtu;
    r->rmx_mtu_changed = t;
    r->rmx_mtu_floor &= ~RMX_MTU_FLOOR;
    rmx_v6_livelist.remove(r);
    if (r->rmx_refs > 0) {
      rmx_v6_livelist.insert_tail(r);
      if (stop == nullptr) stop = r;
    } else {
      r->rmx_refs = 0;
      make_idle(r, t);
    }
  }
  if (!rmx_v6_livelist.empty()) (void)timeout(in6_age_pmtus, nullptr, kPmtuTick * hz);
}

int proto_clone_change(struct rtb *rtb, int op, struct rtentry *rt, rnh_t *nh) {
  if (op == 1 || op == 2) return reject_on_backup(rtb, op, rt, nh);
  if (op != 3) return 0;
  struct rmx *r = rt_rmx(rt);
  if (r == nullptr) return 0;
  if (r->rmx_refs == 0 && !r->rmx_users.empty())
    panic("%s(): Got an inp %p when on rmx with zero refcnt\n", "proto_clone_change",
          static_cast<void *>(r->rmx_users.first()));
  if (r->rmx_refs == 0) return 0;
  drop_users(r, "proto_clone_change");
  (r->rmx_expiry != 0 ? rmx_timolist : live_list(r)).remove(r);
  r->rmx_data.rtd_rt = nullptr;
  r->rmx_refs = 0;
  rt->rt_data = nullptr;
  free(r, M_METRICS);
  return 0;
}

void in_cleanup_rttimo_list(void) {
  lists_init();
  sweep(rmx_timolist, "in_cleanup_rttimo_list", false);
}

void in_cleanup_v6_livelist(void) {
  lists_init();
  sweep(rmx_v6_livelist, "in_cleanup_v6_livelist", true);
}

void rt_cleanup_public_clones(void) {
  struct timeval start, end;
  microuptime(&start);
  int count = 0;
  if (tcbinfo.list_head != nullptr) {
    mtx_guard g(&tcbinfo.mtx);
    inpcb_list::of(*tcbinfo.list_head).foreach_safe([&](struct inpcb *inp) {
      if (inp->route != nullptr && public_clone(inp->route)) {
        in_rtfree(inp, 1);
        count++;
      }
    });
  }
  in_cleanup_v6_livelist();
  in_cleanup_rttimo_list();
  microuptime(&end);
  long secs = static_cast<long>(end.tv_sec - start.tv_sec);
  long usecs = static_cast<long>(end.tv_usec - start.tv_usec);
  if (usecs < 0) {
    secs--;
    usecs += 1000000;
  }
  if (secs >= 1 || usecs > kCleanupLogUsecs)
    kern_log(LOG_DEBUG, "%s: cnt %d, Total time %ld secs, %ld usecs\n", "rt_cleanup_public_clones", count, secs,
             usecs);
}

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, ip6_pmtu_timeout, CTLFLAG_RW, &ip6_pmtu_timeout, 0, "Default Path MTU Timeout");
