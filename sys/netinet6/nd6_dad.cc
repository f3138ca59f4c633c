// Duplicate address detection: a tentative address is probed with
// neighbour solicitations from the unspecified address, 3 seconds apart;
// when none is answered and no one else probes for it, it becomes usable,
// otherwise it is marked duplicated until it is configured again. A unit
// or device that comes back restarts detection on its tentative addresses.

#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/route.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet/in_rtb.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"


// Keeps a linked list of addresses under probe, one entry for an address, and moves an entry along
// from a callout. nd6_dad_start queues the entry; nd6_dad_timer then sends the next probe and
// rearms itself, or ends the round. The input handlers count received messages on the same entry
// and can end the round early through nd6_dad_duplicated. An entry holds a bare pointer to its
// address, so nd6_dad_delete has to run before the address is freed. The verdict outlives the
// entry in the address's ia6_state bits.
int ip6_unsolicited_na = 1;
int ip6_dad_count = 3;
int dad_maxtry = 15;
int dad_ignore_ns;

struct dadq {
  struct dadq *dad_next;
  ifa_t *dad_ifa;
  int dad_count;  // solicitations to send
  // Counts attempts, including those a down unit kept from going out; dad_ns_ocount counts just
  // the probes handed to nd6_ns_output.
  int dad_tries;
  int dad_ns_ocount;
  int dad_ns_icount;
  int dad_na_icount;
  struct callout_handle dad_timer;
  // True while a callout is pending, so nd6_dad_stoptimer knows whether dad_timer holds a handle
  // to cancel.
  bool dad_timing;
};

namespace {

constexpr uint32_t kAnycast = 0x01;
constexpr uint16_t kFoundDuplicated = 0x200;
constexpr uint64_t kNoSend = 0x04 | 0x08;
constexpr uint32_t kRetransAfterMs = 1000;
constexpr int kProbeGapSeconds = 3;

struct dadq *dadq_head;

struct in6_ifaddr *ia_of(ifa_t *ifa) { return reinterpret_cast<struct in6_ifaddr *>(ifa); }

const char *dev_name(const iff_t *iff) {
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

const char *addr_of(ifa_t *ifa) {
  const uint8_t *a = in6_ifa_local(ifa);
  static const uint8_t kAny[16] = {};
  return ip6_sprintf(a != nullptr ? a : kAny);
}

// Whether a family may send now.
bool family_sends(const iff_t *iff) {
  if (iff == nullptr || (iff->iff_flags & kNoSend) != 0) return false;
  const ifl_t *ifl = iff->iff_ifl;
  return ifl != nullptr && ifl->ifl_dev != nullptr && !ifl_is_down_state(ifl) && !ifd_is_down_state(ifl->ifl_dev);
}

void unlink_entry(struct dadq *dp) {
  // Walking the links rather than the entries lets the head be removed like an inner entry. An
  // entry that is not on the list changes nothing.
  for (struct dadq **pp = &dadq_head; *pp != nullptr; pp = &(*pp)->dad_next)
    if (*pp == dp) {
      *pp = dp->dad_next;
      break;
    }
}

void remove_entry(struct dadq *dp) {
  // The callout goes first: its handle lives in the entry freed below.
  nd6_dad_stoptimer(dp);
  unlink_entry(dp);
  free(dp, M_IP6NDP);
}

void set_retrans(iff_t *iff) {
  if (struct nd_ifinfo *ndi = nd6_ifinfo(iff)) ndi->ndi_retrans = kRetransAfterMs;
}

void mark_duplicated(ifa_t *ifa) {
  struct in6_ifaddr *ia = ia_of(ifa);
  // Clearing the tentative bit also keeps nd6_if_change from starting detection on this address
  // again.
  ia->ia6_state = (ia->ia6_state & ~IN6_IFF_TENTATIVE) | IN6_IFF_DUPLICATED;
  ifa->ifa_flags |= kFoundDuplicated;
}

void timer_cb(void *arg) { nd6_dad_timer(static_cast<ifa_t *>(arg)); }

}  // namespace

extern "C" {

struct dadq *nd6_dad_find(ifa_t *ifa) {
  for (struct dadq *dp = dadq_head; dp != nullptr; dp = dp->dad_next)
    if (dp->dad_ifa == ifa) return dp;
  return nullptr;
}

// Expects no pending callout for the entry, since the stored handle is overwritten and the older
// one could no longer be cancelled.
void nd6_dad_starttimer(struct dadq *dp, int ticks) {
  dp->dad_timer = timeout(timer_cb, dp->dad_ifa, ticks);
  dp->dad_timing = true;
}

void nd6_dad_stoptimer(struct dadq *dp) {
  if (!dp->dad_timing) return;
  untimeout(timer_cb, dp->dad_ifa, dp->dad_timer);
  dp->dad_timing = false;
}

// Returns 0 when the address lacks its family or next hops and probing is pointless. A down unit
// gives 1 just like a sent probe, so the timer keeps trying until dad_maxtry stops it.
int nd6_dad_ns_output(struct dadq *dp, ifa_t *ifa) {
  dp->dad_tries++;
  iff_t *iff = ifa->ifa_iff;
  rnh_t *nh = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SOLICITED_NH]);
  if (iff == nullptr || nh == nullptr || ifa->ifa_nh[IN6_IFA_LOCAL_NH] == nullptr) return 0;
  if (!family_sends(iff)) {
    if (nd6_debug) kern_log(LOG_DEBUG, "nd6_dad_ns_output: %s Interface down, discarding NS\n", dev_name(iff));
    return 1;
  }
  dp->dad_ns_ocount++;
  nd6_ns_output(iff, nh, nullptr, in6_ifa_local(ifa), 1, ifa);
  return 1;
}

void nd6_dad_start(ifa_t *ifa, int delay) {
  struct in6_ifaddr *ia = ia_of(ifa);
  if ((ia->ia6_state & IN6_IFF_TENTATIVE) == 0) {
    kern_log(LOG_DEBUG, "nd6_dad_start: called with non-tentative address\n");
    return;
  }
  if (ia->ia6_state & kAnycast) {
    ia->ia6_state &= ~IN6_IFF_TENTATIVE;
    kern_log(LOG_DEBUG, "nd6_dad_start: called with anycast address\n");
    return;
  }
  if (ip6_dad_count == 0) {
    ia->ia6_state &= ~IN6_IFF_TENTATIVE;
    kern_log(LOG_INFO, "nd6_dad_start: duplicate address detection disabled\n");
    return;
  }
  if (struct dadq *dp = nd6_dad_find(ifa)) {
    // An address already queued gets its send tallies reset instead of a second entry. No callout
    // is set here; one already pending carries the restarted round on.
    dp->dad_count = ip6_dad_count;
    dp->dad_tries = dp->dad_ns_ocount = 0;
    return;
  }
  auto *dp = static_cast<struct dadq *>(malloc(sizeof(struct dadq), M_IP6NDP, M_NOWAIT | M_ZERO));
  if (dp == nullptr) {
    kern_log(LOG_ERR, "nd6_dad_start: memory allocation failed\n");
    return;
  }
  struct dadq **tail = &dadq_head;
  while (*tail != nullptr) tail = &(*tail)->dad_next;
  *tail = dp;
  dp->dad_ifa = ifa;
  dp->dad_count = ip6_dad_count;
  if (nd6_debug) kern_log(LOG_DEBUG, "%s: starting DAD for %s\n", dev_name(ifa->ifa_iff), addr_of(ifa));
  if (delay == 0) {
    (void)nd6_dad_ns_output(dp, ifa);
    nd6_dad_starttimer(dp, kProbeGapSeconds * hz);
  } else {
    nd6_dad_starttimer(dp, delay);
  }
}

void nd6_dad_timer(ifa_t *ifa) {
  if (ifa == nullptr) {
    kern_log(LOG_ERR, "nd6_dad_timer: called with null parameter\n");
    return;
  }
  struct dadq *dp = nd6_dad_find(ifa);
  if (dp == nullptr) {
    kern_log(LOG_ERR, "nd6_dad_timer: DAD structure not found\n");
    return;
  }
  dp->dad_timing = false;  // this expiry is over
  struct in6_ifaddr *ia = ia_of(ifa);
  if (ia->ia6_state & IN6_IFF_DUPLICATED) {
    kern_log(LOG_ERR, "nd6_dad_timer: called with duplicated address\n");
    return;
  }
  if ((ia->ia6_state & IN6_IFF_TENTATIVE) == 0) {
    kern_log(LOG_ERR, "nd6_dad_timer: called with non-tentative address\n");
    return;
  }
  iff_t *iff = ifa->ifa_iff;
  if (iff != nullptr && ifa->ifa_nh[IN6_IFA_LOCAL_NH] != nullptr) {
    // With the default of 15, a unit that stays down gets 16 attempts 3 seconds apart, and the
    // expiry after the sixteenth drops the entry.
    if (dp->dad_tries > dad_maxtry) {
      if (nd6_debug)
        kern_log(LOG_INFO, "%s: could not run DAD, driver problem?%s\n", dev_name(iff), " (address is still tentative)");
      remove_entry(dp);
      return;
    }
    // With a count of 3 and a start delay of 2 seconds, probes leave at 2, 5 and 8 seconds and
    // this test first holds at 11. The last probe thus gets the same 3 seconds for an answer as
    // the others.
    if (dp->dad_ns_ocount >= dp->dad_count) {
      if (dp->dad_ns_icount != 0 || dp->dad_na_icount != 0) {
        nd6_dad_duplicated(ifa);
        return;
      }
      if (nd6_debug) {
        kern_log(LOG_INFO, "%s: Setting ia->collision_cnt back to 0.\n", "nd6_dad_timer");
        kern_log(LOG_INFO, "%s: whole cc after zeroing: 0x%x\n", "nd6_dad_timer", ia->ia6_collisions & 0xf0u);
      }
      // The low nibble is the running count and is cleared; the high nibble stays, so 0x22 becomes
      // 0x20.
      ia->ia6_collisions &= 0xf0;
      ia->ia6_state &= ~IN6_IFF_TENTATIVE;
      set_retrans(iff);
      remove_entry(dp);
      if (ip6_unsolicited_na) {
        static const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // Flag 0x20 asks receivers to override what they have cached and 0x80 marks a router,
        // giving 0xa0 when forwarding.
        nd6_na_output(iff, kAllNodes, in6_ifa_local(ifa), 0x20 | (ip6_forwarding ? 0x80 : 0), 1, nullptr);
      }
      return;
    }
    if (nd6_dad_ns_output(dp, ifa) == 1) {
      nd6_dad_starttimer(dp, kProbeGapSeconds * hz);
      return;
    }
  }
  // Reached when the address no longer has a family or its next hops, so no further probe could be
  // built.
  if (nd6_debug)
    kern_log(LOG_DEBUG, "%s: removing dad entry%s\n", "nd6_dad_timer",
             (ia->ia6_state & IN6_IFF_TENTATIVE) ? ", still tentative" : "");
  remove_entry(dp);
}

void nd6_dad_duplicated(ifa_t *ifa) {
  struct dadq *dp = nd6_dad_find(ifa);
  if (dp == nullptr) {
    kern_log(LOG_ERR, "nd6_dad_duplicated: DAD structure not found\n");
    return;
  }
  iff_t *iff = ifa->ifa_iff;
  kern_log(LOG_ERR, "%s: DAD detected duplicate IPv6 address %s: NS in/out=%d/%d, NA in=%d\n", dev_name(iff),
           addr_of(ifa), dp->dad_ns_icount, dp->dad_ns_ocount, dp->dad_na_icount);
  mark_duplicated(ifa);
  set_retrans(iff);
  // The copy of the address on the table's local family goes with it.
  const uint8_t *local = in6_ifa_local(ifa);
  // Both lookups may come back empty, and the family may be the one being probed; the checks below
  // then leave no copy to mark.
  ifl_t *lo = iff != nullptr ? ifl_find(&ifd_local, iff->iff_rtb_id) : nullptr;
  iff_t *lofam = lo != nullptr ? in_ifl_family(IF_AF_INET6, lo->ifl_index) : nullptr;
  if (lofam != nullptr && lofam != iff && local != nullptr)
    if (ifa_t *copy = in6_ifaget(lofam, nullptr, 0, local, 128)) mark_duplicated(copy);
  kern_log(LOG_ERR, "DAD complete - duplicate found %s: manual intervention required\n", addr_of(ifa));
  // The entry is released after its counters were logged and before the change is announced; dp
  // must not be used past this point.
  remove_entry(dp);
  ifa_changed(ifa);
}

void nd6_dad_ns_input(ifa_t *ifa) {
  if (ifa == nullptr) {
    kern_log(LOG_ERR, "%s: ifa == NULL", "nd6_dad_ns_input");
    return;
  }
  if (dad_ignore_ns) {
    if (nd6_debug)
      kern_log(LOG_DEBUG, "nd6_dad_ns_input: ignoring DAD NS packet for address %s(%s)\n", addr_of(ifa),
               dev_name(ifa->ifa_iff));
    return;
  }
  struct dadq *dp = nd6_dad_find(ifa);
  // Before the first probe has gone out, a foreign probe settles the matter at once. Later ones
  // are counted here and judged by nd6_dad_timer when the round ends.
  if (dp == nullptr || dp->dad_ns_ocount == 0) {
    nd6_dad_duplicated(ifa);
    return;
  }
  dp->dad_ns_icount++;
}

void nd6_dad_na_input(ifa_t *ifa) {
  if (ifa == nullptr) {
    kern_log(LOG_ERR, "%s: ifa == NULL", "nd6_dad_na_input");
    return;
  }
  // An advertisement means the address is in use, so the round ends now; the count is raised first
  // because the log message prints it.
  if (struct dadq *dp = nd6_dad_find(ifa)) dp->dad_na_icount++;
  nd6_dad_duplicated(ifa);
}

void nd6_dad_delete(ifa_t *ifa) {
  struct dadq *dp = nd6_dad_find(ifa);
  if (dp == nullptr) {
    kern_log(LOG_DEBUG, "nd6_dad_delete: DAD structure not found\n");
    return;
  }
  remove_entry(dp);
}

void nd6_if_change(iff_t *iff) {
  // Nothing happens while the family still cannot send, so a call made on the way down is harmless
  // to the entries.
  if (iff == nullptr || iff->iff_af != IF_AF_INET6 || !family_sends(iff)) return;
  for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
    if ((ia_of(ifa)->ia6_state & IN6_IFF_TENTATIVE) == 0) continue;
    if (nd6_debug)
      kern_log(LOG_NOTICE, "Restarting DAD on interface %s for address %s\n", dev_name(iff), addr_of(ifa));
    nd6_dad_start(ifa, 2 * hz);
  }
}

}  // extern "C"

SYSCTL_DECL(_net_inet6_ip6);
// Read at each nd6_dad_start, where 0 turns detection off and addresses become usable at once.
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, dad_count, CTLFLAG_RW, &ip6_dad_count, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, unsolicited_na, CTLFLAG_RW, &ip6_unsolicited_na, 0, "");
