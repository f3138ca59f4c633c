// MLD as a listener. Each unit with memberships has a record (the group
// layer's) holding its memberships in two lists: pending, ordered by the
// time their report is due, and idle. Records with pending reports sit on
// in6_ifmulti_active, ordered by their earliest report; one legacy timeout
// serves them all. Times are tenths of a second of uptime. Units where a
// user receives all multicast send neither reports nor Done messages.

#include "netinet6/mld6.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_mcast.h"
#include "netinet/in_mcast_sched.h"
#include "netinet/in_rtb.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_mcast.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
uint32_t mld6_next_time;
struct callout_handle mld6_timeout_thandle;
int mld6_timer_fudge;
uint8_t hbh6[MLD_HBH_LEN];
const struct in6_addr mld6_all_routers_linklocal = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
}

namespace {

constexpr int kAf = AF_INET6_CODE;
constexpr uint32_t kJoinSpread = 100;  // a join's second report within 10 s
constexpr uint64_t kFamilyLoopback = 0x08;
constexpr int kReportV2 = 143, kReportOther = 206;
constexpr int kOffPlen = 4, kOffSrc = 8, kOffDst = 24;
constexpr int kMldDelay = 4, kMldGroup = 8;  // offsets in the message

iff_t *unit_family(uint32_t ifl_index) { return in_ifl_family(kAf, ifl_index); }

// Binds the generic scheduler in_mcast_sched to the MLD records. The pointers to members tell the
// template which lists, counter and due time of in6_ifmulti to work on, and the static functions
// hand it the shared rings, the armed time and the callout handle. The rest of the code goes
// through the sched alias, so list membership and due times are changed together.
struct mld_records {
  using rec = in6_ifmulti;
  using ring = in6_ifmulti_ring;
  static constexpr auto pending = &in6_ifmulti::in6m_pending;
  static constexpr auto idle = &in6_ifmulti::in6m_idle;
  static constexpr auto idle_count = &in6_ifmulti::in6m_idle_count;
  static constexpr auto next = &in6_ifmulti::in6m_timer;
  static constexpr auto active = &in6_ifmulti::in6m_active;
  static ring &active_ring() { return in6_ifmulti_active; }
  static ring &inactive_ring() { return in6_ifmulti_inactive; }
  static uint32_t &next_time() { return mld6_next_time; }
  static struct callout_handle &handle() { return mld6_timeout_thandle; }
  static int fudge() { return mld6_timer_fudge; }
  static constexpr timeout_t *expire = mld6_timeout;
};
using sched = in_mcast_sched<mld_records>;

uint32_t now() { return sched::now(); }
uint32_t random_below(uint32_t n) { return sched::random_below(n); }

// The second user count of the logical unit decides. A missing family or unit counts as not
// receiving all multicast, so callers that go on to use the family still need their own null test.
bool all_multicast(const iff_t *iff) {
  return iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_mcast_users[1] != 0;
}
bool all_multicast(const in6_ifmulti *rec) { return all_multicast(unit_family(rec->in6m_ifl_index)); }

const uint8_t *group_of(const in_grentry *ge) {
  return reinterpret_cast<const in6_mgroup_nh *>(ge->ge_nh)->mg_sin6.sin6_addr.s6_addr;
}

void send_report(const in6_ifmulti *rec, const in_grentry *ge) {
  mld6_sendpkt(rec->in6m_ifl_index, group_of(ge), MLD_LISTENER_REPORT, group_of(ge));
}

// ---- input ----

// This router's address on a unit: the family's first address, else the
// table's local address; NULL when there is neither.
const uint8_t *own_address(iff_t *iff, struct rtb *rtb) {
  if (iff->iff_addrs != nullptr)
    if (const uint8_t *a = in6_ifa_local(iff->iff_addrs)) return a;
  if (rtb != nullptr && rtb->rtb_addr != nullptr && rtb->rtb_addr->sa_family == kAf)
    return reinterpret_cast<const struct sockaddr_in6 *>(rtb->rtb_addr)->sin6_addr.s6_addr;
  return nullptr;
}

// A query's delay in tenths of a second, from its milliseconds.
uint32_t delay_tenths(uint16_t ms) {
  // Whole tenths only: 10000 ms gives 100 and 1999 ms gives 19. A nonzero delay under 100 ms is
  // raised to 1, because 0 has its own meaning in general_query() and group_query(), where it
  // turns the random spread off.
  uint32_t t = ms / 100u;
  return ms != 0 && t == 0 ? 1 : t;
}

void general_query(in6_ifmulti *rec, uint32_t delay) {
  uint32_t n = now();
  // The draw is taken back from the latest permitted moment. With n = 5000, a delay of 100 and a
  // draw of 30, the report falls due at 5070. A delay of 0 makes it due at once.
  auto due_time = [&] { return delay != 0 ? n + delay - random_below(delay) : n; };
  rec->in6m_pending.foreach_safe([&](in_grentry *ge) {
    // A pending report may only move earlier. With n = 5000 and a delay of 100, one due at 5040
    // stays as it is, while one due at 5300 gets a new time inside the query's window.
    if (ge->ge_time > n + delay) sched::place(rec, ge, due_time());
  });
  rec->in6m_idle.foreach_safe([&](in_grentry *ge) {
    sched::unlist(rec, ge);
    sched::place(rec, ge, due_time());
  });
  rec->in6m_idle_count = 0;
}

void group_query(in6_ifmulti *rec, in_grentry *ge, uint32_t delay) {
  uint32_t n = now();
  // A nonzero ge_time means a report is already pending. If it comes due before the query's window
  // closes, it answers the query as it stands, and neither its time nor ge_reported is touched.
  if (ge->ge_time != 0 && ge->ge_time < n + delay) return;
  ge->ge_reported = 0;
  sched::place(rec, ge, delay != 0 ? n + 1 + random_below(delay) : n + 1);
}

// Sorts queries by their group field: the unspecified address asks about all memberships of the
// unit, a multicast address about one, and anything else is ignored. A query for a group without a
// membership here (ge is NULL) schedules nothing.
void query(iff_t *iff, const uint8_t *mld, in6_ifmulti *rec, in_grentry *ge) {
  const uint8_t *group = mld + kMldGroup;
  if (iff->iff_flags & kFamilyLoopback) return;
  bool general = in6_is_unspecified(group);
  if (!general && !in6_is_multicast(group)) return;
  uint32_t delay = delay_tenths(static_cast<uint16_t>(mld[kMldDelay] << 8 | mld[kMldDelay + 1]));
  if (general)
    general_query(rec, delay);
  else if (ge != nullptr)
    group_query(rec, ge, delay);
  // Placing memberships can change the record's earliest due time, and the active ring is ordered
  // by that time, so the record is sorted again once the lists have settled.
  sched::resort(rec);
}

void report(const uint8_t *ip6, const uint8_t *mld, iff_t *iff, struct rtb *rtb, in6_ifmulti *rec, in_grentry *ge,
            uint32_t rcvif) {
  if (!in6_is_multicast(mld + kMldGroup) || ge == nullptr || rcvif == 0) return;
  const uint8_t *own = own_address(iff, rtb);
  // A report whose source equals own_address() is not taken as another listener's. Otherwise it
  // would set ge_reported and cancel a report still pending here.
  if (own != nullptr && memcmp(own, ip6 + kOffSrc, 16) == 0) return;
  // Another listener has answered for the group. The mark makes mld6_stop_listening() leave
  // without a Done message, and a report still pending is withdrawn by moving the membership to
  // the idle list.
  ge->ge_reported = 1;
  if (ge->ge_time != 0) sched::make_idle(rec, ge);
}

}  // namespace

extern "C" {

// Must run before the first mld6_sendpkt(), which copies hbh6 into each message; until then the
// buffer holds only zeroes. The fudge is a tenth of a second in clock ticks, the unit in which due
// times are kept.
void mld6_init(void) {
  static const uint8_t kHbh[MLD_HBH_LEN] = {58, 0, 1, 0, 5, 2, 0, 0};
  memcpy(hbh6, kHbh, sizeof hbh6);
  mld6_next_time = 0;
  mld6_timer_fudge = hz / 10;
}

void mld6_timer_set(uint32_t t) { sched::timer_set(t); }

void mld6_timeout(void *) {
  sched::expire_due([](in6_ifmulti *) {}, [](in6_ifmulti *rec, in_grentry *ge) { send_report(rec, ge); });
}

// Reports a new membership twice: once right away, and once more from the timer after a random
// delay of up to kJoinSpread, in case the first is lost. On a unit that receives all multicast the
// membership is only filed as idle, with no report.
void mld6_start_listening(struct in6_ifmulti *rec, struct in_grentry *ge) {
  if (all_multicast(rec)) {
    sched::make_idle(rec, ge);
    return;
  }
  sched::schedule(rec, ge, now() + random_below(kJoinSpread));
  send_report(rec, ge);
}

// Done goes to the all-routers address and only when this listener was the last known to report
// the group (ge_reported is clear). The membership is unlisted whether or not a message went out,
// since its list links must not outlive it.
void mld6_stop_listening(struct in6_ifmulti *rec, struct in_grentry *ge) {
  iff_t *iff = unit_family(rec->in6m_ifl_index);
  if (iff != nullptr && !all_multicast(iff) && !ge->ge_reported)
    mld6_sendpkt(rec->in6m_ifl_index, mld6_all_routers_linklocal.s6_addr, MLD_LISTENER_DONE, group_of(ge));
  sched::unlist(rec, ge);
}

void mld6_ifchange(iff_t *iff) {
  if (iff == nullptr || iff->iff_ifl == nullptr) return;
  in6_ifmulti *rec = in6_ifmulti_lookup(iff->iff_ifl->ifl_index);
  if (rec == nullptr) return;
  // Run when the unit's all-multicast state may have changed. If it is on, pending reports are
  // withdrawn and ge_reported is cleared. If it is off, the idle memberships are announced again
  // as a join would be, while those already pending keep their times.
  if (all_multicast(iff)) {
    rec->in6m_pending.foreach_safe([&](in_grentry *ge) {
      ge->ge_reported = 0;
      sched::make_idle(rec, ge);
    });
    return;
  }
  uint32_t n = now();
  rec->in6m_idle.foreach_safe([&](in_grentry *ge) {
    sched::place(rec, ge, n + random_below(kJoinSpread));
    send_report(rec, ge);
  });
  sched::resort(rec);
}

// Builds and sends one message in a single mbuf. It gives up silently when the family has no
// multicast output, its table has no multicast link next hop, there is no link-local source
// address, or no mbuf can be had; callers get no result.
void mld6_sendpkt(uint32_t ifl_index, const uint8_t *dst, int type, const uint8_t *group) {
  iff_t *iff = unit_family(ifl_index);
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->moutput == nullptr) return;
  struct rtb *rtb = rt_table_get(kAf, iff->iff_rtb_id);
  rnh_t *nh = rtb != nullptr ? rt_table_perm_nh(rtb, RNH_MCAST_LINK) : nullptr;
  if (nh == nullptr) return;
  const uint8_t *src = in6_get_linklocal(iff);
  if (src == nullptr) return;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_HEADER);
  if (m == nullptr) return;
  // The 72 bytes (40 + 8 + 24) are placed at the end of the mbuf's data area, so the free space
  // lies in front, where lower layers can prepend their headers.
  m->m_data = m->m_pktdat + MHDRLEN - MLD_MSG_LEN;
  m->m_len = m->m_pkthdr.len = MLD_MSG_LEN;
  m->m_pkthdr.rcvif = 0;
  m->m_pkthdr.nh_idx = ifl_index;

  uint8_t *ip6 = mtod(m, uint8_t *);
  memset(ip6, 0, MLD_MSG_LEN);
  ip6[0] = 0x60;
  // Only the low byte of the payload length is written: 8 + 24 = 32 fits in it, and the memset
  // above left the high byte zero.
  ip6[kOffPlen + 1] = MLD_HBH_LEN + MLD_MINLEN;
  ip6[6] = 0;  // hop-by-hop options
  ip6[7] = 1;
  memcpy(ip6 + kOffSrc, src, 16);
  memcpy(ip6 + kOffDst, dst, 16);
  memcpy(ip6 + IP6_HDR_LEN, hbh6, MLD_HBH_LEN);
  uint8_t *mld = ip6 + IP6_HDR_LEN + MLD_HBH_LEN;
  mld[0] = static_cast<uint8_t>(type);
  memcpy(mld + kMldGroup, group, 16);
  // Computed last, over the 24 message bytes after the hop-by-hop header. The checksum field is
  // still zero from the memset, as the calculation requires, so later changes to the message would
  // invalidate it.
  uint16_t sum = in6_cksum(m, 58, IP6_HDR_LEN + MLD_HBH_LEN, MLD_MINLEN);
  memcpy(mld + 2, &sum, sizeof sum);
  icmp6stat.icp6s_outhist[type]++;

  // The copy is looped back to this host's own input and is optional: without a buffer for it the
  // message still goes out. The traffic class is set only afterwards, on the packet that is
  // transmitted.
  if (struct mbuf *copy = m_copypacket(m, M_NOWAIT)) (void)ip6_local_input(copy, nh);
  set_local_traffic_ip6_dscp_bits(m, ip6);
  (void)iff->iff_procs->moutput(iff, m, nh);
}

void mld6_input(struct mbuf *m, int off) {
  if (ip6_exthdr_check(&m, off, MLD_MINLEN) != 0) return;
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  const uint8_t *mld = ip6 + off;
  if (!in6_is_linklocal(ip6 + kOffSrc)) {
    char src[48];
    strlcpy(src, ip6_sprintf(ip6 + kOffSrc), sizeof src);
    kern_log(LOG_ERR, "mld6_input: src %s is not link-local (grp=%s)\n", src, ip6_sprintf(mld + kMldGroup));
    m_freem(m);
    return;
  }
  int plen = ip6[kOffPlen] << 8 | ip6[kOffPlen + 1];
  // The earlier check covers the bytes in the buffer, this one the length the IPv6 header claims.
  // With the message at offset 48, 40 + plen must reach 72, so a payload length below 32 is
  // counted as too short and dropped.
  if (IP6_HDR_LEN + plen < off + MLD_MINLEN) {
    icmp6stat.icp6s_tooshort++;
    m_freem(m);
    return;
  }
  int type = mld[0];
  bool handled = type == MLD_LISTENER_QUERY || type == MLD_LISTENER_REPORT || type == kReportV2 || type == kReportOther;
  uint32_t rcvif = m->m_pkthdr.rcvif;
  // Lookups are made only for the types handled here. An unhandled type, or a unit without a
  // membership record, leaves rec and iff NULL, and the packet is then just freed at the end.
  in6_ifmulti *rec = handled ? in6_ifmulti_lookup(rcvif) : nullptr;
  iff_t *iff = rec != nullptr ? unit_family(rcvif) : nullptr;
  if (iff != nullptr) {
    struct rtb *rtb = rt_table_get(kAf, iff->iff_rtb_id);
    in_grentry *ge = nullptr;
    if (rtb != nullptr && in6_is_multicast(mld + kMldGroup))
      if (rtentry_t *rt = in6_mgroup_find(rtb, mld + kMldGroup)) ge = in_mgroup_lookup(rt->rt_nh, rcvif);
    if (type == MLD_LISTENER_QUERY)
      query(iff, mld, rec, ge);
    else
      report(ip6, mld, iff, rtb, rec, ge, rcvif);
  }
  m_freem(m);
}

}  // extern "C"
