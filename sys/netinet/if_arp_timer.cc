// The life of ARP entries after creation: the expire timer serves the
// timeout and re-ARP queues, the retry timer the retry queue. Each run
// takes only the expired entries off the front of its queues, re-sends
// requests, moves or frees them, and re-arms itself for the earliest entry
// left. On a backup engine the entries of replicated units follow the
// master: they only move between queues.

#include "netinet/if_arp.h"

#include "net/route.h"
#include "net/route_table.h"
#include "netinet/ip_lookup.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "nettag/tag_nh.h"
#include "sys/callout.h"
#include "sys/kernel.h"

#include <initializer_list>


namespace {

struct arpnh *first_of(int q) {
  return arp_patnode_to_arpnh(patricia_find_next(&arpnh_roots[q], nullptr));
}

bool unit_or_device_down(const struct arpnh *an) {
  const iff_t *iff = an->an_rnh.rnh_iff;
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  if (ifl == nullptr) return true;
  return (ifl->ifl_status & 0x3) != 0 || (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_status & 0x3) != 0);
}

int ticks_for(uint32_t tenths) { return static_cast<int>(tenths * static_cast<uint32_t>(hz) / 10); }

void arm_retry(uint32_t when, uint32_t now) {
  arpt_retry_time = when;
  arp_retry_thandle = timeout(arp_retry_timer, nullptr, ticks_for(when - now));
}

// An expired entry leaves its queue; false when overload dropped it
// instead.
bool take_expired(struct arpnh *an, bool local) {
  if (local && arp_mark(an)) {
    arp_drop(an, 2, 1);
    return false;
  }
  arp_unqueue(an);
  return true;
}

}  // namespace

void arp_make_unresolved(struct arpnh *an) {
  rnh_t *nh = &an->an_rnh;
  iff_t *iff = nh->rnh_iff;
  struct rtb *rtb = arp_rtb(iff);
  rtentry_t *rt = rtb != nullptr && iff->iff_ifl != nullptr
                      ? ip_rtfind(&an->an_dst.sin_addr, 12 * 16 + 9, iff->iff_ifl->ifl_index, 0, 0, rtb)
                      : nullptr;
  nh->rnh_type = RNH_HOLD;
  nh->rnh_output = arp_wait_output;
  (void)arp_driver_nh(2, an);
  rnh_change(nh);
  tag_rnh_resolve_timeout(nh->rnh_index);
  if (rt != nullptr) rts_rt_ifstate_change_for_type(rtb, rt, 1);
}

void arp_expire_timer(void *) {
  uint32_t now = arp_uptime_tenths(), next = 0;
  for (int q : {ARPQ_TIMEOUT, ARPQ_REARP}) {
    while (struct arpnh *an = first_of(q)) {
      if (static_cast<int32_t>(an->an_expire - now) > 0) {
        if (next == 0 || an->an_expire < next) next = an->an_expire;
        break;
      }
      bool local = arp_local_decision(an);
      if (!take_expired(an, local)) continue;
      if (an->an_rnh.rnh_refcnt == 0 && local) {
        (void)arp_free(an, 1, 1);
        continue;
      }
      if (local && !unit_or_device_down(an)) arprequest(an, an->an_rnh.rnh_iff);
      if (q == ARPQ_TIMEOUT || an->an_rnh.rnh_refcnt == 1) {
        arp_expire_noarm(an, ARPQ_RETRY, now, arp_random_delay(arpt_timeouts[ARPQ_RETRY]));
        if (first_of(ARPQ_RETRY) == an && (arpt_retry_time == 0 || arpt_retry_time > an->an_expire)) {
          if (arpt_retry_time != 0) untimeout(arp_retry_timer, nullptr, arp_retry_thandle);
          arpt_retry_time = an->an_expire;
          arp_retry_thandle = timeout(arp_retry_timer, nullptr, ticks_for(arp_random_delay(arpt_timeouts[ARPQ_RETRY])));
        }
      } else {
        arp_expire_noarm(an, ARPQ_REARP, now, arp_random_delay(arpt_timeouts[ARPQ_REARP]));
      }
    }
  }
  arpt_expire_time = next;
  if (next != 0) arp_expire_thandle = timeout(arp_expire_timer, nullptr, ticks_for(next - now));
}

void arp_retry_timer(void *) {
  uint32_t now = arp_uptime_tenths(), first_retry = 0, first_rearp = 0;
  while (struct arpnh *an = first_of(ARPQ_RETRY)) {
    if (static_cast<int32_t>(an->an_expire - now) > 0) {
      first_retry = an->an_expire;
      break;
    }
    bool local = arp_local_decision(an);
    if (!take_expired(an, local)) continue;
    int q;
    if (an->an_tries != 0) {
      an->an_tries--;
      q = ARPQ_RETRY;
    } else if (local && an->an_rnh.rnh_refcnt <= 1) {
      (void)arp_free(an, 1, 1);
      continue;
    } else {
      q = ARPQ_REARP;
      if (local) arp_make_unresolved(an);
    }
    if (local) arprequest(an, an->an_rnh.rnh_iff);
    arp_expire_noarm(an, q, now, arp_random_delay(arpt_timeouts[q]));
    if (q == ARPQ_REARP && first_of(ARPQ_REARP) == an && (first_rearp == 0 || an->an_expire < first_rearp))
      first_rearp = an->an_expire;
  }
  if (first_rearp != 0 && (arpt_expire_time == 0 || first_rearp + 1 < arpt_expire_time)) {
    if (arpt_expire_time != 0) untimeout(arp_expire_timer, nullptr, arp_expire_thandle);
    arpt_expire_time = first_rearp;
    arp_expire_thandle = timeout(arp_expire_timer, nullptr, ticks_for(first_rearp - now));
  }
  arpt_retry_time = first_retry;
  if (first_retry != 0) arm_retry(first_retry, now);
}

void arp_purge_oldest(void) {
  for (int q : {ARPQ_TIMEOUT, ARPQ_REARP}) {
    for (struct patnode *n = patricia_find_next(&arpnh_roots[q], nullptr); n != nullptr;
         n = patricia_find_next(&arpnh_roots[q], n)) {
      for (struct arpnh *an = arp_patnode_to_arpnh(n); an != nullptr; an = an->an_next) {
        if (an->an_rnh.rnh_refcnt >= 2) continue;
        arp_unqueue(an);
        (void)arp_free(an, 1, 1);
        return;
      }
    }
  }
}
