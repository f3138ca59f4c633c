// ARP next hops: the entries that stand for IPv4 neighbours on
// Ethernet-like links, their four expiry-ordered timer queues, the packets
// they hold until the neighbour answers, the start of a resolution, the
// rewrite query and the teardown of an entry with its host route.
//
// Times are deciseconds of uptime. Each queue is a patricia tree keyed by
// the big-endian expiry, so its first node is the earliest entry and only
// that entry arms the queue's timer; entries that expire in the same
// decisecond share one tree node through their an_next chain.

#include "netinet/if_arp.h"

#include "libkern/patricia.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netinet/ip_var.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "nettag/tag_nh.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_var.h"
#include "netpfe/rt_pfe_nh.h"
#include "platform/qrv_arp_caps.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

struct arp_stats arp_stats;
// Indexed by queue: none for the permanent queue, then max_age,
// rearp_intvl and retrans_intvl.
uint32_t arpt_timeouts[ARPQ_COUNT] = {0, 12000, 150, 8};
int arp_maxtries = 4;
int arp_holdpkts = 5;
int arp_maxheld;
struct m_holdpool arp_holdpool;
int arp_cache_size_threshold = 0;
int ipnoarplearn = 0;
uint32_t arp_cache_size, arp_cache_qsize[ARPQ_COUNT], arp_same_expire;
uint32_t arp_sibling_add_fail, arp_sibling_remove_fail, arp_bad_remove;
uint32_t arpt_expire_time, arpt_retry_time;
struct patroot arpnh_roots[ARPQ_COUNT];
struct callout_handle arp_expire_thandle, arp_retry_thandle;

namespace {

// The queues exist once the first family attaches; the entries of tests
// and in-kernel callers may come first.
void roots_init() { arpinit(); }

const struct iff_procs *procs_of(const iff_t *iff) { return iff != nullptr ? iff->iff_procs : nullptr; }


bool full_record(const rnh_t *nh) {
  return nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD || nh->rnh_type == RNH_DISCARD;
}

bool labelled(const struct arpnh *an) { return (an->an_rnh.rnh_flags & ARPF_LABELLED) != 0; }


void put_key(struct arpnh *an) {
  uint32_t be = __builtin_bswap32(an->an_expire);
  memcpy(an->an_patkey, &be, 4);
  patricia_node_init_length(&an->arp_patnode, 4);
}

// Files the entry in tree q under its current an_expire: a second entry of
// the same key joins the owner's chain right behind it.
void queue_insert(struct arpnh *an, int q) {
  roots_init();
  an->an_queue = static_cast<uint8_t>(q);
  put_key(an);
  an->an_next = nullptr;
  struct patnode *node = patricia_get(&arpnh_roots[q], 4, an->an_patkey);
  if (node != nullptr) {
    struct arpnh *owner = arp_patnode_to_arpnh(node);
    an->an_next = owner->an_next;
    owner->an_next = an;
    arp_same_expire++;
  } else if (!patricia_add(&arpnh_roots[q], &an->arp_patnode)) {
    panic("patricia_add(root, &an->arp_patnode)");
  }
  arp_cache_size++;
  arp_cache_qsize[q]++;
}

struct arpnh *queue_first(int q) {
  roots_init();
  return arp_patnode_to_arpnh(patricia_find_next(&arpnh_roots[q], nullptr));
}

// A timer armed for an earlier time stays; otherwise it is moved to `when`.
void arm(timeout_t *fn, uint32_t *armed, struct callout_handle *handle, uint32_t when, uint32_t delay) {
  if (*armed != 0 && *armed <= when) return;
  if (*armed != 0) untimeout(fn, nullptr, *handle);
  *armed = when;
  *handle = timeout(fn, nullptr, static_cast<int>(delay * static_cast<uint32_t>(hz) / 10));
}

// A held packet given up: freed and counted.
void drop_held(struct mbuf *m) {
  m_freem(m);
  arp_stats.arps_hold_drops++;
}

}  // namespace

int arp_driver_nh(int op, struct arpnh *an) {
  const struct iff_procs *p = procs_of(an->an_rnh.rnh_iff);
  return p != nullptr && p->driver_nh != nullptr ? p->driver_nh(op, &an->an_rnh) : 0;
}

struct rtb *arp_rtb(const iff_t *iff) { return iff != nullptr ? rt_table_get(IF_AF_INET, iff->iff_rtb_id) : nullptr; }

void arp_report_route(struct arpnh *an) {
  rnh_t *nh = &an->an_rnh;
  if (nh->rnh_rt == nullptr) return;
  if (struct rtb *rtb = arp_rtb(nh->rnh_iff)) rts_rt_ifstate_change_for_type(rtb, nh->rnh_rt, 1);
}

uint32_t arp_uptime_tenths(void) {
  struct timeval tv;
  getmicrouptime(&tv);
  uint32_t us = static_cast<uint32_t>(tv.tv_usec);
  return static_cast<uint32_t>(tv.tv_sec) * 10 + ((us + us / 4 + us / 16) >> 17);
}

uint32_t arp_random_delay(uint32_t t) {
  uint32_t r = t < 2 ? t / 2 : static_cast<uint32_t>(random()) % (t / 2);
  return (t + 1) / 2 + t / 4 + r;
}

struct arpnh *arp_patnode_to_arpnh(struct patnode *node) {
  if (node == nullptr) return nullptr;
  return reinterpret_cast<struct arpnh *>(reinterpret_cast<uint8_t *>(node) - offsetof(struct arpnh, arp_patnode));
}

void arp_expire(struct arpnh *an, int q) {
  uint32_t delay = arp_random_delay(arpt_timeouts[q]);
  an->an_expire = arp_uptime_tenths() + delay;
  queue_insert(an, q);
  if (queue_first(q) != an) return;
  if (q == ARPQ_RETRY)
    arm(arp_retry_timer, &arpt_retry_time, &arp_retry_thandle, an->an_expire, delay);
  else
    arm(arp_expire_timer, &arpt_expire_time, &arp_expire_thandle, an->an_expire, delay);
}

// Used by the retry timer, which arms the expire timer itself afterwards.
void arp_expire_noarm(struct arpnh *an, int q, uint32_t now, uint32_t delay) {
  an->an_expire = now + delay;
  queue_insert(an, q);
}

void arp_perm_queue(struct arpnh *an) { queue_insert(an, ARPQ_PERM); }

void arp_unqueue(struct arpnh *an) {
  if (an->an_queue == ARP_NOQUEUE) return;
  int q = an->an_queue;
  roots_init();
  struct patnode *node = patricia_get(&arpnh_roots[q], 4, an->an_patkey);
  bool removed = false;
  if (node == &an->arp_patnode) {
    if (!patricia_delete(&arpnh_roots[q], node)) panic("patricia_delete(root, &an->arp_patnode)");
    if (struct arpnh *next_an = an->an_next) {
      put_key(next_an);
      if (!patricia_add(&arpnh_roots[q], &next_an->arp_patnode)) panic("patricia_add(root, &next_an->arp_patnode)");
      arp_same_expire--;
    }
    an->an_next = nullptr;
    removed = true;
  } else if (node != nullptr) {
    for (struct arpnh *p = arp_patnode_to_arpnh(node); p->an_next != nullptr; p = p->an_next) {
      if (p->an_next != an) continue;
      p->an_next = an->an_next;
      an->an_next = nullptr;
      arp_same_expire--;
      removed = true;
      break;
    }
    if (!removed) arp_sibling_remove_fail++;
  } else {
    arp_sibling_remove_fail++;
  }
  if (removed) {
    arp_cache_size--;
    arp_cache_qsize[q]--;
  } else {
    arp_bad_remove++;
  }
  an->an_queue = ARP_NOQUEUE;
}

bool arp_local_decision(const struct arpnh *an) {
  if (!rt_is_replicated()) return true;
  const iff_t *iff = an->an_rnh.rnh_iff;
  return iff != nullptr && iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
}

// ---- allocation and release ------------------------------------------------

struct arpnh *arp_nh_alloc(uint32_t len, nh_idx_t index, int priv) {
  auto *an = reinterpret_cast<struct arpnh *>(rnh_alloc2_with_tag(len, index, priv, 0));
  if (an == nullptr) return nullptr;
  memset(reinterpret_cast<uint8_t *>(an) + sizeof(rnh_t), 0, len - sizeof(rnh_t));
  // Broadcast and receive next hops end after their address.
  if (len > offsetof(struct arpnh, an_queue)) an->an_queue = ARP_NOQUEUE;
  return an;
}

void arp_nh_free(struct arpnh *an) {
  if (full_record(&an->an_rnh)) arp_remove_from_irb(an);
  rnh_free(&an->an_rnh);
}

// On a backup applying a replicated address request, the master's index
// of the address's broadcast or network next hop.
nh_idx_t arp_replicated_index(int type) {
  struct rt_request_view *rq = rt_current_request();
  if (!rt_is_replicated() || rq == nullptr || !rq->addi_valid) return 0;
  if (rq->addi == nullptr || rq->type != RTCB_TYPE_IFA || rq->naddi <= IFA_NH_BCAST2)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 8", __FILE__, __LINE__);
  return rq->addi[type == RNH_BCAST ? IFA_NH_BCAST : IFA_NH_BCAST2].value;
}

rnh_t *arp_nhalloc(int type, iff_t *iff, const void *addr, int priv) {
  const nh_idx_t index = arp_replicated_index(type);
  uint32_t len = ARPNH_SHORT_LEN;
  if (type == RNH_UNICAST || type == RNH_HOLD || type == RNH_DISCARD) {
    const struct iff_procs *p = procs_of(iff);
    len = sizeof(struct arpnh) + static_cast<uint32_t>(p != nullptr && p->getl2len != nullptr ? p->getl2len(iff) : 0);
  }
  if (type == RNH_UNICAST) panic("arp_nhalloc");
  struct arpnh *an = arp_nh_alloc(len, index, priv);
  if (an == nullptr) return nullptr;
  switch (type) {
    case RNH_RECEIVE: an->an_rnh.rnh_output = in_recv_output; break;
    case RNH_BCAST: an->an_rnh.rnh_output = in_bmcast_output; break;
    default: rnh_free(&an->an_rnh); return nullptr;
  }
  an->an_rnh.rnh_type = static_cast<uint8_t>(type);
  an->an_rnh.rnh_iff = iff;
  an->an_dst.sin_len = sizeof an->an_dst;
  an->an_dst.sin_family = AF_INET;
  memcpy(&an->an_dst.sin_addr, addr, 4);
  an->an_rnh.rnh_addr = &an->an_dst;
  const struct iff_procs *p = procs_of(iff);
  if (p != nullptr && p->driver_nh != nullptr && p->driver_nh(1, &an->an_rnh) != 0) {
    rnh_free(&an->an_rnh);
    return nullptr;
  }
  rnh_attach(&an->an_rnh);
  return &an->an_rnh;
}

// ---- the hold queue -------------------------------------------------------

int arp_wait_output(rnh_t *nh, struct mbuf *m, int flags) {
  auto *an = reinterpret_cast<struct arpnh *>(nh);
  if ((flags & 1) && ip_forward(nh, m) == 0) return 0;
  if (arp_holdpkts == 0) {
    m_freem(m);
    return 0;
  }
  // Packets held for neighbours that never answer would pin the buffer
  // pool: all entries together hold at most arp_maxheld, a new entry's
  // packet taking the place of the longest-waiting entry's oldest.
  (void)m_hold_append(&arp_holdpool, &an->an_hold, m, arp_holdpkts, arp_maxheld, drop_held);
  return 0;
}

void arp_flush(struct arpnh *an, int drop) {
  struct mbuf *m = m_hold_take(&arp_holdpool, &an->an_hold);
  if (drop) {
    m_freem_list(m, drop_held);
    return;
  }
  while (m != nullptr) {
    struct mbuf *next = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    arp_stats.arps_hold_sent++;
    (void)an->an_rnh.rnh_output(&an->an_rnh, m, 2);
    m = next;
  }
}

// ---- resolution -------------------------------------------------------------

int arp_nhresolve(struct rtb *, rnh_t *resolve, uint16_t plen, const void *gateway, rnh_t **out, const uint8_t *tag) {
  iff_t *iff = resolve->rnh_iff;
  if (iff == nullptr || (iff->iff_flags & IFFF_NOARP)) return EOPNOTSUPP;
  bool learn_off = (iff->iff_flags & IFFF_NOARPLEARN) || ipnoarplearn;
  if (learn_off && tag == nullptr) return EOPNOTSUPP;
  if (plen != IN_HOST_PLEN) return EINVAL;
  auto *base = reinterpret_cast<struct arpnh *>(resolve);
  rnh_t *nh = arp_rtclone(resolve, iff, resolve->rnh_ifa, gateway, 0, nullptr, tag, 0, ARP_RTCLONE_ADD_ROUTE,
                          resolve->rnh_type == RNH_RESOLVE ? 0 : base->an_l2ifl, 0, nullptr);
  if (nh == nullptr) return ENOMEM;
  if (tag == nullptr) {
    auto *an = reinterpret_cast<struct arpnh *>(nh);
    an->an_tries = static_cast<uint16_t>(arp_maxtries);
    arp_expire(an, ARPQ_RETRY);
    arprequest(an, iff);
  }
  *out = nh;
  return 0;
}

int arp_resolve(void *, rnh_t *resolve, uint32_t origin, uint16_t plen, const uint8_t *addr, struct rtentry **out) {
  iff_t *iff = resolve->rnh_iff;
  if (iff == nullptr || (iff->iff_flags & IFFF_NOARP)) return EOPNOTSUPP;
  if (rt_is_replicated() && !(iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl))) {
    if (qrv_arp_resolve_forward_allowed) (void)rt_pfe_nh_send_resolve_request(resolve, origin, plen, addr);
    return EOPNOTSUPP;
  }
  if ((iff->iff_flags & IFFF_NOARPLEARN) || ipnoarplearn) return EOPNOTSUPP;
  if (plen != IN_HOST_PLEN) panic("arp_resolve prefix length");
  arp_stats.arps_resolves++;
  rnh_t *nh = arp_rtclone(resolve, iff, resolve->rnh_ifa, addr, 0, nullptr, nullptr, 0, ARP_RTCLONE_ADD_ROUTE, 0, 0,
                          nullptr);
  if (nh == nullptr) return ENOMEM;
  auto *an = reinterpret_cast<struct arpnh *>(nh);
  an->an_tries = static_cast<uint16_t>(arp_maxtries);
  arp_expire(an, ARPQ_RETRY);
  if (arp_mark(an)) {
    arp_drop(an, 1, 1);
    return ENOMEM;
  }
  arprequest(an, iff);
  if (out != nullptr) *out = an->an_rnh.rnh_rt;
  return 0;
}

int arp_nhrequest(struct rtb *, iff_t *iff, int, uint8_t, uint8_t, const void *, uint32_t, uint32_t, uint8_t, void *,
                  const uint8_t *, rnh_t **) {
  if (iff == nullptr || iff->iff_af != IF_AF_INET) panic("arp_nhrequest");
  return EOPNOTSUPP;
}

bool arp_mark(const struct arpnh *an) {
  if (an->an_rnh.rnh_type != RNH_HOLD || an->an_rnh.rnh_refcnt >= 2) return false;
  if (an->an_queue < ARPQ_TIMEOUT || an->an_queue > ARPQ_RETRY) return false;
  return rnh_rusage_red_mark(RNH_HOLD) != 0;
}

int arp_getrewrite(struct arpnh *an, int kind, void **out) {
  if (labelled(an) && an->an_base != nullptr) an = an->an_base;
  bool has = (an->an_rnh.rnh_type == RNH_UNICAST || an->an_rnh.rnh_type == RNH_DISCARD) && an->an_l2len != 0;
  switch (kind) {
    case 0:
      if (!has) break;
      *out = an->an_rewrite;
      return an->an_l2len;
    case 2: {
      if (!has) break;
      *out = an->an_rewrite;
      const iff_t *iff = an->an_rnh.rnh_iff;
      const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
      const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
      if ((ifd != nullptr && ifd->ifd_media_type == 9) || (ifl != nullptr && ifl->ifl_encap == 44) ||
          arp_is_irb_over_lt(an))
        return an->an_l2len;
      if (an->an_vrrp_resolved && arp_vrrp_aware) return 12;
      return 6;
    }
    case 3:
      kern_log(LOG_ERR, "%s IFFP_GETREPLICATION not implemented!\n", "arp_getrewrite");
      break;
    default: return 0;
  }
  *out = nullptr;
  return 0;
}

// ---- teardown -----------------------------------------------------------------

int arp_free(struct arpnh *an, int delete_route, int tell_driver) {
  rnh_t *nh = &an->an_rnh;
  iff_t *iff = nh->rnh_iff;
  if (nh->rnh_type == RNH_DISCARD && !labelled(an)) {
    if (an->an_vrrp_resolved != 0) panic("((struct arpnh *)rnh)->an_vrrp_resolved == 0");
    if (an->an_l2len != 0) arp_delete_mac(iff, an->an_rewrite + an->an_macoff);
  }
  if (tell_driver) (void)arp_driver_nh(3, an);
  int deleted = 0;
  if (delete_route && nh->rnh_rt != nullptr) {
    struct rtb *rtb = arp_rtb(iff);
    if (rtb == nullptr) panic("%s(): rtb is NULL\n", "arp_free");
    rt_delete(rtb, nh->rnh_rt);
    deleted = 1;
  }
  if (full_record(nh)) {
    arp_flush(an, 1);
    arp_unqueue(an);
    arp_remove_from_irb(an);
  }
  tag_rnh_walker(nh->rnh_index, arp_nhunref_cb, 1);
  rnh_detach(nh);
  return deleted;
}

void arp_drop(struct arpnh *an, int cause, int tell_driver) {
  switch (cause) {
    case 1: arp_stats.arps_drop_new++; break;
    case 2: arp_stats.arps_drop_timer++; break;
    case 3: arp_stats.arps_drop_donor++; break;
  }
  arp_unqueue(an);
  (void)arp_free(an, 1, tell_driver);
}

namespace {

// A base reference dropped: a parked base with none left is finished.
void base_unref(struct arpnh *base) {
  if (base == nullptr || base->an_rnh.rnh_refcnt == 0) return;
  if (--base->an_rnh.rnh_refcnt == 0 && (base->an_rnh.rnh_flags & ARPF_PARKED)) rnh_noref(&base->an_rnh);
}

}  // namespace

void arp_nhunref(struct arpnh *an) {
  if (labelled(an)) {
    struct arpnh *base = an->an_base;
    an->an_base = nullptr;
    base_unref(base);
  }
  rnh_detach(&an->an_rnh);
}

void arp_nhunref_cb(rnh_t *nh) { arp_nhunref(reinterpret_cast<struct arpnh *>(nh)); }

void arp_nhfree(rnh_t *nh) {
  auto *an = reinterpret_cast<struct arpnh *>(nh);
  if (full_record(nh)) arp_flush(an, 1);
  if (!labelled(an)) {
    arp_unqueue(an);
    arp_remove_from_irb(an);
    (void)arp_driver_nh(3, an);
    tag_rnh_walker(nh->rnh_index, arp_nhunref_cb, 1);
    rnh_detach(nh);
    return;
  }
  if (nh->rnh_refcnt < 2) {
    struct arpnh *base = an->an_base;
    an->an_base = nullptr;
    if (base != nullptr) {
      if (void *e = tag_nhfind(an->an_tag, an->an_label_base, an->an_label_subkey); e != nullptr && tag_entry_nh(e) == nh)
        tag_nhdelete(e);
      base_unref(base);
    }
    (void)arp_driver_nh(3, an);
    rnh_detach(nh);
    return;
  }
  if (--nh->rnh_refcnt == 0 && (nh->rnh_flags & ARPF_PARKED)) rnh_noref(nh);
}

// ---- what the route and next-hop messages read -------------------------------

uint32_t arp_rnh_expiry(const struct rnh *rnh) {
  if (rnh == nullptr || !full_record(rnh)) return 0;
  return reinterpret_cast<const struct arpnh *>(rnh)->an_expire;
}

void arp_rnh_set_expiry(const struct rnh *rnh, uint32_t expiry) {
  if (rnh == nullptr || !full_record(rnh)) return;
  auto *an = reinterpret_cast<struct arpnh *>(const_cast<struct rnh *>(rnh));
  if (an->an_queue == ARP_NOQUEUE) {
    an->an_expire = expiry;
    return;
  }
  int q = an->an_queue;
  arp_unqueue(an);
  an->an_expire = expiry;
  queue_insert(an, q);
}

uint8_t *arp_rnh_vrrp(rnh_t *nh) {
  if (nh == nullptr || !full_record(nh)) return nullptr;
  return &reinterpret_cast<struct arpnh *>(nh)->an_vrrp_resolved;
}
