// IGMP as a host. Each unit with memberships has a record (the group
// layer's) holding its memberships in two lists: pending, ordered by the
// time their report is due, and idle. Records with pending reports sit on
// in_ifmulti_active, ordered by their earliest report; one legacy timeout
// serves them all. Times are deciseconds of uptime, the clock ARP uses.
// Units where a user receives all multicast (a multicast routing daemon)
// send nothing for their groups.

#include "netinet/igmp.h"

#include "libkern/itable.h"
#include "machine/in_cksum.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/if_arp.h"
#include "netinet/in_mcast.h"
#include "netinet/in_mcast_sched.h"
#include "netinet/in_proto.h"
#include "netinet/in_rtb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
struct igmpstat igmpstat;
uint32_t igmp_next_time;
struct callout_handle igmp_timeout_thandle;
int igmp_timer_fudge;
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 2, igmp, CTLFLAG_RW, nullptr, "IGMP");
SYSCTL_STRUCT(_net_inet_igmp, OID_AUTO, stats, CTLFLAG_RW, &igmpstat, igmpstat, "");

namespace {

constexpr uint32_t kJoinSpread = 100;     // a join's second report within 10 s
constexpr uint32_t kV1ResponseTime = 100;
constexpr uint32_t kV1RouterHold = 5400;  // 9 minutes
constexpr int kMessageLen = 32;
constexpr int kHeaderLen = 24;
constexpr uint8_t kRouterAlert[4] = {IPOPT_RA, 4, 0, 0};
constexpr uint8_t kPimV1Register[2] = {0x14, 0x01};
constexpr uint8_t kProtoIgmp = 2;

constexpr uint32_t kAllSystems = 0xe0000001, kAllRouters = 0xe0000002;  // host order

struct igmp_records {
  using rec = in_ifmulti;
  using ring = in_ifmulti_ring;
  static constexpr auto pending = &in_ifmulti::inm_pending;
  static constexpr auto idle = &in_ifmulti::inm_idle;
  static constexpr auto idle_count = &in_ifmulti::inm_idle_count;
  static constexpr auto next = &in_ifmulti::inm_next;
  static constexpr auto active = &in_ifmulti::inm_active;
  static ring &active_ring() { return in_ifmulti_active; }
  static ring &inactive_ring() { return in_ifmulti_inactive; }
  static uint32_t &next_time() { return igmp_next_time; }
  static struct callout_handle &handle() { return igmp_timeout_thandle; }
  static int fudge() { return igmp_timer_fudge; }
  static constexpr timeout_t *expire = igmp_timeout;
};
using sched = in_mcast_sched<igmp_records>;

uint32_t now() { return sched::now(); }
uint32_t random_below(uint32_t n) { return sched::random_below(n); }

bool class_d(struct in_addr a) { return (reinterpret_cast<const uint8_t *>(&a.s_addr)[0] & 0xf0) == 0xe0; }

iff_t *unit_family(uint32_t ifl_index) { return in_ifl_family(AF_INET_CODE, ifl_index); }

bool all_multicast(const iff_t *iff) {
  return iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_mcast_users[0] != 0;
}
bool all_multicast(const in_ifmulti *inm) { return all_multicast(unit_family(inm->inm_ifl_index)); }

// A version 1 router's time that has passed is forgotten.
void expire_v1(in_ifmulti *inm) {
  if (inm->inm_v1_until != 0 && now() >= inm->inm_v1_until) inm->inm_v1_until = 0;
}
bool v1_router(const in_ifmulti *inm) { return inm->inm_v1_until != 0 && now() < inm->inm_v1_until; }

int report_type(const in_ifmulti *inm) {
  return v1_router(inm) ? IGMP_V1_MEMBERSHIP_REPORT : IGMP_V2_MEMBERSHIP_REPORT;
}

struct in_addr group_of(const in_grentry *ge) { return in_mgroup_addr(ge->ge_nh); }

void send_report(const in_ifmulti *inm, const in_grentry *ge, int type) {
  igmp_sendmsg(inm->inm_ifl_index, group_of(ge), type, group_of(ge));
}

void make_idle(in_ifmulti *inm, in_grentry *ge) { sched::make_idle(inm, ge); }
void unlist(in_ifmulti *inm, in_grentry *ge) { sched::unlist(inm, ge); }
void schedule(in_ifmulti *inm, in_grentry *ge, uint32_t t) { sched::schedule(inm, ge, t); }

// ---- input ----

// This router's address on a unit: the family's primary address, else
// the table's default local address.
struct in_addr own_address(iff_t *iff, struct rtb *rtb) {
  struct in_addr a = {INADDR_ANY};
  if (iff->iff_primary != nullptr && in_ifa_local(iff->iff_primary, &a)) return a;
  if (rtb != nullptr && rtb->rtb_addr != nullptr)
    a = reinterpret_cast<const struct sockaddr_in *>(rtb->rtb_addr)->sin_addr;
  return a;
}

bool checksum_good(struct mbuf *m, int hlen, int igmplen) {
  if (in_checksum(m, igmplen, hlen, 0) == 0) return true;
  if (igmplen <= IGMP_MINLEN) return false;
  const uint8_t *p = mtod(m, const uint8_t *) + hlen;
  return p[0] == kPimV1Register[0] && p[1] == kPimV1Register[1] && in_checksum(m, IGMP_MINLEN, hlen, 0) == 0;
}

void general_query(in_ifmulti *inm, uint32_t response) {
  uint32_t n = now();
  in_grlist due;
  due.init();
  inm->inm_pending.foreach_safe([&](in_grentry *ge) {
    if (ge->ge_time <= n + response) return;
    unlist(inm, ge);
    due.insert_tail(ge);
  });
  inm->inm_idle.foreach_safe([&](in_grentry *ge) {
    unlist(inm, ge);
    due.insert_tail(ge);
  });
  inm->inm_idle_count = 0;
  due.foreach_safe([&](in_grentry *ge) {
    due.remove(ge);
    ge->ge_link.tqe_prev = nullptr;
    ge->ge_reported = 0;
    schedule(inm, ge, n + response - random_below(response));
  });
}

void group_query(in_ifmulti *inm, in_grentry *ge, uint32_t response) {
  uint32_t n = now();
  if (ge->ge_time != 0 && ge->ge_time <= n + response) return;
  ge->ge_reported = 0;
  schedule(inm, ge, n + 1 + random_below(response));
}

// A query; false when it is invalid.
bool query(const struct ip *ip, const struct igmp *igmp, in_ifmulti *inm, in_grentry *ge) {
  igmpstat.igmps_queries++;
  uint32_t response = igmp->igmp_code;
  if (response == 0) {
    if (ip->ip_dst.s_addr != htonl(kAllSystems) || igmp->igmp_group.s_addr != INADDR_ANY) return false;
    response = kV1ResponseTime;
    inm->inm_v1_until = now() + kV1RouterHold;
  } else if (igmp->igmp_group.s_addr != INADDR_ANY && !class_d(igmp->igmp_group)) {
    return false;
  }
  // A unit in all-multicast mode answers no query: its memberships stay
  // idle until the mode ends.
  if (all_multicast(inm)) return true;
  if (igmp->igmp_group.s_addr == INADDR_ANY)
    general_query(inm, response);
  else if (ge != nullptr)
    group_query(inm, ge, response);
  return true;
}

void report(const struct ip *ip, const struct igmp *igmp, iff_t *iff, struct rtb *rtb, in_ifmulti *inm,
            in_grentry *ge) {
  igmpstat.igmps_reports++;
  if (ge == nullptr) {
    if (!class_d(igmp->igmp_group)) igmpstat.igmps_bad_reports++;
    return;
  }
  if (ip->ip_src.s_addr == own_address(iff, rtb).s_addr) return;
  igmpstat.igmps_group_reports++;
  ge->ge_reported = 1;
  if (ge->ge_time != 0) make_idle(inm, ge);
}

}  // namespace

extern "C" {

void igmp_init(void) {
  igmp_next_time = 0;
  igmp_timer_fudge = hz / 10;
}

void igmp_timer_set(uint32_t t) { sched::timer_set(t); }

void igmp_timeout(void *) {
  sched::expire_due(expire_v1,
                    [](in_ifmulti *inm, in_grentry *ge) { send_report(inm, ge, report_type(inm)); });
}

void igmp_joingroup(struct in_ifmulti *inm, struct in_grentry *ge) {
  if (all_multicast(inm)) {
    make_idle(inm, ge);
    return;
  }
  expire_v1(inm);
  schedule(inm, ge, now() + random_below(kJoinSpread));
  send_report(inm, ge, report_type(inm));
}

void igmp_leavegroup(struct in_ifmulti *inm, struct in_grentry *ge) {
  iff_t *iff = unit_family(inm->inm_ifl_index);
  if (iff != nullptr && !all_multicast(iff) && !ge->ge_reported && !v1_router(inm))
    igmp_sendmsg(inm->inm_ifl_index, {htonl(kAllRouters)}, IGMP_V2_LEAVE_GROUP, group_of(ge));
  unlist(inm, ge);
}

void igmp_ifchange(iff_t *iff) {
  if (iff == nullptr || iff->iff_ifl == nullptr) return;
  in_ifmulti *inm = in_ifmulti_lookup(iff->iff_ifl->ifl_index);
  if (inm == nullptr) return;
  if (all_multicast(iff)) {
    inm->inm_v1_until = 0;
    inm->inm_pending.foreach_safe([&](in_grentry *ge) {
      ge->ge_reported = 0;
      make_idle(inm, ge);
    });
    return;
  }
  uint32_t n = now();
  inm->inm_idle.foreach_safe([&](in_grentry *ge) {
    schedule(inm, ge, n + random_below(kJoinSpread));
    send_report(inm, ge, IGMP_V2_MEMBERSHIP_REPORT);
  });
}

void igmp_sendmsg(uint32_t ifl_index, struct in_addr dst, int type, struct in_addr group) {
  iff_t *iff = unit_family(ifl_index);
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->moutput == nullptr) return;
  struct rtb *rtb = rt_table_get(AF_INET_CODE, iff->iff_rtb_id);
  rnh_t *nh = rtb != nullptr ? rt_table_perm_nh(rtb, RNH_MCAST_LINK) : nullptr;
  if (nh == nullptr) return;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_HEADER);
  if (m == nullptr) return;
  m->m_data = m->m_pktdat + MHDRLEN - kMessageLen;
  m->m_len = m->m_pkthdr.len = kMessageLen;
  m->m_pkthdr.rcvif = null_ifl_idx;
  m->m_pkthdr.nh_idx = ifl_index;

  auto *ip = mtod(m, struct ip *);
  ip->ip_vhl = (IPVERSION << 4) | (kHeaderLen / 4);
  ip->ip_tos = 0;
  ip->ip_len = htons(kMessageLen);
  ip->ip_id = htons(ip_id);
  ip_id++;
  ip->ip_off = 0;
  ip->ip_ttl = 1;
  ip->ip_p = kProtoIgmp;
  ip->ip_sum = 0;
  ip->ip_src = own_address(iff, rtb);
  ip->ip_dst = dst;
  __builtin_memcpy(mtod(m, uint8_t *) + IP_HDR_MIN, kRouterAlert, sizeof kRouterAlert);
  auto *igmp = reinterpret_cast<struct igmp *>(mtod(m, uint8_t *) + kHeaderLen);
  igmp->igmp_type = static_cast<uint8_t>(type);
  igmp->igmp_code = 0;
  igmp->igmp_cksum = 0;
  igmp->igmp_group = group;
  igmp->igmp_cksum = in_checksum(m, IGMP_MINLEN, kHeaderLen, 0);
  set_local_traffic_ip4_dscp_bits(m, ip);
  ip->ip_sum = in_checksum(m, kHeaderLen, 0, 0);
  igmpstat.igmps_reports_sent++;
  (void)iff->iff_procs->moutput(iff, m, nh);
}

void igmp_input(struct mbuf *m, int hlen) {
  igmpstat.igmps_received++;
  int total = ntohs(mtod(m, const struct ip *)->ip_len);
  if (total < hlen + IGMP_MINLEN || m->m_pkthdr.len < total) {
    igmpstat.igmps_too_short++;
    m_freem(m);
    return;
  }
  if (m->m_len < hlen + IGMP_MINLEN && (m = m_pullup(m, hlen + IGMP_MINLEN)) == nullptr) {
    igmpstat.igmps_too_short++;
    return;
  }
  if (!checksum_good(m, hlen, total - hlen)) {
    igmpstat.igmps_bad_checksum++;
    m_freem(m);
    return;
  }
  const auto *ip = mtod(m, const struct ip *);
  const auto *igmp = reinterpret_cast<const struct igmp *>(mtod(m, const uint8_t *) + hlen);
  int type = igmp->igmp_type;
  bool handled =
      type == IGMP_MEMBERSHIP_QUERY || type == IGMP_V1_MEMBERSHIP_REPORT || type == IGMP_V2_MEMBERSHIP_REPORT;
  in_ifmulti *inm = handled ? in_ifmulti_lookup(m->m_pkthdr.rcvif) : nullptr;
  iff_t *iff = inm != nullptr ? unit_family(m->m_pkthdr.rcvif) : nullptr;
  if (iff != nullptr) {
    struct rtb *rtb = rt_table_get(AF_INET_CODE, iff->iff_rtb_id);
    in_grentry *ge = nullptr;
    if (igmp->igmp_group.s_addr != INADDR_ANY && rtb != nullptr)
      if (rtentry_t *rt = in_mgroup_find(rtb, reinterpret_cast<const uint8_t *>(&igmp->igmp_group.s_addr)))
        ge = in_mgroup_lookup(rt->rt_nh, m->m_pkthdr.rcvif);
    if (type == IGMP_MEMBERSHIP_QUERY) {
      if (!query(ip, igmp, inm, ge)) igmpstat.igmps_bad_queries++;
    } else {
      report(ip, igmp, iff, rtb, inm, ge);
    }
  }
  rip_input(m, hlen);
}

}  // extern "C"
