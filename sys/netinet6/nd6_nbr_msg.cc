// Neighbour solicitation and advertisement input: solicitations for the
// router's own and proxied addresses are answered, duplicate-address
// probes reach detection, and advertisements update the neighbour entries
// the cache already holds (an advertisement creates none).

#include "net/route.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_subr.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_msg.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kSrcOff = 8, kDstOff = 24;
constexpr uint32_t kAnycast = 0x01;
constexpr uint32_t kRouteProxied = 0x02;
constexpr uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool is_any(const uint8_t *a) {
  static const uint8_t kAny[16] = {};
  return memcmp(a, kAny, 16) == 0;
}

bool is_solicited_node(const uint8_t *a) {
  static const uint8_t kPrefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
  return memcmp(a, kPrefix, 13) == 0;
}

uint32_t unit_index(const iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

// A link-layer address option's address, or none.
const uint8_t *lladdr_opt(const struct nd6_opts &o, int type, int *len) {
  const struct nd_opt_hdr *h = o.nd_opt_array[type];
  *len = 0;
  if (h == nullptr) return nullptr;
  *len = h->nd_opt_len * 8 - 2;
  return reinterpret_cast<const uint8_t *>(h) + 2;
}

struct nbr_msg {
  iff_t *iff;
  struct nd6_opts opts;
  uint32_t l2ifl;
  uint8_t src[16], dst[16], target[16];
  uint8_t flags;
};

// The entry checks, the copy of the addresses and the options: false when
// the packet is gone (*bad: count it).
bool nbr_common(struct mbuf **mp, int off, int len, const char *who, nbr_msg *r, bool *bad) {
  struct mbuf *m = *mp;
  r->iff = nd6_msg_family(m, r->iff);
  if (r->iff == nullptr) {
    m_freem(m);
    return false;
  }
  if (!nd6_msg_hlim_ok(m, r->iff, who)) {
    *bad = true;
    return false;
  }
  if (ip6_exthdr_check(mp, off, len) != 0) {
    *mp = nullptr;
    return false;
  }
  m = *mp;
  m_copydata(m, kSrcOff, 16, r->src);
  m_copydata(m, kDstOff, 16, r->dst);
  const uint8_t *msg = mtod(m, const uint8_t *) + off;
  r->flags = msg[4];
  memcpy(r->target, msg + 8, 16);
  return true;
}

bool nbr_options(struct mbuf *m, int off, int len, const char *who, nbr_msg *r) {
  nd6_option_init(mtod(m, uint8_t *) + off + 24, len - 24, &r->opts);
  if (nd6_options(&r->opts) < 0) {
    kern_log(LOG_INFO, "%s: invalid ND option, ignored\n", who);
    m_freem(m);
    return false;
  }
  r->l2ifl = nd6_msg_l2ifl(m, r->iff);
  return true;
}

}  // namespace

extern "C" {

int nd6_ns_input(struct mbuf *m, int off, int len, iff_t *iff) {
  nbr_msg r = {};
  r.iff = iff;
  bool bad = false;
  if (!nbr_common(&m, off, len, "nd6_ns_input", &r, &bad)) {
    if (!bad) return 0;
  } else {
    bool dad = is_any(r.src);
    if (dad && !is_solicited_node(r.dst)) {
      kern_log(LOG_INFO, "nd6_ns_input: bad DAD packet (wrong ip6 dst)\n");
      bad = true;
    } else if (r.target[0] == 0xff) {
      kern_log(LOG_INFO, "nd6_ns_input: bad NS target (multicast)\n");
      bad = true;
    }
    if (!bad) {
      if (!nbr_options(m, off, len, "nd6_ns_input", &r)) return 0;
      if (nd6_msg_gate(m, off, r.iff, &r.opts, ND6_GATE_NEIGHBOUR, r.target, r.l2ifl)) return 1;
      int lllen = 0;
      const uint8_t *lladdr = lladdr_opt(r.opts, ND_OPT_SOURCE_LINKADDR, &lllen);
      if (dad && lladdr != nullptr) {
        kern_log(LOG_INFO, "nd6_ns_input: bad DAD packet (link-layer address option)\n");
        bad = true;
      } else {
        bool include = r.dst[0] == 0xff;
        const uint8_t *proxy = nullptr;
        bool anycast = false;
        // What answers for the target: an address of the family, or the
        // address record of the receive next hop the target leads to; a
        // neighbour next hop the router answers for with its rewrite's
        // address; else a proxied route with the device's own address.
        ifa_t *ifa = in6_ifaget(r.iff, nullptr, 0, r.target, 128);
        struct rtb *rtb = nd6_rtb(r.iff);
        bool answer = true, proxied_nh = false;
        if (ifa == nullptr && rtb != nullptr) {
          struct rtentry *rt = ip6_rtmatch(IP6_RTM_IFROUTE, r.target, unit_index(r.iff), rtb);
          rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
          if (nh != nullptr && nh->rnh_type == RNH_RECEIVE) {
            ifa = nh->rnh_ifa;
          } else if (nh != nullptr && nh->rnh_type == RNH_DISCARD) {
            proxy = nd6_rnh_mac(nh);
            proxied_nh = true;
          }
        }
        if (ifa != nullptr) {
          auto *ia = reinterpret_cast<struct in6_ifaddr *>(ifa);
          if (ia->ia6_state & IN6_IFF_DUPLICATED) {
            answer = false;
          } else if (ia->ia6_state & IN6_IFF_TENTATIVE) {
            if (dad) nd6_dad_ns_input(ifa);
            if (nd6_debug) kern_log(LOG_DEBUG, "Dropped NS. ifa %s is marked tentative\n", ip6_sprintf(r.target));
            answer = false;
          } else {
            anycast = (ia->ia6_state & kAnycast) != 0;
            proxy = nd6_ifa_virtual_mac(ifa);
          }
        } else if (!proxied_nh) {
          struct rtentry *pr = rtb != nullptr ? ip6_rtmatch(IP6_RTM_USABLE, r.target, unit_index(r.iff), rtb) : nullptr;
          answer = pr != nullptr && (pr->rt_flags & kRouteProxied) != 0;  // with the device's own address
        }
        if (answer) {
          int flags = (!anycast && include ? ND6_NA_OVERRIDE : 0) | (ip6_forwarding ? ND6_NA_ROUTER : 0);
          if (dad) {
            nd6_na_output(r.iff, kAllNodes, r.target, flags, include, proxy);
          } else if (nd6_cache_lladdr(r.iff, r.target, r.src, lladdr, lllen, ND_NEIGHBOR_SOLICIT, 0, r.l2ifl,
                                      r.opts.nd_opts_snd) != 0) {
            nd6_na_output(r.iff, r.src, r.target, flags | ND6_NA_SOLICITED, include, proxy);
          }
        }
        m_freem(m);
        return 0;
      }
    }
  }
  if (nd6_debug) {
    kern_log(LOG_ERR, "nd6_ns_input: src=%s\n", ip6_sprintf(r.src));
    kern_log(LOG_ERR, "nd6_ns_input: dst=%s\n", ip6_sprintf(r.dst));
    kern_log(LOG_ERR, "nd6_ns_input: tgt=%s\n", ip6_sprintf(r.target));
  }
  icmp6stat.icp6s_badns++;
  m_freem(m);
  return 0;
}

int nd6_na_input(struct mbuf *m, int off, int len, iff_t *iff) {
  nbr_msg r = {};
  r.iff = iff;
  bool bad = false;
  if (!nbr_common(&m, off, len, "nd6_na_input", &r, &bad)) {
    if (!bad) return 0;
  } else if (r.target[0] == 0xff) {
    kern_log(LOG_ERR, "nd6_na_input: invalid target address %s\n", ip6_sprintf(r.target));
    bad = true;
  } else if ((r.flags & ND6_NA_SOLICITED) && r.dst[0] == 0xff) {
    kern_log(LOG_ERR, "nd6_na_input: a solicited adv is multicasted\n");
    bad = true;
  } else {
    if (!nbr_options(m, off, len, "nd6_na_input", &r)) return 0;
    if (nd6_msg_gate(m, off, r.iff, &r.opts, ND6_GATE_NEIGHBOUR, r.target, r.l2ifl)) return 1;
    int lllen = 0;
    const uint8_t *lladdr = lladdr_opt(r.opts, ND_OPT_TARGET_LINKADDR, &lllen);
    if (lladdr != nullptr && (lladdr[0] & 1) != 0) {
      kern_log(LOG_INFO, "nd6_na_input: invalid target link-layer address\n");
      bad = true;
    } else {
      int taken = 0;
      if (ifa_t *ifa = in6_ifaget(r.iff, nullptr, 0, r.target, 128)) {
        if (reinterpret_cast<struct in6_ifaddr *>(ifa)->ia6_state & IN6_IFF_TENTATIVE) nd6_dad_na_input(ifa);
      } else if (struct rtb *rtb = nd6_rtb(r.iff)) {
        struct rtentry *rt = ip6_rtmatch(IP6_RTM_IFROUTE, r.target, unit_index(r.iff), rtb);
        if (rt != nullptr && rt->rt_nh != nullptr && nd6_is_neighbor_type(rt->rt_nh))
          taken = nd6_na_update(reinterpret_cast<struct nd6nh *>(rt->rt_nh), lladdr, r.l2ifl, r.flags,
                                r.opts.nd_opts_snd);
      }
      m_freem(m);
      return taken;
    }
  }
  icmp6stat.icp6s_badna++;
  m_freem(m);
  return 0;
}

}  // extern "C"
