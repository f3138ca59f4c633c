// ARP input: the software interrupt that drains the ARP queue within its
// budget, the checks and learning of a received packet, the detection of
// another host using one of our addresses, the answers for our own,
// published and proxied addresses, and the requests and replies sent.

#include "netinet/if_arp.h"

#include "net/if_ether.h"
#include "net/if_queue.h"
#include "net/netisr.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netinet/in_var.h"
#include "netinet/ip_lookup.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "nettag/tag_nh.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/qrv_ratelimit.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Drains queued ARP packets under a packet and time budget, learns or refreshes each sender's
// neighbour entry, and answers requests for addresses this host owns, publishes or proxies.
// arpintr passes one packet at a time to in_arpinput, which validates it, finds the sender and
// target routes, picks or makes an entry and ends in answer_request. The steps share one arp_in on
// the stack, and a step that returns false has already freed the packet. arpinit must run first,
// as arpintr does nothing until then. Replies reuse the buffer of the request, while arprequest
// builds packets of its own.
struct ifqueue arpintrq;
int arp_proxyall = 0;
int arp_passive_learning = 0;
int arp_vrrp_aware = 0;
int arp_max_intr_pkts = 600;
// Percentage of the scheduler slice that one run may use. arpintr writes 75 back here when the
// value is outside 1 to 100.
int arp_max_run_sched_slot_percent = 75;
// Derived, not a setting: arpintr overwrites it at the start of each run.
int arp_max_intr_usecs = 0;

namespace {

bool arpinit_done;
constexpr uint32_t kQueuePkts = 50, kQueueBytes = 1000;
constexpr int kArpHostTypes = 12 * 16 + 9;
constexpr uint16_t kRtdKindLladdr = 7;
constexpr uint16_t kRtfProxy = 0x200;
constexpr uint16_t kIfdAcceptGroupReplies = 0x20;
constexpr uint16_t kIfdGratuitousProxy = 0x40;
constexpr uint32_t kDupLogSeconds = 59;

// The time slice the scheduler gives a run, in ticks.
constexpr int kSchedSliceTicks = 10;
constexpr int kHeldPerCluster = 16;  // all held packets together: a sixteenth of the clusters

// Counts each duplicate reported, including those whose log line is suppressed, so the count in
// the next line shows how many were passed over.
uint32_t dup_count;
time_t dup_logged_at;
// Kept apart from the time so that the first duplicate is logged even when time_second is still
// below the interval.
bool dup_logged;
// Replies that claim the virtual router's MAC come from the link, one
// line each: they pass a limiter.
struct qrv_ratelimit vrrp_drop_log_limit = QRV_RATELIMIT_BURST_INITIALIZER;

const struct iff_procs *procs_of(const iff_t *iff) { return iff != nullptr ? iff->iff_procs : nullptr; }

// May return NULL, when the family has no procs or no getenaddr, so callers test the result before
// copying from it.
const uint8_t *own_hwaddr(iff_t *iff) {
  const struct iff_procs *p = procs_of(iff);
  return p != nullptr && p->getenaddr != nullptr ? p->getenaddr(iff) : nullptr;
}

// The lowest bit of the first octet marks multicast and broadcast addresses: ff:ff:ff:ff:ff:ff and
// 01:00:5e:00:00:01 match, 00:11:22:33:44:55 does not.
bool is_group(const uint8_t *mac) { return (mac[0] & 1) != 0; }
bool is_zero(const uint8_t *mac) {
  static const uint8_t zero[6] = {};
  return memcmp(mac, zero, 6) == 0;
}


// The hardware address that link-address route data binds to a local
// route, or NULL when it carries none.
const uint8_t *route_lladdr(const rtentry_t *rt) {
  if (rt == nullptr || rt->rt_data == nullptr || rt->rt_data->rtd_kind != kRtdKindLladdr) return nullptr;
  // The result points into the route's own data, two bytes past its header. It is borrowed, not a
  // copy, so it must not be used after that data goes away.
  return reinterpret_cast<const uint8_t *>(rt->rt_data) + sizeof(struct rt_data) + 2;
}

const uint8_t *ifa_lladdr(const ifa_t *ifa) {
  const rnh_t *local = ifa != nullptr ? static_cast<const rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]) : nullptr;
  return local != nullptr ? route_lladdr(local->rnh_rt) : nullptr;
}

bool arp_record(const rnh_t *nh) {
  // These types are treated as ARP entries: arprequest takes the target from an_dst for them and
  // does not read it as the target for others.
  return nh != nullptr && (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD || nh->rnh_type == RNH_DISCARD);
}

// The link header length a request goes out with.
int request_l2len(iff_t *iff) {
  const ifl_t *ifl = iff->iff_ifl;
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  bool vlan = ifl != nullptr && ether_ifl_vlan(ifl) != nullptr;
  if (ifd != nullptr && ifd->ifd_media_type == 9) {
    const struct iff_procs *p = procs_of(iff);
    return p != nullptr && p->getl2len != nullptr ? p->getl2len(iff) : 14;
  }
  // A VLAN tag adds four bytes to the header, hence 18 and 22 here, or 14 and 18 for plain
  // Ethernet.
  if (ifd != nullptr && ifd->ifd_media_type == 24) return vlan ? 22 : 18;
  if (ifd != nullptr && ifd->ifd_kind == 107) return vlan ? 18 : 14;
  return vlan ? 18 : 14;
}

int packet_len(const iff_t *iff) {
  return iff->iff_ifl != nullptr && iff->iff_ifl->ifl_encap == 41 ? ARP_PKT_LEN_EOA : ARP_PKT_LEN;
}

// Consumes m on both paths, so a caller must not touch or free it afterwards. Requests pass a null
// dst, replies the rewrite of the entry they answer.
void send_arp(iff_t *iff, struct mbuf *m, int l2len, const void *dst) {
  const struct iff_procs *p = procs_of(iff);
  if (p == nullptr || p->arpoutput == nullptr) {
    m_freem(m);
    return;
  }
  (void)p->arpoutput(iff, m, l2len, dst);
}

void log_duplicate(const struct arp_pkt *ap) {
  time_t now = time_second;
  // Allows one line a minute: after a line at second 100, duplicates up to second 159 stay silent
  // and one at 160 is logged.
  if (dup_logged && now - dup_logged_at <= static_cast<time_t>(kDupLogSeconds)) return;
  dup_logged = true;
  dup_logged_at = now;
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", ap->ar_spa[0], ap->ar_spa[1], ap->ar_spa[2], ap->ar_spa[3]);
  // %6D is the kernel's hex dump, which the compiler's format check does
  // not know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  kern_log(LOG_ERR, "KERN_ARP_DUPLICATE_ADDR: duplicate IP address %s! sent from address: %6D (error count = %u)\n",
           text, ap->ar_sha, ":", dup_count);
#pragma GCC diagnostic pop
}

// A stand-in entry that only frames an answer to the sender.
struct temp_entry {
  // Raw storage needs the alignment of arpnh because an() casts it. It lies on the caller's stack,
  // so a pointer to the entry must not outlive the handling of the packet.
  alignas(struct arpnh) uint8_t bytes[sizeof(struct arpnh) + 64];
  struct arpnh *an() { return reinterpret_cast<struct arpnh *>(bytes); }
};

// Fills just what arp_reply needs: arp_setrewrite frames the link header towards the packet's
// sender, and the reply leaves with that header. It must run before the reply is built, which
// overwrites the sender fields read here.
struct arpnh *make_temp(temp_entry *t, iff_t *iff, const struct arp_pkt *ap) {
  memset(t->bytes, 0, sizeof t->bytes);
  struct arpnh *an = t->an();
  an->an_rnh.rnh_iff = iff;
  an->an_rnh.rnh_type = RNH_UNICAST;
  an->an_queue = ARP_NOQUEUE;
  an->an_dst.sin_len = sizeof an->an_dst;
  an->an_dst.sin_family = AF_INET;
  memcpy(&an->an_dst.sin_addr, ap->ar_spa, 4);
  (void)arp_setrewrite(iff, an, ap->ar_sha);
  return an;
}

}  // namespace

void arpinit(void) {
  // Makes a repeated call harmless: a second one would otherwise reset the roots and the queue
  // mutex while they are in use.
  if (arpinit_done) return;
  arpinit_done = true;
  // Every sender on a wide on-link prefix could make an entry: the cache is
  // bounded by what the board has unless the operator says otherwise.
  if (arp_cache_size_threshold == 0) arp_cache_size_threshold = static_cast<int>(rnh_neighbour_cache_limit());
  // The packets held for unresolved entries are bounded together as
  // IPv6's are (a sixteenth of the clusters): neighbours that never answer
  // would otherwise pin the whole pool until they are given up.
  arp_maxheld = nmbclusters / kHeldPerCluster;
  for (struct patroot &r : arpnh_roots) patricia_root_init(&r, 0, 4, 0);
  mtx_init(&arpintrq.ifq_mtx, "arp_intrq", nullptr, MTX_DEF);
  arpintrq.ifq_maxpkts = kQueuePkts;
  arpintrq.ifq_maxlen = kQueueBytes;
}

// Takes packets until the queue is empty or the budget is spent. The budget is tested after a
// packet is handled, so a run that finds a valid packet makes progress however small the limits
// are.
void arpintr(struct mbuf *) {
  if (!arpinit_done) return;
  if (arp_max_run_sched_slot_percent < 1 || arp_max_run_sched_slot_percent > 100) arp_max_run_sched_slot_percent = 75;
  // With a tick of 1000 microseconds and 75 percent this gives 10 * 1000 * 75 / 100 = 7500
  // microseconds. Multiplying before dividing keeps the percentage from being truncated to zero.
  arp_max_intr_usecs = kSchedSliceTicks * tick * arp_max_run_sched_slot_percent / 100;
  struct timeval start;
  microuptime(&start);
  int handled = 0;
  for (;;) {
    struct mbuf *m;
    {
      // The mutex covers the dequeue and not the processing, so packets can be queued while one is
      // being handled.
      mtx_guard g(&arpintrq.ifq_mtx);
      m = ifq_dequeue(&arpintrq);
      if (arpintrq.ifq_len < 0) printf("ifq_len? %d\n", arpintrq.ifq_len);
    }
    if (m == nullptr) return;
    // The receiving interface, read next, is kept in the packet header, so a buffer without one
    // cannot be attributed to any family.
    if (!(m->m_flags & M_PKTHDR)) panic("arpintr");
    iff_t *iff = rt_iff_lookup(IF_AF_INET, m->m_pkthdr.rcvif);
    if (iff == nullptr) {
      arp_stats.arps_no_family++;
      m_freem(m);
      continue;
    }
    const struct iff_procs *p = procs_of(iff);
    int h = p != nullptr && p->arpoffset != nullptr ? p->arpoffset(iff) : 0;
    const uint8_t *d = mtod(m, const uint8_t *);
    // The first test makes the two length octets readable before the second uses them. With
    // lengths 6 and 4 the packet needs 8 + 2 * 10 = 28 bytes behind the link header, all in the
    // first buffer.
    if (m->m_len < h + 8 || m->m_len < h + 8 + 2 * (d[h + 4] + d[h + 5])) {
      arp_stats.arps_too_short++;
      m_freem(m);
      continue;
    }
    // Strips the link header, since in_arpinput expects the ARP header at offset 0.
    m_adj(m, h);
    in_arpinput(iff, m);
    handled++;
    struct timeval now;
    microuptime(&now);
    // The microsecond difference may be negative and the sum is still right: from 1.900000 to
    // 2.100000 gives 1000000 - 800000 = 200000.
    int64_t used = (now.tv_sec - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec);
    // Both limits are exceeded, not reached, before the run stops: with a limit of 600 it ends
    // after the 601st handled packet.
    if (handled > arp_max_intr_pkts || used > arp_max_intr_usecs) {
      // Later work is scheduled only when some is left.
      if (arpintrq.ifq_head != nullptr) netisr_rate_exceeded(NETISR_ARP);
      return;
    }
  }
}

// Builds one of two kinds of request. For a unicast or held entry it asks for an_dst on behalf of
// the interface address; for a discard entry, or a next hop that is no ARP entry, sender and
// target are the same address, which announces it.
void arprequest(struct arpnh *an, iff_t *iff) {
  if (iff == nullptr || (iff->iff_flags & IFFF_NOARP)) return;
  if (rt_is_replicated() && !(iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl))) return;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) {
    arp_stats.arps_request_nomem++;
    return;
  }
  int len = packet_len(iff);
  m->m_len = m->m_pkthdr.len = len;
  // Places the packet at the end of the buffer, so that the link header can be put in front
  // without another allocation. The length has to be known by then.
  m_align(m, len);
  // Clearing first leaves the target hardware address zero, as it is what the request asks for,
  // and any sender field that cannot be filled below.
  memset(mtod(m, void *), 0, len);
  auto *ap = mtod(m, struct arp_pkt *);
  ap->ar_hrd = htons(1);
  ap->ar_pro = htons(0x0800);
  ap->ar_hln = 6;
  ap->ar_pln = 4;
  ap->ar_op = htons(ARPOP_REQUEST);
  rnh_t *nh = &an->an_rnh;
  const uint8_t *sha = nullptr;
  // An own-address entry with a link header carries its hardware address at an_macoff. Otherwise
  // the address bound to the local route is tried, then the interface's.
  if (nh->rnh_type == RNH_DISCARD && an->an_l2len != 0)
    sha = an->an_rewrite + an->an_macoff;
  else
    sha = ifa_lladdr(nh->rnh_ifa);
  if (sha == nullptr) sha = own_hwaddr(iff);
  if (sha != nullptr) memcpy(ap->ar_sha, sha, 6);
  struct in_addr spa{};
  if (nh->rnh_type == RNH_DISCARD)
    memcpy(&spa, &an->an_dst.sin_addr, 4);
  else
    (void)in_ifa_local(nh->rnh_ifa, &spa);
  memcpy(ap->ar_spa, &spa, 4);
  if (arp_record(nh))
    memcpy(ap->ar_tpa, &an->an_dst.sin_addr, 4);
  else
    memcpy(ap->ar_tpa, &spa, 4);
  send_arp(iff, m, request_l2len(iff), nullptr);
  arp_stats.arps_requests_sent++;
}

// Turns the received request into the reply in place and consumes m. addr must not point into the
// packet: the target address field is overwritten before addr is read.
void arp_reply(iff_t *iff, struct arpnh *an, struct mbuf *m, const void *addr, const uint8_t *hwaddr) {
  if (iff->iff_flags & IFFF_NOARP) {
    m_freem(m);
    return;
  }
  int len = packet_len(iff);
  // A negative count trims from the tail, which removes link padding: a 46 byte payload cut to 28
  // bytes passes 28 - 46 = -18.
  if (m->m_pkthdr.len > len) m_adj(m, len - m->m_pkthdr.len);
  auto *ap = mtod(m, struct arp_pkt *);
  ap->ar_op = htons(ARPOP_REPLY);
  // The sender fields move to the target fields before our own addresses replace them; in the
  // other order the requester's addresses would be lost.
  memcpy(ap->ar_tha, ap->ar_sha, 6);
  memcpy(ap->ar_tpa, ap->ar_spa, 4);
  memcpy(ap->ar_sha, hwaddr, 6);
  memcpy(ap->ar_spa, addr, 4);
  send_arp(iff, m, an->an_l2len, an->an_rewrite);
  arp_stats.arps_replies_sent++;
}

namespace {

// What one received packet is, as the steps work it out.
struct arp_in {
  iff_t *iff;
  // The family that lends its addresses to an unnumbered one; NULL on a numbered family.
  // in_arpinput drops the packet if an unnumbered family has none.
  iff_t *donor;
  // Set to NULL once the packet has been freed or handed to arp_reply.
  struct mbuf *m;
  // Points into m, so it is invalid as soon as m is consumed.
  struct arp_pkt *ap;
  struct rtb *rtb;
  uint32_t ifindex;
  bool unnumbered;
  bool unit_proxy;
  bool request;
  // Zero means none; it is set for one kind of device and moves an existing entry when it differs
  // from the unit recorded there.
  uint32_t l2unit;
  rtentry_t *src_rt;
  // The sender route was found on the donor's unit, so its next hop serves as a base to clone from
  // and not as the sender's entry.
  bool src_from_donor;
  rtentry_t *tgt_rt;
  bool target_local, target_own, target_published, proxied, passive, gratuitous;
  struct arpnh *entry;
  // The entry was made from this very packet, so update_entry need not rebuild its rewrite.
  bool cloned;
  bool temporary;
};

void drop(arp_in &in) {
  m_freem(in.m);
  in.m = nullptr;
}

bool learning_on(const iff_t *iff) { return !(iff->iff_flags & IFFF_NOARPLEARN) && !ipnoarplearn; }

bool cache_full() {
  // A threshold of 0 means no limit. With 1000, a cache of 1000 entries still takes one more and
  // counts as full at 1001.
  return arp_cache_size_threshold != 0 && arp_cache_size > static_cast<uint32_t>(arp_cache_size_threshold);
}

struct in_addr addr_of(const uint8_t *p) {
  struct in_addr a;
  memcpy(&a, p, 4);
  return a;
}

// Tries the receiving interface first. On an unnumbered family a request then falls back to an
// exact unicast host route and after that to the donor's unit; a reply is merely counted. NULL
// there sends in_arpinput to learn_from_donor.
rtentry_t *find_sender_route(arp_in &in) {
  rtentry_t *rt = ip_rtmatch(IP_RTM_IFROUTE, addr_of(in.ap->ar_spa), in.ifindex, in.rtb);
  if (rt == nullptr && in.unnumbered) {
    if (in.request) {
      arp_stats.arps_unnum_request_nosrc++;
      rtentry_t *h = ip_rtfind(in.ap->ar_spa, kArpHostTypes, in.ifindex, 0, 0, in.rtb);
      if (h != nullptr && h->rt_nh != nullptr && h->rt_nh->rnh_type == RNH_UNICAST) {
        rt = h;
      } else if (in.donor != nullptr && in.donor->iff_ifl != nullptr) {
        rt = ip_rtmatch(IP_RTM_IFROUTE, addr_of(in.ap->ar_spa), in.donor->iff_ifl->ifl_index, in.rtb);
        in.src_from_donor = rt != nullptr;
      }
    } else {
      arp_stats.arps_unnum_reply_nosrc++;
    }
  }
  // Such a route counts as no route, so the donor flag is cleared along with it.
  if (rt != nullptr && rt->rt_type == 2) {
    rt = nullptr;
    in.src_from_donor = false;
  }
  return rt;
}

rtentry_t *find_target_route(arp_in &in) {
  rtentry_t *rt = ip_rtfind(in.ap->ar_tpa, kArpHostTypes, in.ifindex, 0, 0, in.rtb);
  if (rt == nullptr && in.unnumbered) rt = ip_rtfind(in.ap->ar_tpa, 1, in.ifindex, 0, 0, in.rtb);
  return rt;
}

// An exact route decides between local, own and published. Without one, the best route on any
// interface decides between proxied and passive, so those two are not set together with the first
// three.
void classify_target(arp_in &in) {
  if (rtentry_t *rt = in.tgt_rt; rt != nullptr && rt->rt_nh != nullptr) {
    in.target_local = rt->rt_nh->rnh_type == RNH_LOCAL;
    in.target_own = rt->rt_nh->rnh_type == RNH_DISCARD;
    in.target_published = arp_record(rt->rt_nh) && (rt->rt_nh->rnh_flags & ARPF_PUBLISH);
  } else if (rtentry_t *best = ip_rtmatch(IP_RTM_USABLE, addr_of(in.ap->ar_tpa), 0, in.rtb)) {
    if (best->rt_flags & kRtfProxy)
      in.proxied = true;
    else
      in.passive = arp_passive_learning != 0;
  }
  bool same = memcmp(in.ap->ar_spa, in.ap->ar_tpa, 4) == 0;
  // Covers replies alone; a request whose sender and target are equal is tested for where it
  // matters in in_arpinput.
  if (!in.request && is_group(in.ap->ar_tha) && same && !in.target_local) in.gratuitous = true;
}

bool relevant(const arp_in &in) {
  return in.target_local || in.target_own || in.target_published || in.proxied || in.passive || in.gratuitous ||
         arp_proxyall || in.unit_proxy;
}

// A packet that may teach an entry: relevant, and not over the cache
// threshold; false when it was dropped.
bool may_learn(arp_in &in) {
  if (!relevant(in)) {
    arp_stats.arps_ignored++;
    drop(in);
    return false;
  }
  // When the cache is full, requests and gratuitous replies from senders without an entry are
  // dropped, so such requests also go unanswered. An ordinary reply still passes, since it may
  // answer a request of ours.
  if (cache_full() && (in.request || in.gratuitous)) {
    arp_stats.arps_cache_full++;
    drop(in);
    return false;
  }
  return true;
}

constexpr int kVrrpMaster = 1, kVrrpBackup = 2;

// Marks an entry learned on a VRRP address (master or backup) with the
// group; true when the marks changed.
bool mark_vrrp_group(struct arpnh *an, const ifa_t *ifa) {
  uint8_t group = 0;
  int state = arp_ifa_vrrp(ifa, &group);
  if (state != kVrrpMaster && state != kVrrpBackup) return false;
  // Compared before the marks are overwritten, so that a repeat of the same group returns false
  // and causes no second report.
  bool was = an->an_vrrp_resolved && an->an_vrid == group;
  an->an_vrrp_resolved = 1;
  an->an_vrid = group;
  return !was;
}

// Marks the entry with its VRRP group; on a master with the switch on, its
// frames leave with the virtual source address at once.
void mark_vrrp(struct arpnh *an, const ifa_t *ifa) {
  bool marks = mark_vrrp_group(an, ifa);
  uint8_t group = 0;
  if (arp_vrrp_aware && arp_ifa_vrrp(ifa, &group) == kVrrpMaster) {
    arp_set_vrrp_source(an, group);
    rnh_change(&an->an_rnh);
  }
  if (marks) arp_report_route(an);
}

// The sender uses the virtual hardware address of the group in which the
// address is master: another router claiming our group's address.
bool sender_is_our_vmac(const uint8_t *sha, const ifa_t *ifa) {
  uint8_t group = 0;
  if (arp_ifa_vrrp(ifa, &group) != kVrrpMaster) return false;
  uint8_t vmac[6];
  arp_vrrp_mac(group, vmac);
  return memcmp(sha, vmac, 6) == 0;
}

// The sender's entry, cloned from base on fam against ifa; false when the
// packet was dropped.
bool clone_sender(arp_in &in, rnh_t *base, iff_t *fam, ifa_t *ifa) {
  // The sender's hardware address goes in with the clone, which is why update_entry skips the
  // rewrite for it.
  rnh_t *nh = arp_rtclone(base, fam, ifa, in.ap->ar_spa, 0, in.ap->ar_sha, nullptr, 0, ARP_RTCLONE_ADD_ROUTE,
                          in.l2unit, 0, nullptr);
  if (nh == nullptr) {
    drop(in);
    return false;
  }
  in.entry = reinterpret_cast<struct arpnh *>(nh);
  in.cloned = true;
  return true;
}

// Learns the sender through the subnet's resolve next hop: false when the
// packet was dropped.
bool learn_sender(arp_in &in) {
  if (!may_learn(in)) return false;
  // Not null here: in_arpinput calls this only from cases that have matched the type of this next
  // hop.
  rnh_t *base = in.src_rt->rt_nh;
  if (arp_vrrp_aware && sender_is_our_vmac(in.ap->ar_sha, base->rnh_ifa)) {
    drop(in);
    return false;
  }
  // Returns true without an entry; in_arpinput then frames the answer with a temporary one.
  if (!learning_on(in.iff)) return true;
  // A donor's next hop names the donor family, but the sender is reached through the interface
  // that received the packet.
  iff_t *fam = in.src_from_donor || base->rnh_iff == nullptr ? in.iff : base->rnh_iff;
  return clone_sender(in, base, fam, base->rnh_ifa);
}

// No sender route on an unnumbered family: the entry is learned against
// the donor address the packet targets (or, answering for any local
// address or by proxy, the donor's primary), through that address's host
// route on the donor unit. False when the packet was dropped.
bool learn_from_donor(arp_in &in) {
  if (!may_learn(in)) return false;
  iff_t *donor = in.donor;
  ifa_t *addr = nullptr;
  struct in_addr local;
  for (ifa_t *a = donor->iff_addrs; a != nullptr && addr == nullptr; a = a->ifa_next)
    if (in_ifa_local(a, &local) && memcmp(&local, in.ap->ar_tpa, 4) == 0) addr = a;
  if (addr == nullptr && (arp_iff_respond_any(in.iff) || in.unit_proxy)) addr = donor->iff_primary;
  rtentry_t *host = nullptr;
  uint32_t donor_unit = donor->iff_ifl != nullptr ? donor->iff_ifl->ifl_index : 0;
  // Reads the address again, because the loop may have left that of another interface address in
  // local.
  if (addr != nullptr && in_ifa_local(addr, &local))
    host = ip_rtfind(&local, kArpHostTypes, donor_unit, 0, 0, in.rtb);
  // Applies even with learning off: without a host route for the chosen address the packet is
  // refused.
  if (host == nullptr || host->rt_nh == nullptr) {
    arp_stats.arps_not_on_subnet++;
    drop(in);
    return false;
  }
  if (!learning_on(in.iff)) return true;
  if (!clone_sender(in, host->rt_nh, in.iff, addr)) return false;
  if (in.request)
    arp_stats.arps_donor_learn_request++;
  else
    arp_stats.arps_donor_learn_reply++;
  return true;
}

void handle_duplicate(arp_in &in) {
  // A local route with its own bound hardware address is not reported as a duplicate; the packet
  // is dropped quietly.
  if (route_lladdr(in.src_rt) != nullptr) {
    drop(in);
    return;
  }
  arp_stats.arps_dup_addr++;
  dup_count++;
  log_duplicate(in.ap);
  temp_entry t;
  struct arpnh *an = make_temp(&t, in.iff, in.ap);
  const uint8_t *own = own_hwaddr(in.iff);
  uint8_t spa[4];
  // Copied because arp_reply writes the address back into the same packet field. Sending it as
  // ours asserts our claim to the other host.
  memcpy(spa, in.ap->ar_spa, 4);
  if (own == nullptr) {
    drop(in);
    return;
  }
  arp_reply(in.iff, an, in.m, spa, own);
  in.m = nullptr;
}

// Refreshes the sender's entry (steps of an update): false when the packet
// was dropped.
bool update_entry(arp_in &in) {
  struct arpnh *an = in.entry;
  rnh_t *nh = &an->an_rnh;
  // Permanent entries are left as they are, but true lets a request from that neighbour be
  // answered.
  if (nh->rnh_flags & ARPF_PERMANENT) return true;
  bool changed = false, vrrp_marks = false, virtual_source = false;
  uint8_t vgroup = 0;
  if (in.target_local || in.target_own) {
    rnh_t *tnh = in.tgt_rt != nullptr ? in.tgt_rt->rt_nh : nullptr;
    ifa_t *ifa = tnh == nullptr ? nullptr : tnh->rnh_type == RNH_LOCAL ? arp_ifa_of_local(in.iff, tnh) : tnh->rnh_ifa;
    uint8_t group = 0;
    vrrp_marks = mark_vrrp_group(an, ifa);
    if (arp_vrrp_aware && arp_ifa_vrrp(ifa, &group) == kVrrpMaster) {
      // Tested before the rewrite is touched, so a reply claiming our group's hardware address
      // cannot alter the entry. The limiter holds back just the log line, not the drop.
      if (!in.request && sender_is_our_vmac(in.ap->ar_sha, ifa)) {
        if (qrv_ratelimit_throttle_allows(&vrrp_drop_log_limit))
          kern_log(LOG_ERR, "%s: dropping arp reply for vrrp group %d\n", "in_arpinput", static_cast<int>(group));
        drop(in);
        return false;
      }
      virtual_source = true;
      vgroup = group;
    }
  }
  if (in.l2unit != 0 && !in.cloned && in.l2unit != an->an_l2ifl) {
    changed = true;
    arp_set_underlying_iflindex(an, in.l2unit);
  }
  if (!in.cloned) {
    arp_update_irb_mac(an, in.ap->ar_sha);
    // Taking the entry off its queue leaves it at ARP_NOQUEUE, which makes the test further down
    // queue it again with a fresh timeout.
    arp_unqueue(an);
    if (arp_setrewrite(nh->rnh_iff, an, in.ap->ar_sha) != 0) changed = true;
  }
  // After the rewrite is rebuilt, so that it leaves with the group's
  // address whatever the link's rewrite took as source.
  if (virtual_source) {
    arp_set_vrrp_source(an, vgroup);
    changed = true;
  }
  if (nh->rnh_type == RNH_HOLD) {
    const struct iff_procs *p = procs_of(nh->rnh_iff);
    // Type and output function are switched before arp_flush, so that it works on a resolved
    // entry.
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = p != nullptr && p->output != nullptr ? p->output : ifoutput_discard;
    changed = true;
    arp_flush(an, 0);
  }
  if (an->an_queue == ARP_NOQUEUE) arp_expire(an, ARPQ_TIMEOUT);
  // A plain refresh ends with the new timeout. The driver is told first; if it refuses, the packet
  // is dropped and the change is not announced.
  if (changed) {
    if (arp_driver_nh(2, an) != 0) {
      drop(in);
      return false;
    }
    rnh_change(nh);
    tag_rnh_resolve(nh->rnh_index);
    if (in.src_rt != nullptr) rts_rt_ifstate_change_for_type(in.rtb, in.src_rt, 1);
  }
  if (vrrp_marks) arp_report_route(an);
  return true;
}

// The first matching branch answers, from the most specific claim on the address to the proxy for
// everything. in.entry gives the link header back to the requester, while the branches differ in
// the hardware address they offer.
void answer_request(arp_in &in) {
  const uint8_t *own = own_hwaddr(in.iff);
  uint8_t tpa[4];
  // Kept aside because arp_reply overwrites this field with the requester's address before it
  // reads the one to offer.
  memcpy(tpa, in.ap->ar_tpa, 4);
  struct arpnh *an = in.entry;
  if (in.target_local) {
    const uint8_t *hw = route_lladdr(in.tgt_rt);
    if (hw == nullptr) hw = own;
    if (hw == nullptr) return drop(in);
    arp_stats.arps_replies_local++;
    arp_reply(in.iff, an, in.m, tpa, hw);
  } else if ((in.target_own || in.target_published) && in.tgt_rt->rt_nh->rnh_type != RNH_HOLD &&
             (in.target_own || in.tgt_rt->rt_nh->rnh_type == RNH_UNICAST)) {
    // The answer offers the hardware address stored in the target's own entry, not the
    // interface's. Without a link header there is none to offer.
    auto *t = reinterpret_cast<struct arpnh *>(in.tgt_rt->rt_nh);
    if (t->an_l2len == 0) return drop(in);
    arp_stats.arps_replies_local++;
    arp_reply(in.iff, an, in.m, tpa, t->an_rewrite + t->an_macoff);
  } else if (in.proxied) {
    if (own == nullptr) return drop(in);
    arp_stats.arps_replies_local++;
    arp_stats.arps_replies_proxy++;
    arp_reply(in.iff, an, in.m, tpa, own);
  } else if (in.unit_proxy) {
    rtentry_t *best = ip_rtmatch(IP_RTM_USABLE, addr_of(tpa), 0, in.rtb);
    if (best == nullptr || best->rt_nh == nullptr || best->rt_nh->rnh_type == RNH_DISCARD || in.src_rt == nullptr ||
        own == nullptr) {
      arp_stats.arps_requests_unanswered++;
      return drop(in);
    }
    // When the target lies on the interface the sender is on, no answer is given until the target
    // has itself been resolved. This request may start the resolution and is dropped while it is
    // pending; a later one can be answered.
    if (arp_vrrp_aware && (in.iff->iff_flags & IFFF_ARP_RESOLVE_SAME) && best->rt_ifindex == in.src_rt->rt_ifindex) {
      if (best->rt_nh->rnh_type == RNH_RESOLVE)
        (void)arp_resolve(nullptr, best->rt_nh, in.src_rt->rt_ifindex, IN_HOST_PLEN, tpa, nullptr);
      if (best->rt_nh->rnh_type == RNH_HOLD || best->rt_nh->rnh_type == RNH_RESOLVE) return drop(in);
    }
    const uint8_t *hw = own;
    uint8_t vmac[6];
    if (!(in.iff->iff_flags & IFFF_UNNUMBERED)) {
      // Marks and reports belong to a lasting entry, so the temporary one is left out.
      if (!in.temporary) mark_vrrp(an, an->an_rnh.rnh_ifa);
      int is_virtual = 0;
      ifa_t *subnet = in.src_rt->rt_nh != nullptr ? in.src_rt->rt_nh->rnh_ifa : nullptr;
      if (!serve_vrrp_arp_request(subnet, &is_virtual, vmac)) {
        arp_stats.arps_requests_unanswered++;
        return drop(in);
      }
      if (is_virtual) hw = vmac;
    }
    arp_stats.arps_replies_unit_proxy++;
    arp_reply(in.iff, an, in.m, tpa, hw);
  } else if (arp_proxyall) {
    rtentry_t *best = ip_rtmatch(IP_RTM_USABLE, addr_of(tpa), 0, in.rtb);
    rnh_t *bnh = best != nullptr ? best->rt_nh : nullptr;
    bool routable = bnh != nullptr && (bnh->rnh_type == RNH_UNICAST || bnh->rnh_type == RNH_DISCARD ||
                                       (best->rt_type >= 7 && best->rt_type <= 12));
    // No proxy answer for a target on the requester's own family, as it can be reached there
    // directly. The routable test comes first because it also rules out a null next hop.
    if (!routable || bnh->rnh_iff == in.iff || own == nullptr) {
      arp_stats.arps_requests_unanswered++;
      return drop(in);
    }
    arp_stats.arps_replies_proxy++;
    arp_reply(in.iff, an, in.m, tpa, own);
  } else {
    arp_stats.arps_ignored++;
    return drop(in);
  }
  // Reached after arp_reply took the buffer; the branches that drop it return earlier.
  in.m = nullptr;
}

}  // namespace

// Checks go from cheap header tests to route lookups, each with its own counter, and no entry is
// touched before they pass. Consumes m on every path.
void in_arpinput(iff_t *iff, struct mbuf *m) {
  arp_in in{};
  in.iff = iff;
  in.m = m;
  if (iff->iff_flags & IFFF_NOARP) return drop(in);
  in.unnumbered = arp_iff_unnumbered(iff);
  if (in.unnumbered && (in.donor = arp_donor_iff(iff)) == nullptr) {
    arp_stats.arps_no_family++;
    return drop(in);
  }
  arp_stats.arps_received++;
  in.ifindex = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
  in.rtb = arp_rtb(iff);
  in.unit_proxy = iff->iff_ifl != nullptr && (iff->iff_ifl->ifl_status & IFLS_PROXY_ARP);
  // m_pullup frees the chain when it fails, so this path returns without drop.
  if (m->m_len < 8 && (in.m = m = m_pullup(m, 8)) == nullptr) {
    arp_stats.arps_too_short++;
    return;
  }
  const uint8_t *d = mtod(m, const uint8_t *);
  // Uses the length of the whole packet, which may span several buffers. Once the checks below fix
  // the lengths at 6 and 4, this has guaranteed 28 bytes.
  if (m->m_pkthdr.len < 8 + 2 * (d[4] + d[5])) {
    arp_stats.arps_too_short++;
    return drop(in);
  }
  uint16_t hrd = static_cast<uint16_t>(d[0] << 8 | d[1]), pro = static_cast<uint16_t>(d[2] << 8 | d[3]);
  uint16_t op = static_cast<uint16_t>(d[6] << 8 | d[7]);
  if (hrd != 1 || pro != 0x0800) {
    arp_stats.arps_bad_type++;
    return drop(in);
  }
  if (op != ARPOP_REQUEST && op != ARPOP_REPLY) {
    arp_stats.arps_bad_op++;
    return drop(in);
  }
  if (op == ARPOP_REQUEST && in.unnumbered) arp_stats.arps_unnum_requests++;
  if (d[5] != 4) {
    arp_stats.arps_bad_plen++;
    return drop(in);
  }
  if (d[4] != 6) {
    arp_stats.arps_bad_hlen++;
    return drop(in);
  }
  // The pullup can move the data, so the header is not read through d after this point; op was
  // saved before.
  if (m->m_len < ARP_PKT_LEN && (in.m = m = m_pullup(m, ARP_PKT_LEN)) == nullptr) return;
  in.ap = mtod(m, struct arp_pkt *);
  in.request = op == ARPOP_REQUEST;
  const struct arp_pkt *ap = in.ap;
  const ifl_t *ifl = iff->iff_ifl;
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  // A group address as sender would end up as the destination in the neighbour's entry.
  if (is_group(ap->ar_sha)) {
    arp_stats.arps_bcast_sender++;
    return drop(in);
  }
  if (ifd != nullptr && ifd->ifd_kind == 80) in.l2unit = arp_irb_l2unit_of(m);
  if (is_zero(ap->ar_sha)) {
    arp_stats.arps_zero_sender++;
    return drop(in);
  }
  if (!in.request && is_group(ap->ar_tha) && !(ifd != nullptr && (ifd->ifd_flags & kIfdAcceptGroupReplies))) {
    arp_stats.arps_bcast_target_reply++;
    return drop(in);
  }
  // One of our own packets come back; taken further, it could be mistaken for another host using
  // our address.
  if (const uint8_t *own = own_hwaddr(iff); own != nullptr && memcmp(own, ap->ar_sha, 6) == 0) {
    arp_stats.arps_own_hwaddr++;
    return drop(in);
  }
  if (in.rtb == nullptr) {
    arp_stats.arps_not_on_subnet++;
    return drop(in);
  }
  in.src_rt = find_sender_route(in);
  if (in.src_rt == nullptr && !in.unnumbered) {
    arp_stats.arps_not_on_subnet++;
    return drop(in);
  }
  in.tgt_rt = find_target_route(in);
  classify_target(in);
  if (in.request && memcmp(ap->ar_spa, ap->ar_tpa, 4) == 0 && ifd != nullptr &&
      (ifd->ifd_flags & kIfdGratuitousProxy) && in.unit_proxy) {
    arp_stats.arps_ignored++;
    return drop(in);
  }
  rnh_t *snh = in.src_rt != nullptr ? in.src_rt->rt_nh : nullptr;
  if (in.src_rt == nullptr) {
    if (!learn_from_donor(in)) return;
  } else {
    switch (snh != nullptr ? snh->rnh_type : 255) {
      case RNH_RESOLVE:
        if (!learn_sender(in)) return;
        break;
      case RNH_HOLD:
        if (in.src_from_donor) {
          if (!learn_sender(in)) return;
          break;
        }
        // A pending entry is completed by a packet aimed at a local address, such as the reply to
        // our request, or by a request announcing the sender's own address. Others are ignored.
        if (!in.target_local && !(in.request && memcmp(ap->ar_spa, ap->ar_tpa, 4) == 0)) {
          arp_stats.arps_ignored++;
          return drop(in);
        }
        in.entry = reinterpret_cast<struct arpnh *>(snh);
        break;
      case RNH_UNICAST:
        if (in.src_from_donor) {
          if (!learn_sender(in)) return;
          break;
        }
        in.entry = reinterpret_cast<struct arpnh *>(snh);
        break;
      case RNH_DISCARD:
        if (!in.src_from_donor) panic("src_rt_from_donor != 0");
        // A donor's discard next hop is accepted as a base only when its interface is on the
        // loopback device.
        if (snh->rnh_iff == nullptr || snh->rnh_iff->iff_ifl == nullptr || snh->rnh_iff->iff_ifl->ifl_dev != lodev) {
          arp_stats.arps_not_on_subnet++;
          return drop(in);
        }
        if (!learn_sender(in)) return;
        break;
      // The sender's address is one of ours.
      case RNH_LOCAL: return handle_duplicate(in);
      default: arp_stats.arps_bad_nh_type++; return drop(in);
    }
  }
  // Declared at function level because in.entry may point to it until answer_request returns.
  temp_entry temp;
  // With learning off a reply has no use, but a request is still answered. The temporary entry
  // replaces even one found above, so existing entries are not refreshed.
  if (!learning_on(iff)) {
    if (!in.request) {
      arp_stats.arps_replies_received++;
      return drop(in);
    }
    in.entry = make_temp(&temp, iff, ap);
    in.temporary = true;
  } else if (in.entry == nullptr) {
    in.entry = make_temp(&temp, iff, ap);
    in.temporary = true;
  }
  if (!in.temporary && !update_entry(in)) return;
  if (!in.request) {
    arp_stats.arps_replies_received++;
    return drop(in);
  }
  answer_request(in);
}
