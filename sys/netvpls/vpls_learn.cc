// MAC learning of VPLS instances. A learned address is an entry in its
// instance's learn tree, on its unit's list and a MAC route of the
// instance's table through the unit's next hop; learning is bounded by
// the instance's and the unit's limits, a daemon's own MAC routes are only
// booked, and after a switchover every unit and instance is brought within
// its limits again.

#include "netvpls/vpls_learn.h"
#include "netvpls/vpls_aging.h"

#include "net/if_family.h"
#include "net/if_var.h"
#include "net/route_table.h"
#include "net/rt_resolve.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_stat.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/qrv_ratelimit.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// An entry counts here while its la_replies is nonzero, so code that cancels an entry's aging
// timer must lower this as well.
uint32_t num_vpls_aging_timers;

namespace {

constexpr int kFlushLearned = 7;
// The two length bytes and the longest address: 2 + 10 = 12 bytes.
constexpr uint16_t kKeyMax = 2 + VPLS_L2ADDR_MAX;
constexpr uint8_t kNhKind = 2, kNhRequestType = 7;
constexpr uint32_t kNhFlag = 0x10;
constexpr uint8_t kVpnTunnelDevice = 24;
constexpr unsigned kRecHead = 8;  // unit index, address length, op, flags

// The key follows the tree node: its length, then the address.
constexpr uint16_t kKeyOff =
    static_cast<uint16_t>(offsetof(struct learn_l2addr, la_len) - offsetof(struct learn_l2addr, la_node) -
                          sizeof(struct patnode));

// One throttle shared by all units and instances, so a storm of duplicates on one unit also
// silences the message for others.
struct qrv_ratelimit dup_limit = {{0, 0}, 0, 10000, 0, 0, 0, 0};

// Steps back from the embedded tree node to its entry; NULL stays NULL, so the result of a tree
// search can be passed straight in.
struct learn_l2addr *of_node(struct patnode *n) {
  return n != nullptr ? reinterpret_cast<struct learn_l2addr *>(reinterpret_cast<char *>(n) -
                                                                offsetof(struct learn_l2addr, la_node))
                      : nullptr;
}

// Builds the same bytes an entry holds in la_len and la_addr, the length in host order. A 6-byte
// MAC gives an 8-byte key, and addresses of different lengths never compare equal.
void make_key(uint8_t *key, const uint8_t *addr, uint16_t len) {
  memcpy(key, &len, 2);
  memcpy(key + 2, addr, len);
}

const char *text(const uint8_t *addr, unsigned len, char (&buf)[256]) {
  print_vpls_l2_addr(addr, len, buf, sizeof buf);
  return buf;
}

// An entry without a route counts as not static, so the instance's age-out may take it.
bool is_static(const struct learn_l2addr *e) { return e->la_rt != nullptr && (e->la_rt->rt_flags & VPLS_RTF_STATIC); }

struct iff *unit_family(uint32_t ifl) { return rt_iff_lookup(AF_VPLS, ifl); }

struct rtb *family_table(const struct iff *iff) { return rt_table_get(iff->iff_af, iff->iff_rtb_id); }

// The instance of an entry: its route's table, else its unit's.
struct rtb *entry_table(const struct learn_l2addr *e) {
  if (e->la_rt != nullptr) return rt_table_get(AF_VPLS, e->la_rt->rt_table_id);
  struct iff *iff = unit_family(e->la_ifl);
  if (iff == nullptr) {
    vpls_stat.vps_noifl++;
    return nullptr;
  }
  return family_table(iff);
}

// The instance's table and record are both there: 0, else ENOENT, counted.
int instance_ok(const struct rtb *rtb) {
  if (rtb == nullptr) {
    vpls_stat.vps_nortb++;
    return ENOENT;
  }
  if (get_vpls_rtb_aux(rtb->rtb_id) == nullptr) {
    vpls_stat.vps_noaux++;
    return ENOENT;
  }
  return 0;
}

// The unit's next hop for its learned routes, with the answer's flag.
int unit_nh(struct rtb *rtb, struct iff *iff, uint32_t index, rnh_t **nh, uint32_t *flags) {
  *nh = nullptr;
  *flags = 0;
  // Callers may use *nh only after a 0 return: a family without a next-hop request gives
  // EOPNOTSUPP, and a request that succeeds without a next hop is turned into ENOENT below.
  if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr) return EOPNOTSUPP;
  const uint32_t unit = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
  int error = iff->iff_procs->nhrequest(rtb, iff, kNhKind, 0, 0, nullptr, index, unit, kNhRequestType, flags, nullptr,
                                        nh);
  if (error == 0 && *nh == nullptr) error = ENOENT;
  return error;
}

// A route replaced by a copy through `nh`; the old one is released.
rtentry_t *repoint(struct rtb *rtb, rtentry_t *old, rnh_t *nh) {
  // The copy is made before the old route is touched, so on NULL the old route is still valid and
  // still the caller's. On success the old pointer is dead, and an entry that held it must take
  // the returned one.
  rtentry_t *rt = rt_change(rtb, old, nh);
  if (rt == nullptr) return nullptr;
  rts_rt_ifstate_detach(rtb, old);
  rt_free(old);
  return rt;
}

// Off its unit's list, when the unit still has its record.
void unlink(struct learn_l2addr *e) { vpls_iff_aux_learnt_unlink(vpls_iff_aux_table(e->la_ifl), e); }

// The common end of an entry. It leaves the tree before its route is deleted, so a lookup made
// during the route's deletion no longer finds it. rtb may be NULL, and then the route stays.
void drop(struct vpls_rtb_aux *a, struct learn_l2addr *e, struct rtb *rtb, int delete_route) {
  // The count falls only when the node really was in the tree, and it cannot wrap below zero.
  if (patricia_delete(&a->vaux_learn_tree, &e->la_node) && a->vaux_num_learnt > 0) a->vaux_num_learnt--;
  if (delete_route && e->la_rt != nullptr && rtb != nullptr) rt_delete(rtb, e->la_rt);
  unlink(e);
  free(e, M_IFADDR);
}

// Walk callback that empties a table of its MAC routes, sparing those marked as not learnt and
// static source MACs. The entry is freed first, while its route can still be read. The route goes
// even when no entry was found for it.
int vpls_learn_rt_delete(void *arg, rtentry_t *rt) {
  auto *rtb = static_cast<struct rtb *>(arg);
  if (rtb->rtb_af != AF_VPLS || (rt->rt_flags & VPLS_RTF_NOT_LEARNT) || rt->rt_type == VPLS_RT_STATIC_SMAC) return 0;
  (void)update_vpls_learning(rtb, 3, rt);
  rt_delete(rtb, rt);
  return 0;
}

// Brings a unit within its limit after a switchover.
int unit_within_limits(void *, struct vpls_iff_aux *aux) {
  // A unit that is down or being flushed loses all its non-static MACs; any other unit loses only
  // its excess, the oldest first.
  struct iff *iff = aux->viff_iff;
  if (iff == nullptr) return 0;
  const uint32_t before = aux->viff_num_learnt;
  int error = 0;
  const bool flush = aux->viff_mac_flush != 0;
  if (aux->viff_status_down != 0 || flush) {
    if (before == 0) {
      aux->viff_mac_flush = 0;  // nothing to flush
    } else {
      error = vpls_delete_iff_learnt_routes(iff, -1, 1);
      // A flush that removed nothing is over; one that removed entries
      // ends when every client has seen their deletes.
      if (flush && aux->viff_num_learnt == before) aux->viff_mac_flush = 0;
      else if (flush) aux->viff_flush_mark = aux->viff_flush_count;
    }
  } else if (aux->viff_max_learn != 0 && aux->viff_num_learnt > aux->viff_max_learn) {
    // With a limit of 100 and 120 learned, 20 entries go. A limit of 0 means no limit here.
    error = vpls_delete_iff_learnt_routes(iff, static_cast<int32_t>(aux->viff_num_learnt - aux->viff_max_learn), 1);
  }
  // ENOENT only says that the list ended before the count was met, as when the remaining entries
  // are static.
  if (error == ENOENT) error = 0;
  if (error != 0 && vpls_debug)
    kern_log(LOG_DEBUG,
             "%s: VPLS failed to delete routes for iff %s.%d, prev_learnt=%d, curr_learnt=%d, check statics err=%d\n",
             "sysctl_mastership_vpls", iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr
                                           ? iff->iff_ifl->ifl_dev->ifd_name : "---",
             iff->iff_ifl != nullptr ? static_cast<int>(iff->iff_ifl->ifl_subunit) : 0, before, aux->viff_num_learnt,
             error);
  // Errors are logged but not returned, because a nonzero answer would end the table walk and
  // leave later units over their limits.
  return 0;
}

}  // namespace

extern "C" {

// Writes colon-separated hex, cut at a whole byte when the buffer is short, and always terminated
// unless size is 0. A 6-byte MAC needs 18 bytes: 12 digits, 5 colons and the terminator.
void print_vpls_l2_addr(const uint8_t *addr, unsigned len, char *buf, unsigned size) {
  static const char hex[] = "0123456789abcdef";
  unsigned at = 0;
  if (size == 0) return;
  // A first byte needs room for two digits and the terminator, a later one for a colon too. With
  // size 5 only one byte is printed; with size 6, two.
  for (unsigned i = 0; i < len && size - at >= 3; i++) {
    if (i != 0 && size - at >= 4) buf[at++] = ':';
    else if (i != 0) break;
    buf[at++] = hex[addr[i] >> 4];
    buf[at++] = hex[addr[i] & 0xf];
  }
  buf[at] = '\0';
}

void vpls_learn_tree_init(struct vpls_rtb_aux *a) { patricia_root_init(&a->vaux_learn_tree, 0, kKeyMax, kKeyOff); }

// Takes the first node again and again until the tree is empty. Only the entries go: their routes
// stay in the table.
void vpls_learn_tree_flush(struct vpls_rtb_aux *a) {
  while (struct learn_l2addr *e = of_node(patricia_find_next(&a->vaux_learn_tree, nullptr))) {
    // The timer holds a pointer to the entry, so it must be cancelled before the entry is freed.
    if (e->la_replies != 0) {
      untimeout(learn_timeout, e, e->la_timer);
      num_vpls_aging_timers--;
    }
    drop(a, e, nullptr, 0);
  }
}

// Exact match on length and address. The length check keeps the copy within the 12-byte key
// buffer.
struct learn_l2addr *vpls_learn_lookup(struct vpls_rtb_aux *a, const uint8_t *addr, uint16_t len) {
  if (a == nullptr || len > VPLS_L2ADDR_MAX) return nullptr;
  uint8_t key[kKeyMax];
  make_key(key, addr, len);
  return of_node(patricia_get(&a->vaux_learn_tree, static_cast<uint16_t>(2 + len), key));
}

// Makes an entry and ties it to a route: the caller's when `route` is given, else one found or
// added here. An address known on another unit is moved. The entry joins the tree, then the unit's
// list, and gets its route last, so a failure in between can be undone by freeing the entry.
int vpls_learn_l2addr(void *, const struct vpls_l2addr_rec *rec, rtentry_t *route) {
  const char *fn = "vpls_learn_l2addr";
  vpls_stat.vps_learn_req++;
  struct iff *iff = unit_family(rec->ifl);
  if (iff == nullptr) {
    vpls_stat.vps_noiff++;
    return ENOENT;
  }
  bool found = false;
  if (!vpls_iff_mac_learning_enabled(iff, &found)) {
    if (!found) {
      vpls_stat.vps_noiff++;
      return ENOENT;
    }
    // A unit with learning switched off still accepts configured source MACs.
    if (route == nullptr || route->rt_type != VPLS_RT_STATIC_SMAC) {
      vpls_stat.vps_learn_denied++;
      return EACCES;
    }
  }
  struct rtb *rtb = family_table(iff);
  if (rtb == nullptr) {
    vpls_stat.vps_nortb++;
    return ENOENT;
  }
  struct vpls_rtb_aux *a = get_vpls_rtb_aux(rtb->rtb_id);
  if (a == nullptr) {
    vpls_stat.vps_noaux++;
    return ENOENT;
  }
  // The route's prefix is eight bits per byte and the table holds 80.
  if (rec->len == 0 || rec->len > VPLS_L2ADDR_MAX) return EINVAL;
  char buf[256];
  bool moved = false;
  if (struct learn_l2addr *old = vpls_learn_lookup(a, rec->addr, rec->len)) {
    if (old->la_ifl == rec->ifl) {
      if (qrv_ratelimit_throttle_allows(&dup_limit))
        kern_log(LOG_ERR, "%s(): identical addr and ifl existed: addr %s, ifl %u\n", fn,
                 text(rec->addr, rec->len, buf), rec->ifl);
      vpls_stat.vps_learn_dup++;
      return EEXIST;
    }
    // Learning never moves a static address: it stays on its unit and the request fails.
    if (is_static(old)) {
      vpls_stat.vps_learn_static++;
      return EINVAL;
    }
    // The old entry goes but its route stays, to be re-targeted below. Since this lowers the
    // instance's count first, a move within a full instance passes its limit: at 100 of 100 the
    // count drops to 99, and 99 + 1 is not over.
    free_learn_l2addr(old, 0);
    vpls_stat.vps_learn_moved++;
    moved = true;
  }
  // A replicated backup books whatever it is told; sysctl_mastership_vpls enforces the limits
  // after a switchover.
  if (!qrv_backup_replicated()) {
    const bool unit_over = vpls_iff_mac_limit_reached(iff);
    const bool over = unit_over || a->vaux_num_learnt + 1 > a->vaux_max_learnt;
    bool room = false;
    // Only a static route may push out a learned one. When the unit is over, the victim comes from
    // that unit, which also frees a place in the instance; otherwise it is the first non-static
    // entry of the instance's tree.
    if (over && route != nullptr && (route->rt_flags & VPLS_RTF_STATIC))
      room = unit_over ? vpls_delete_iff_learnt_routes(iff, 1, 1) == 0 : vpls_ageout_random_learnt_routes(a, 1) == 0;
    if (over && !room) {
      if (vpls_debug)
        kern_log(LOG_DEBUG, "%s(): cannot learn MAC addr %s over ifl %u; total %u MACs in table %s - %s limit reached\n",
                 fn, text(rec->addr, rec->len, buf), rec->ifl, a->vaux_num_learnt, rtb->rtb_name,
                 unit_over ? "Interface" : "Instance");
      vpls_stat.vps_learn_limit++;
      return ENOMEM;
    }
  }
  // The zeroed memory matters: la_rt is NULL and la_replies 0, so the entry can be freed early
  // without touching a route or a timer.
  auto *e = static_cast<struct learn_l2addr *>(malloc(sizeof(struct learn_l2addr), M_IFADDR, M_NOWAIT | M_ZERO));
  if (e == nullptr) {
    kern_log(LOG_ERR, "%s(): Unable to allocate memory for le for addr %s on ifl %u\n", fn,
             text(rec->addr, rec->len, buf), rec->ifl);
    return ENOMEM;
  }
  microuptime(&e->la_time);
  e->la_ifl = rec->ifl;
  e->la_len = rec->len;
  memcpy(e->la_addr, rec->addr, rec->len);
  patricia_node_init_length(&e->la_node, static_cast<uint16_t>(2 + rec->len));
  // On failure the entry is neither counted nor on a list, so a plain free is enough.
  if (!patricia_add(&a->vaux_learn_tree, &e->la_node)) {
    free(e, M_IFADDR);
    return EEXIST;
  }
  // Counted as soon as it is in the tree, because drop() lowers the count whenever it takes a node
  // out.
  a->vaux_num_learnt++;
  uint32_t count = 0;
  int error = vpls_iff_learn_l2addr(iff, e, &count);
  rnh_t *nh = nullptr;
  uint32_t nh_flags = 0;
  if (error == 0) error = unit_nh(rtb, iff, 0, &nh, &nh_flags);
  // la_rt is still NULL here, so freeing the entry deletes no route despite the 1, and a route
  // passed in remains the caller's to delete.
  if (error != 0) {
    free_learn_l2addr(e, 1);
    return error;
  }
  const uint16_t plen = static_cast<uint16_t>(8 * rec->len);
  rtentry_t *rt = route;
  if (rt != nullptr && moved && rt->rt_ifindex != rec->ifl && !(rt->rt_flags & VPLS_RTF_STATIC)) {
    // The route the caller found still leads to the old unit: it follows
    // the address, or frames for it would keep leaving the old unit.
    rt->rt_ifindex = rec->ifl;
    // The unit index is set first so that the copy carries it. repoint releases the route passed
    // in, so from here on the live one is the entry's la_rt.
    rt = repoint(rtb, rt, nh);
  } else if (rt == nullptr) {
    uint8_t key[VPLS_L2ADDR_MAX] = {};
    memcpy(key, rec->addr, rec->len);
    rt = rn_lookup(rtb, key);  // the best match: exact when of the address's length
    // A shorter prefix can also be the best match. It must not be re-targeted, since it covers
    // other addresses, so the MAC then gets a route of its own.
    if (rt != nullptr && rt->rt_plen == plen) {
      rt->rt_ifindex = rec->ifl;
      rt = repoint(rtb, rt, nh);
    } else {
      rt = rt_add(rtb, plen, rec->addr, 0, VPLS_RT_LEARNT, rec->ifl,
                  (nh_flags & kNhFlag) ? VPLS_RTF_NH_FLAG : 0, nh, nullptr);
    }
  }
  e->la_rt = rt;
  if (rt == nullptr) return ENOMEM;
  vpls_stat.vps_learned++;
  if (vpls_debug)
    kern_log(LOG_DEBUG, "%s(): learnt VPLS rt %s/%u over ifl %u in iff %u; tot %u in table %s\n", fn,
             text(rec->addr, rec->len, buf), plen, rec->ifl, count, a->vaux_num_learnt, rtb->rtb_name);
  return 0;
}

// Cancels the timer, then finds the instance through the entry's route, so it must be called while
// that route still exists.
void free_learn_l2addr(struct learn_l2addr *e, int delete_route) {
  if (e->la_replies != 0) {
    untimeout(learn_timeout, e, e->la_timer);
    num_vpls_aging_timers--;
    e->la_replies = 0;
    if (vpls_debug)
      kern_log(LOG_DEBUG, "%s(): num_vpls_aging_timers decreased to %u \n", "free_learn_l2addr",
               num_vpls_aging_timers);
  }
  struct rtb *rtb = entry_table(e);
  struct vpls_rtb_aux *a = rtb != nullptr ? get_vpls_rtb_aux(rtb->rtb_id) : nullptr;
  if (rtb == nullptr) vpls_stat.vps_nortb++;
  else if (a == nullptr) vpls_stat.vps_noaux++;
  if (a == nullptr) {
    // No instance holds it any more (its removal dropped its tree): only
    // the unit does.
    unlink(e);
    free(e, M_IFADDR);
    return;
  }
  drop(a, e, rtb, delete_route);
}

// Victims are taken in key order from the start of the tree, neither at random nor by age. Static
// entries are skipped, and ENOENT tells that fewer than `count` could go.
int vpls_ageout_random_learnt_routes(struct vpls_rtb_aux *a, uint32_t count) {
  struct rtb *rtb = rt_table_get(AF_VPLS, a->table_id);
  uint32_t done = 0;
  char buf[256];
  for (struct learn_l2addr *e = of_node(patricia_find_next(&a->vaux_learn_tree, nullptr)), *next;
       e != nullptr && done < count; e = next) {
    // The successor is found before the entry is freed, as the search starts from the entry's own
    // node.
    next = of_node(patricia_find_next(&a->vaux_learn_tree, &e->la_node));
    if (is_static(e)) continue;
    if (vpls_debug)
      kern_log(LOG_DEBUG, "%s(): aging VPLS rt %s/%u over ifl %u due to overlimit in table %s \n",
               "vpls_ageout_random_learnt_routes", text(e->la_addr, e->la_len, buf), 8u * e->la_len, e->la_ifl,
               a->name);
    free_learn_l2addr(e, 1);
    (void)rtb;
    vpls_stat.vps_aged++;
    vpls_stat.vps_learn_limit++;
    done++;
  }
  return done < count ? ENOENT : 0;
}

// Clears a unit's learned MACs, static ones included. On a replicated backup this happens only for
// units on a device of kind kVpnTunnelDevice; for others it returns 0 and leaves the entries.
int vpls_learn_iff_delete(struct iff *iff) {
  if (iff == nullptr) {
    vpls_stat.vps_noiff++;
    return EINVAL;
  }
  if (iff->iff_ifl == nullptr) {
    vpls_stat.vps_noifl++;
    return EINVAL;
  }
  const ifd_t *dev = iff->iff_ifl->ifl_dev;
  if (qrv_backup_replicated() && (dev == nullptr || dev->ifd_media.ifd_link != kVpnTunnelDevice)) return 0;
  const int error = vpls_delete_iff_learnt_routes(iff, -1, 0);
  return error == ENOENT ? 0 : error;
}

int change_learn_l2addr(struct learn_l2addr *e, rnh_t *nh, uint32_t flags) {
  struct rtb *rtb = entry_table(e);
  if (int error = instance_ok(rtb)) return error;
  if (e->la_rt == nullptr) return ENOENT;
  // The flag is set on the old route before repoint copies it, so the new route carries it too.
  if (flags & kNhFlag) e->la_rt->rt_flags |= VPLS_RTF_NH_FLAG;
  else e->la_rt->rt_flags &= ~VPLS_RTF_NH_FLAG;
  rtentry_t *rt = repoint(rtb, e->la_rt, nh);
  if (rt == nullptr) return ENOMEM;
  e->la_rt = rt;
  return 0;
}

// Keeps the learn tree in step with a route change made by others: op 1 for an added route, 2 for
// a changed one, 3 for a deleted one. The caller keeps charge of the route. With user-space
// learning on it does nothing.
int update_vpls_learning(struct rtb *rtb, int op, rtentry_t *rt) {
  if (vpls_user_learning_on) return 0;
  struct vpls_rtb_aux *a = get_vpls_rtb_aux(rtb->rtb_id);
  if (a == nullptr) {
    vpls_stat.vps_noaux++;
    return ENOENT;
  }
  // Prefix bits are rounded up to whole bytes: 48 gives 6, and so does 42.
  const uint16_t len = static_cast<uint16_t>((rt->rt_plen + 7) / 8);
  if (len > VPLS_L2ADDR_MAX) return EINVAL;
  const auto *addr = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  struct learn_l2addr *e = vpls_learn_lookup(a, addr, len);
  int error = 0;
  switch (op) {
    case 1:
    case 2:
      if (op == 1 && e != nullptr) {
        error = EEXIST;
        break;
      }
      if (op == 2 && e == nullptr) {
        error = ENOENT;
        break;
      }
      // The unit is unchanged, so only the route pointer is renewed. This reads the entry's
      // previous route, which must not have been freed yet.
      if (op == 2 && e->la_rt != nullptr && e->la_rt->rt_ifindex == rt->rt_ifindex) {
        e->la_rt = rt;
        break;
      }
      if (rt->rt_ifindex == 0) {
        error = EINVAL;
        break;
      }
      {
        // For op 2 the entry still names the old unit, so vpls_learn_l2addr treats this as a move,
        // with the limits of the new unit applied.
        struct vpls_l2addr_rec rec = {};
        rec.ifl = rt->rt_ifindex;
        rec.len = len;
        rec.op = VPLS_L2ADDR_LEARN;
        memcpy(rec.addr, addr, len);
        error = vpls_learn_l2addr(nullptr, &rec, rt);
      }
      break;
    case 3:
      if (e == nullptr) error = ENOENT;
      else free_learn_l2addr(e, 0);
      break;
    default: error = EOPNOTSUPP;
  }
  if (error != 0 && vpls_debug) {
    char buf[256];
    kern_log(LOG_DEBUG, "%s: learn op %d for %s over ifl %d err=%d\n", "update_vpls_learning", op,
             text(addr, len, buf), rt->rt_ifindex, error);
  }
  return error;
}

// Adds (op 1) or removes (op 3) a configured source MAC. The request holds the unit index at byte
// 0, the address length at byte 4 and the address from byte 8; `route` hands the route out on an
// add and back in on a delete.
int vpls_update_static_smac(const uint8_t *req, unsigned len, int op, uint32_t nh_index, void **route) {
  struct vpls_l2addr_rec rec = {};
  if (req == nullptr || len < kRecHead) return EINVAL;
  memcpy(&rec.ifl, req, 4);
  memcpy(&rec.len, req + 4, 2);
  // A 6-byte address needs a request of at least 8 + 6 = 14 bytes.
  if (rec.len == 0 || rec.len > VPLS_L2ADDR_MAX || kRecHead + rec.len > len) return EINVAL;
  rec.op = VPLS_L2ADDR_LEARN;
  memcpy(rec.addr, req + kRecHead, rec.len);
  struct iff *iff = unit_family(rec.ifl);
  if (iff == nullptr) {
    vpls_stat.vps_noiff++;
    return ENOENT;
  }
  if (vpls_user_learning_on) {
    // The daemon learns: it reads the peer's MAC from the family.
    iff_change(iff);
    return 0;
  }
  struct rtb *rtb = family_table(iff);
  if (int error = instance_ok(rtb)) return error;
  if (op == 3) {
    if (route == nullptr || *route == nullptr) return EINVAL;
    auto *rt = static_cast<rtentry_t *>(*route);
    // The entry is freed before its route, because freeing it reads the route. The route goes even
    // when this fails, and the error is still returned.
    const int error = update_vpls_learning(rtb, 3, rt);
    rt_delete(rtb, rt);
    *route = nullptr;
    return error;
  }
  if (op != 1) return EOPNOTSUPP;
  rnh_t *nh = nullptr;
  uint32_t nh_flags = 0;
  if (int error = unit_nh(rtb, iff, nh_index, &nh, &nh_flags)) return error;
  const uint16_t plen = static_cast<uint16_t>(8 * rec.len);
  uint8_t key[VPLS_L2ADDR_MAX] = {};
  memcpy(key, rec.addr, rec.len);
  // An existing static route for the address wins with EEXIST. A learned one gives way, its entry
  // first and then the route.
  if (rtentry_t *old = rn_lookup(rtb, key); old != nullptr && old->rt_plen == plen) {
    if (old->rt_flags & VPLS_RTF_STATIC) return EEXIST;
    if (int error = update_vpls_learning(rtb, 3, old)) return error;
    rt_delete(rtb, old);
  }
  const uint16_t flags = (nh_flags & kNhFlag) ? VPLS_RTF_STATIC | VPLS_RTF_NH_FLAG : VPLS_RTF_STATIC;
  rtentry_t *rt = rt_add(rtb, plen, rec.addr, 0, VPLS_RT_STATIC_SMAC, rec.ifl, flags, nh, nullptr);
  if (rt == nullptr) return ENOMEM;
  // The static flag lets this push out a learned MAC at a limit. If booking fails the new route is
  // removed again, so no static route stays without an entry.
  if (int error = update_vpls_learning(rtb, 1, rt)) {
    rt_delete(rtb, rt);
    return error;
  }
  if (route != nullptr) *route = rt;
  return 0;
}

int rt_request_vpls_update(struct rtb *rtb, int op, rtentry_t *new_rt, rtentry_t *old_rt) {
  if (rtb->rtb_af != AF_VPLS || vpls_user_learning_on) return 0;
  // A delete is booked by the route that goes, falling back to new_rt when no old one is given.
  rtentry_t *rt = op == 3 ? (old_rt != nullptr ? old_rt : new_rt) : new_rt;
  if (rt == nullptr || (rt->rt_flags & VPLS_RTF_NOT_LEARNT)) return 0;
  return update_vpls_learning(rtb, op, rt);
}

int delete_learnt_routes(struct rtb *rtb, int request) {
  if (request != kFlushLearned) return EOPNOTSUPP;
  if (rtb->rtb_ops == nullptr) return 0;
  // A table marked deleted may go with its last route: not during the walk.
  const bool set_here = !(rtb->rtb_flags & RTBF_DONT_FREE);
  rtb->rtb_flags |= RTBF_DONT_FREE;
  const int error = rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_ALL, 0, nullptr, vpls_learn_rt_delete, rtb);
  if (set_here) rtb->rtb_flags &= ~RTBF_DONT_FREE;
  // Must follow the clearing of the flag, and the table may be gone afterwards, so it is not
  // touched again.
  nuke_rtb_if_required(rtb);
  return error;
}

// Units are trimmed first, which also lowers their instances' counts; only the excess that remains
// is then aged out per instance.
int sysctl_mastership_vpls(void *) {
  (void)vpls_iff_aux_table_walk(unit_within_limits, nullptr);
  for (struct rtb *rtb = nullptr;;) {
    uint16_t after = rtb != nullptr ? rtb->rtb_id : 0;
    struct rtb *next = nullptr;
    // Table 0 is fetched directly, since the search that follows only returns tables after a given
    // id.
    if (rtb == nullptr) next = rt_table_get(AF_VPLS, 0);
    if (next == nullptr) {
      uint16_t idx = after;
      next = static_cast<struct rtb *>(rt_ift_getnext(&rt_table_list[AF_VPLS], false, after, &idx));
    }
    if (next == nullptr) break;
    rtb = next;
    struct vpls_rtb_aux *a = get_vpls_rtb_aux(rtb->rtb_id);
    if (a == nullptr) {
      if (vpls_debug)
        kern_log(LOG_DEBUG, "%s(): No aux-data for rtbl %s (id %u)\n", "sysctl_mastership_vpls", rtb->rtb_name,
                 rtb->rtb_id);
      continue;
    }
    if (a->vaux_num_learnt > a->vaux_max_learnt) {
      // With 1030 learned and a limit of 1000, 30 entries are asked for. Fewer may go when static
      // ones fill the table, and that is accepted.
      const uint32_t excess = a->vaux_num_learnt - a->vaux_max_learnt;
      if (vpls_debug)
        kern_log(LOG_DEBUG, "%s(): max learnt limit %d, current learnt %d; aging out %d learnt routes from table %s\n",
                 "sysctl_mastership_vpls", a->vaux_max_learnt, a->vaux_num_learnt, excess, rtb->rtb_name);
      (void)vpls_ageout_random_learnt_routes(a, excess);
    }
  }
  return 0;
}

}  // extern "C"
