// Bridge domains: the index table and the key tree, creation on the master
// and the backup, changes, point changes, deletion deferred while routes
// or member nodes hold a domain, and the walks over a domain's members.

#include "netvpls/vpls_bd.h"

#include "idl/bdopt_idl.h"
#include "idl/rts_idl.h"
#include "libkern/itable.h"
#include "net/nh_mcast.h"
#include "net/route.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_bd.h"
#include "netvpls/vpls_hw.h"
#include "net/if_var.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_rtb.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/reboot.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Keeps every bridge domain in two places, a table by index and a tree by instance and name, and
// drives it from allocation to release. A delete request just marks the domain; the removal runs
// once the mark is set, the route count is zero and the member list is empty, so unreferencing a
// route or calling bd_try_delete can be what frees it. Domains of instances without the VRTB_F_BD
// flag are private: they are neither reported nor replicated, and the public walks skip them. The
// master picks indexes and generations itself, while a backup follows those it is given.
int bd_kern_log;
uint32_t bd_gbl_generation;

namespace {

struct itable16 *bridge_domain_table;
struct patroot bridge_domain_root;
bd_ifbd_callback_t bd_ifbd_callback;
uint16_t bd_dump_index = BD_INDEX_NONE;  // the domain debug.bd.dump shows

// Vlan ids with a meaning of their own in the outer tag.
constexpr uint16_t kVlanNone = 0x0fff, kMarker0 = 0x1fff, kMarker1 = 0x2fff;
// Upgrade states in which a backup allocates indexes itself.
constexpr int kIssuFirst = 49, kIssuLast = 191;
// A member that can carry a domain's frames: a VE unit with its pseudowire,
// another unit whose device and unit are up.
constexpr uint8_t kVeLink = 20, kVeLink2 = 31;
constexpr uint8_t kDeviceDown = 0x3;
constexpr uint32_t kUnitDown = 0x100f;
constexpr uint16_t kCfgBits[] = {0x1, 0x2, 0x4, 0x8, 0x10};

// The cast holds only while the tree node is the first member of the domain. A null node gives a
// null domain, which the callers rely on at the end of a walk.
struct bridge_domain *of_node(struct patnode *n) { return reinterpret_cast<struct bridge_domain *>(n); }

const char *members_word(const struct bridge_domain *bd) { return bd->bd_members == nullptr ? "empty" : "not-empty"; }

void report_change(struct bridge_domain *bd) {
  (void)rts_bd_report(2, bd);
  rts_bd_ifstate_change(bd);
}

void store_filters(struct bridge_domain *bd, const struct bdtlv_filter_index &f) {
  bd->bd_filter_index[0] = f.filt1;
  bd->bd_filter_index[1] = f.filt2;
  for (int i = 0; i < 4; i++) bd->bd_filter_index[2 + i] = f.filters[i];
}

// The domain at an index; asserts that the table and the record agree.
struct bridge_domain *at(uint16_t index) {
  struct bridge_domain *bd = bd_lookup_index(index);
  if (bd != nullptr) MPASS4(index == bd->bd_index, "bd_idx == bd->bd_index", "netvpls/vpls_bd", __LINE__);
  return bd;
}

// Also used on a half-built domain, hence the test of the member pointer.
void free_domain(struct bridge_domain *bd) {
  if (bd->bd_mnh != nullptr) free(bd->bd_mnh, M_BRIDGE_DOMAIN);
  free(bd, M_BRIDGE_DOMAIN);
}

// Finds the first domain with an index above the given one. Passing the index of the last result
// continues the walk, so a caller needs no other state, but that domain must still exist when its
// index is read.
struct bridge_domain *first_from(uint16_t after, bool skip_private) {
  uint16_t i = 0;
  auto *bd = static_cast<struct bridge_domain *>(itable16_getnext(bridge_domain_table, &after, &i, ITABLE_WALK_ALL));
  while (bd != nullptr && skip_private && bd->bd_private) {
    // The position is copied because the call writes the next index into the variable it would
    // otherwise read from.
    const uint16_t at_i = i;
    bd = static_cast<struct bridge_domain *>(itable16_getnext(bridge_domain_table, &at_i, &i, ITABLE_WALK_ALL));
  }
  return bd;
}

}  // namespace

extern "C" {

// A repeated call drops the old table and starts with an empty one, and also forgets the
// registered member callback.
void bridge_domain_init_index(void *) {
  if (bridge_domain_table != nullptr) (void)itable16_destroy(bridge_domain_table);
  bridge_domain_table = itable16_create(1, 0);
  if (bridge_domain_table == nullptr) panic("Could not create Bridge domain table");
  itable16_set_maxindex(bridge_domain_table, BD_INDEX_MAX);
  patricia_root_init(&bridge_domain_root, 0, BD_KEYLEN, 0);
  bd_ifbd_callback = nullptr;
}

struct bridge_domain *bd_lookup_index(uint16_t index) {
  if (index == BD_INDEX_NONE) return nullptr;
  return static_cast<struct bridge_domain *>(itable16_lookup(bridge_domain_table, &index));
}

struct bridge_domain *bd_getnext(uint16_t index) {
  if (index == BD_INDEX_NONE) return nullptr;
  return first_from(index, true);
}

struct bridge_domain *bd_get_by_key(const uint8_t *key) {
  return of_node(patricia_get(&bridge_domain_root, BD_KEYLEN, key));
}

struct bridge_domain *bd_getnext_by_key(const uint8_t *key) {
  struct patnode *n = patricia_getnext(&bridge_domain_root, BD_KEYLEN, key, false);
  while (n != nullptr && of_node(n)->bd_private) n = patricia_find_next(&bridge_domain_root, n);
  return of_node(n);
}

void bd_make_key(uint16_t rtb_id, const char *name, uint8_t key[BD_KEYLEN]) {
  // The compare covers the full key length, so the bytes behind the name must be zero. The
  // domain's own name field matches because its record is allocated zeroed.
  memset(key, 0, BD_KEYLEN);
  memcpy(key, &rtb_id, 2);
  strlcpy(reinterpret_cast<char *>(key + 2), name, BD_NAMESIZ);
}

int bd_alloc_index(uint16_t index, const char *name, uint16_t rtb_id, const struct bd_params *p,
                   struct bridge_domain **out) {
  struct rtb *rtb = rt_table_get(AF_VPLS, rtb_id);
  MPASS4(rtb != nullptr, "vpls_rtb", "netvpls/vpls_bd", __LINE__);
  struct vpls_rtb *v = vpls_rtb_of(rtb);
  MPASS4(v != nullptr, "vpls_rtb_aux", "netvpls/vpls_bd", __LINE__);
  // An instance without this flag gets a private domain, which takes no generation number and is
  // neither reported nor attached to a replication record.
  const bool implicit = !(v->vrtb_flags & VRTB_F_BD);

  auto *bd = static_cast<struct bridge_domain *>(
      malloc(sizeof(struct bridge_domain), M_BRIDGE_DOMAIN, M_NOWAIT | M_ZERO));
  if (bd == nullptr) return ENOMEM;
  bd->bd_mnh = static_cast<struct mnh_member **>(malloc(sizeof(struct mnh_member *), M_BRIDGE_DOMAIN, M_NOWAIT | M_ZERO));
  if (bd->bd_mnh == nullptr) {
    free_domain(bd);
    return ENOMEM;
  }
  int error;
  if (!qrv_backup_replicated()) {
    // On the master the index passed in is no request: the table chooses one and writes it back.
    error = itable16_alloc(bridge_domain_table, bd, &index, ITABLE_PUBLIC);
    if (error == 0 && !implicit) bd->bd_generation = ++bd_gbl_generation;
  } else {
    if (bd_lookup_index(index) != nullptr) {
      error = EEXIST;
    } else if (index == BD_INDEX_NONE) {
      // A backup without a given index allocates one itself in the upgrade states 49 to 191, ends
      // included; in other states the request fails with ENOENT.
      error = issu_state >= kIssuFirst && issu_state <= kIssuLast
                  ? itable16_alloc(bridge_domain_table, bd, &index, ITABLE_PUBLIC)
                  : ENOENT;
    } else {
      // An index still held after a delete is refused like a used one, since clients may not have
      // read that delete yet.
      error = itable16_is_held(bridge_domain_table, &index) ? EEXIST : itable16_insert(bridge_domain_table, bd, &index);
    }
    if (error == 0 && !implicit) {
      bd->bd_generation = p->bp_generation;
      // The counter follows the highest generation seen. If it stands at 7 and a domain arrives
      // with 12, it becomes 12, and the first domain created after a change to master gets 13.
      if (bd_gbl_generation < p->bp_generation) bd_gbl_generation = p->bp_generation;
    }
    if (error == 0) {
      bd->bd_re_token = p->bp_re_token;
      bd->bd_mlp_token = p->bp_mlp_token;
    }
  }
  if (error != 0) {
    free_domain(bd);
    return error;
  }
  bd->bd_index = index;
  strlcpy(bd->bd_name, name, sizeof bd->bd_name);
  bd->bd_rtb_id = rtb_id;
  strlcpy(bd->bd_descr, p->bp_descr, sizeof bd->bd_descr);
  bd->bd_vtag = p->bp_vtag;
  bd->bd_seq = p->bp_seq;
  bd->bd_max_l2addr = p->bp_max_l2addr;
  bd->bd_route_hold_time = p->bp_route_hold_time;
  bd->bd_cfg_flags = p->bp_cfg_flags;
  bd->bd_state_flags = p->bp_state_flags;
  bd->bd_private = implicit ? 1 : 0;
  // The platform can refuse the domain. It is asked before the tree insertion, so that undoing
  // means just giving back the index and the memory.
  if (vpls_hw_vectors.vhw_bd_hook != nullptr)
    if (int e = vpls_hw_vectors.vhw_bd_hook(rtb, bd, get_vpls_rtb_aux(rtb_id)); e != 0) {
      itable16_remove(bridge_domain_table, &index);
      free_domain(bd);
      return e;
    }
  // The instance and name must be filled in by now, as they form the key the node is inserted
  // under.
  patricia_node_init_length(&bd->bd_node, BD_KEYLEN);
  // A duplicate instance and name is first noticed here, after an index was taken; that index is
  // given back at once and not held, because no client has heard of it.
  if (!patricia_add(&bridge_domain_root, &bd->bd_node)) {
    itable16_remove(bridge_domain_table, &index);
    free_domain(bd);
    return EEXIST;
  }
  mnh_init(bd->bd_mnh);
  // Counts private domains too. bd_do_delete lowers it again and uses it to tell when a deleted
  // instance has lost its last object.
  v->vrtb_nobjects++;
  if (!implicit) {
    (void)rts_bd_report(1, bd);
    rts_bd_ifstate_attach(bd);
  }
  if (bd_kern_log)
    kern_log(LOG_DEBUG, "BD: Alloc: %p (index %d, name %s)\n", static_cast<void *>(bd), bd->bd_index, bd->bd_name);
  if (out != nullptr) *out = bd;
  return 0;
}

int bd_change_index(uint16_t index, const struct bd_params *p, struct rts_msg_info **tlvs, uint32_t count,
                    struct bridge_domain **out) {
  // Whole-record changes are for the backup; the master alters single attributes through
  // bd_tlv_pointchange.
  MPASS4(qrv_backup_replicated(), "IS_REPLICATED()", "netvpls/vpls_bd", __LINE__);
  struct bridge_domain *bd = bd_lookup_index(index);
  if (bd == nullptr || bd->bd_deleted) return ENOENT;
  if (bd->bd_private) return EINVAL;
  // Name, instance, tag and tokens are fixed at creation and are not touched by a change.
  bd->bd_seq = p->bp_seq;
  bd->bd_max_l2addr = p->bp_max_l2addr;
  bd->bd_route_hold_time = p->bp_route_hold_time;
  bd->bd_cfg_flags = p->bp_cfg_flags;
  bd->bd_state_flags = p->bp_state_flags;
  for (uint32_t i = 0; tlvs != nullptr && i < count; i++)
    if (tlvs[i] != nullptr && tlvs[i]->type == BD_TLV_FILTER_INDEX) store_filters(bd, tlvs[i]->u.bdtlv_filter_index);
  report_change(bd);
  if (out != nullptr) *out = bd;
  return 0;
}

void bd_copy_parms_from_rtb(uint16_t index) {
  struct bridge_domain *bd = bd_lookup_index(index);
  if (bd == nullptr) return;
  const struct vpls_rtb_aux *a = get_vpls_rtb_aux(bd->bd_rtb_id);
  if (a == nullptr) return;
  // A private domain has no configuration of its own and mirrors its instance. An explicit domain
  // would have its settings overwritten, hence the assertion.
  MPASS4(bd->bd_private, "bd->bd_private", "netvpls/vpls_bd", __LINE__);
  const struct vpls_rtb *v = vpls_rtb_of(rt_table_get(AF_VPLS, bd->bd_rtb_id));
  MPASS4(v != nullptr, "vpls_rtb", "netvpls/vpls_bd", __LINE__);
  memcpy(&bd->bd_vtag, v->vrtb_vtag, sizeof bd->bd_vtag);
  bd->bd_max_l2addr = a->vaux_max_learnt;
  bd->bd_route_hold_time = a->vaux_route_hold_time;
  // Sets or clears one bit and leaves the rest. The instance stores learning as a prohibition, so
  // that flag is inverted on the way, while the others keep their sense.
  auto set = [](uint16_t &word, uint16_t bit, bool on) {
    word = static_cast<uint16_t>(on ? word | bit : word & ~bit);
  };
  set(bd->bd_state_flags, BD_STATE_LIMIT_REACHED, a->vaux_ml_reached != 0);
  set(bd->bd_cfg_flags, BD_CFG_LEARNING, !(v->vrtb_inst_flags & VRTB_INST_NO_LEARN));
  set(bd->bd_cfg_flags, BD_CFG_MAC_STATS, (v->vrtb_inst_flags & VRTB_INST_MAC_STATS) != 0);
  set(bd->bd_cfg_flags, BD_CFG_LIMIT_DROP, (v->vrtb_inst_flags & VRTB_INST_LIMIT_DROP) != 0);
}

int bd_tlv_pointchange(uint16_t index, struct rts_msg_info **tlvs, uint32_t count) {
  struct bridge_domain *bd = at(index);
  if (bd == nullptr) return ENOENT;
  if (bd->bd_private) return EINVAL;
  if (bd->bd_deleted) return ENOENT;
  // On a backup the filter indexes are the one attribute taken from the list. The other known
  // types are accepted without effect, and the call still reports a change.
  const bool master = !qrv_backup_replicated();
  for (uint32_t i = 0; i < count; i++) {
    const struct rts_msg_info *t = tlvs != nullptr ? tlvs[i] : nullptr;
    if (t == nullptr) return EINVAL;
    switch (t->type) {
      case BD_TLV_FILTER_INDEX:
        store_filters(bd, t->u.bdtlv_filter_index);
        break;
      case BD_TLV_SEQUENCE_NO:
        // The sum is cut to 16 bits: 65535 with an increment of 1 becomes 0.
        if (master) bd->bd_seq = static_cast<uint16_t>(bd->bd_seq + t->u.bdtlv_sequence_no.incr);
        break;
      case BD_TLV_CONFIG_FLAGS:
        if (master) {
          const struct bdtlv_config_flags &c = t->u.bdtlv_config_flags;
          // Bits outside the mask keep their value: with flags 0x3 stored, mask 0x2 and new flags
          // 0, the result is 0x1.
          for (uint16_t bit : kCfgBits)
            if (c.mask & bit) bd->bd_cfg_flags = static_cast<uint16_t>((bd->bd_cfg_flags & ~bit) | (c.flags & bit));
          // Naming learning or MAC statistics in the mask moves the sequence on by one, even if
          // both are named or the value stays the same.
          if (c.mask & (BD_CFG_LEARNING | BD_CFG_MAC_STATS)) bd->bd_seq++;
        }
        break;
      case BD_TLV_STATE_FLAGS:
        if (master && (t->u.bdtlv_state_flags.mask & BD_STATE_LIMIT_REACHED))
          bd->bd_state_flags = static_cast<uint16_t>((bd->bd_state_flags & ~BD_STATE_LIMIT_REACHED) |
                                                     (t->u.bdtlv_state_flags.flags & BD_STATE_LIMIT_REACHED));
        break;
      case BD_TLV_MAX_L2ADDR:
        if (master) bd->bd_max_l2addr = t->u.bdtlv_max_l2addr.max;
        break;
      default:
        // The list stops here; what went before stays applied, unreported.
        return EINVAL;
    }
  }
  report_change(bd);
  return 0;
}

int bd_delete_index(uint16_t index) {
  struct bridge_domain *bd = at(index);
  if (bd == nullptr || bd->bd_deleted) return ENOENT;
  // From here on changes and a second delete get ENOENT, although the index still finds the domain
  // until it is really removed.
  bd->bd_deleted = 1;
  if (bd_kern_log)
    kern_log(LOG_DEBUG, "BD Del: %p (index %d, name %s): rt: %d: ifbd: %s\n", static_cast<void *>(bd), bd->bd_index,
             bd->bd_name, bd->bd_route_refs, members_word(bd));
  // A domain in use stays, and its change is reported so that clients see the mark. The result is
  // 0 either way, so the caller cannot tell whether the memory is already gone.
  if (bd->bd_route_refs == 0 && bd->bd_members == nullptr)
    (void)bd_do_delete(bd);
  else if (!bd->bd_private)
    report_change(bd);
  return 0;
}

bool bd_would_delete(const struct bridge_domain *bd) {
  return bd->bd_deleted && bd->bd_route_refs == 0 && bd->bd_members == nullptr;
}

int bd_try_delete(struct bridge_domain *bd) {
  // The domain may be freed here, so a caller must not use its pointer afterwards.
  if (bd != nullptr && bd_would_delete(bd)) (void)bd_do_delete(bd);
  return 0;
}

int bd_do_delete(struct bridge_domain *bd) {
  struct rtb *rtb = rt_table_get(AF_VPLS, bd->bd_rtb_id);
  // The instance must still exist: its object count is lowered below, and the domain counted in it
  // has kept that above zero.
  MPASS4(rtb != nullptr, "rtb", "netvpls/vpls_bd", __LINE__);
  if (bd_kern_log)
    kern_log(LOG_DEBUG, "BD Delete: %p (index %d, name %s): rt: %d: ifbd: %s\n", static_cast<void *>(bd),
             bd->bd_index, bd->bd_name, bd->bd_route_refs, members_word(bd));
  mnh_ifl_cleanup(bd->bd_mnh);
  // Decided once, before the detach, so that token and index are treated alike.
  const bool replicated = !bd->bd_private && bd->bd_ifstate != nullptr;
  // The token and the index stay reserved until every client has read the
  // delete; without a replication record nobody will, and both go now.
  if (bd->bd_re_token != 0) {
    if (replicated) vpls_token_invalidate(bd->bd_re_token);
    else vpls_token_free(bd->bd_re_token);
  }
  if (!patricia_delete(&bridge_domain_root, &bd->bd_node))
    kern_log(LOG_ERR, "BD Delete: index %d, name %s: not in the tree\n", bd->bd_index, bd->bd_name);
  const uint16_t index = bd->bd_index;
  // An invalidated index no longer finds the domain but cannot be allocated either;
  // bd_remove_index releases it later.
  if (replicated) itable16_invalidate(bridge_domain_table, &index);
  else itable16_remove(bridge_domain_table, &index);
  if (!bd->bd_private) {
    (void)rts_bd_report(3, bd);
    rts_bd_ifstate_detach(bd);
  }
  if (struct vpls_rtb *v = vpls_rtb_of(rtb)) {
    if (v->vrtb_nobjects > 0) v->vrtb_nobjects--;
    // An instance deleted while it had domains was kept for them. Its last domain drops the
    // reference, unless the flag RTBF_DONT_FREE forbids it.
    if (v->vrtb_nobjects == 0 && (rtb->rtb_flags & RTBF_DELETED) && !(rtb->rtb_flags & RTBF_DONT_FREE))
      (void)rt_table_unref(rtb);
  }
  free_domain(bd);
  return 0;
}

void bd_remove_index(uint16_t index) {
  // Acts on a held index alone, so a call for an index with a live domain changes nothing.
  if (itable16_is_held(bridge_domain_table, &index)) itable16_remove(bridge_domain_table, &index);
}

int bd_index_taken(uint16_t index) {
  return bd_lookup_index(index) != nullptr || itable16_is_held(bridge_domain_table, &index);
}

int bd_register_ifbd_callback(bd_ifbd_callback_t fn) {
  // There is room for one callback, and the first registration stays until the next
  // initialisation.
  if (bd_ifbd_callback != nullptr) return EEXIST;
  bd_ifbd_callback = fn;
  return 0;
}

int bd_ifbd_attach(struct bridge_domain *bd, struct ifbd *b) {
  if (bd == nullptr) {
    if (bd_kern_log) kern_log(LOG_DEBUG, "%s: Invalid Bridge Domain\n", "bd_ifbd_attach");
    return EINVAL;
  }
  // The whole list is searched first, because linking a node twice would close the list into a
  // loop.
  for (const struct ifbd *m = bd->bd_members; m != nullptr; m = m->ifbd_bd_next)
    if (m == b) {
      if (bd_kern_log)
        kern_log(LOG_DEBUG, "IFBD %p is already present in Bridge Domain %d", static_cast<const void *>(b),
                 bd->bd_index);
      return EEXIST;
    }
  // New members go to the front. Each node also keeps the address of the pointer that leads to it,
  // so that it can be unlinked without knowing its predecessor.
  b->ifbd_bd_next = bd->bd_members;
  if (b->ifbd_bd_next != nullptr) b->ifbd_bd_next->ifbd_bd_prevp = &b->ifbd_bd_next;
  b->ifbd_bd_prevp = &bd->bd_members;
  bd->bd_members = b;
  // The callback gets 1 for a join and, in the detach below, 3 for a leave; both times the list is
  // already up to date.
  if (bd_ifbd_callback != nullptr) bd_ifbd_callback(bd, b, 1);
  return 0;
}

int bd_ifbd_detach(struct bridge_domain *bd, struct ifbd *b) {
  if (bd == nullptr) {
    if (bd_kern_log) kern_log(LOG_DEBUG, "%s: Invalid Bridge Domain\n", "bd_ifbd_detach");
    return EINVAL;
  }
  const struct ifbd *m = bd->bd_members;
  while (m != nullptr && m != b) m = m->ifbd_bd_next;
  // Membership is proven before the links are changed, so a node of another domain is not pulled
  // out of its own list by mistake.
  if (m == nullptr) {
    if (bd_kern_log)
      kern_log(LOG_DEBUG, "IFBD %p is not present in Bridge Domain %d", static_cast<const void *>(b), bd->bd_index);
    return ENOENT;
  }
  *b->ifbd_bd_prevp = b->ifbd_bd_next;
  if (b->ifbd_bd_next != nullptr) b->ifbd_bd_next->ifbd_bd_prevp = b->ifbd_bd_prevp;
  // Detaching the last member does not remove a domain marked as deleted; that takes a following
  // bd_try_delete.
  b->ifbd_bd_next = nullptr;
  b->ifbd_bd_prevp = nullptr;
  if (bd_ifbd_callback != nullptr) bd_ifbd_callback(bd, b, 3);
  return 0;
}

int bd_walk_all_members(uint16_t index, int (*fn)(struct ifbd *, void *), void *arg) {
  struct bridge_domain *bd = bd_lookup_index(index);
  if (bd == nullptr) {
    if (bd_kern_log) kern_log(LOG_DEBUG, "%s: Invalid Bridge Domain is %u\n", "bd_walk_all_members", index);
    return -1;
  }
  for (struct ifbd *m = bd->bd_members, *next; m != nullptr; m = next) {
    // The successor is saved so that the function may detach or free the member it is given,
    // though not the one after it. A nonzero return stops the walk with 1, and -1 means there is
    // no such domain.
    next = m->ifbd_bd_next;
    if (fn(m, arg) != 0) return 1;
  }
  return 0;
}

int bd_walk_all_ve(uint16_t index, int (*fn)(struct ifl *, void *), void *arg) {
  struct bridge_domain *bd = bd_lookup_index(index);
  if (bd == nullptr) {
    if (bd_kern_log) kern_log(LOG_DEBUG, "%s: Invalid Bridge Domain is %u\n", "bd_walk_all_ve", index);
    return -1;
  }
  for (struct ifbd *m = bd->bd_members, *next; m != nullptr; m = next) {
    next = m->ifbd_bd_next;
    // The node's own data is preferred, with the table by unit as fallback. A member with neither
    // is treated as not customer-facing and is visited.
    const struct vpls_iff_aux *aux = m->aux != nullptr ? m->aux : vpls_iff_aux_table(m->key.ifl);
    if (aux != nullptr && aux->viff_ce_facing) continue;
    if (fn(bd_get_ifbd_ifl(m), arg) != 0) return 1;
  }
  return 0;
}

struct ifl *bd_get_ifbd_ifl(const struct ifbd *b) { return b != nullptr ? ifl_lookup_index(b->key.ifl) : nullptr; }

int bd_get_any_underlying_l2_ifl(struct bridge_domain *bd, uint32_t *index) {
  if (bd == nullptr) return ENOENT;
  for (const struct ifbd *b = bd->bd_members; b != nullptr; b = b->ifbd_bd_next) {
    const struct ifl *ifl = bd_get_ifbd_ifl(b);
    const struct ifd *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
    if (ifd == nullptr) continue;
    bool usable = false;
    if (ifd->ifd_media.ifd_link == kVeLink || ifd->ifd_media.ifd_link == kVeLink2) {
      bool up = false;
      // A VE unit is judged by its own check, which must both succeed and report up; the device
      // and unit status bits decide for the others.
      usable = vpls_is_ve_ifl_up(ifl, &up) == 0 && up;
    } else {
      usable = !(ifd->ifd_status & kDeviceDown) && !(ifl->ifl_status & kUnitDown);
    }
    if (usable) {
      *index = ifl->ifl_index;
      return 0;
    }
  }
  return ENOENT;
}

void bd_route_ref(uint16_t index) {
  struct bridge_domain *bd = bd_lookup_index(index);
  if (bd == nullptr) return;
  // A held reference keeps a deleted domain alive. An unknown index is ignored, so a reference
  // taken too early is not counted.
  bd->bd_route_refs++;
  if (bd_kern_log)
    kern_log(LOG_DEBUG, "BD Ref: %p (index %d, name %s): new rt: %d\n", static_cast<void *>(bd), bd->bd_index,
             bd->bd_name, bd->bd_route_refs);
}

void bd_route_unref(uint16_t index) {
  struct bridge_domain *bd = bd_lookup_index(index);
  if (bd == nullptr) return;
  // The count stops at zero, so a surplus call cannot make it negative and block the removal,
  // which tests for exactly zero.
  if (bd->bd_route_refs > 0) bd->bd_route_refs--;
  if (bd_kern_log)
    kern_log(LOG_DEBUG, "BD Unref: %p (index %d, name %s): new rt: %d\n", static_cast<void *>(bd), bd->bd_index,
             bd->bd_name, bd->bd_route_refs);
  (void)bd_try_delete(bd);
}

const struct bd_vtag *bd_get_bridge_vtag(const struct bridge_domain *bd, int *kind) {
  *kind = 0;
  if (bd == nullptr) return nullptr;
  // The outer tag selects the case: 0x1fff gives kind 0, 0x2fff kind 1, and 0x0fff no tag at all.
  // Otherwise the inner tag decides: outer 100 with inner 0x0fff gives 1, outer 100 with inner 200
  // gives 2. Kind is 0 for a null result too, so the pointer has to be tested first.
  const uint16_t outer = bd->bd_vtag.bv_outer;
  if (outer == kMarker0) return &bd->bd_vtag;
  if (outer == kMarker1) {
    *kind = 1;
    return &bd->bd_vtag;
  }
  if (outer == kVlanNone) return nullptr;
  *kind = bd->bd_vtag.bv_inner == kVlanNone ? 1 : 2;
  return &bd->bd_vtag;
}

struct bridge_domain *irb_ifl_get_bd(const ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_index == 0) return nullptr;
  // Private domains are included, as the interface may belong to an implicit one. The search is
  // linear over all domains.
  for (struct bridge_domain *bd = first_from(0, false); bd != nullptr; bd = first_from(bd->bd_index, false))
    if (bd->bd_irb == ifl->ifl_index) return bd;
  return nullptr;
}

uint16_t irb_ifl_get_table(const ifl_t *ifl) {
  const struct bridge_domain *bd = irb_ifl_get_bd(ifl);
  // 0xffff stands for no instance here; a caller has to test for it before using the result as a
  // table number.
  return bd != nullptr ? bd->bd_rtb_id : 0xffff;
}

uint32_t vpls_rtb_flags(const struct rtb *rtb) {
  const struct vpls_rtb *v = vpls_rtb_of(rtb);
  return v != nullptr ? v->vrtb_flags : 0;
}

}  // extern "C"

// Every member of every domain the unit belongs to.
void vpls_ifbd_auxtree_walk(struct ifl *ifl, void (*fn)(struct ifl *, void *), void *arg) {
  // The function is also called for the unit itself, and once per shared domain for a unit that
  // shares several. It must not detach members or delete the domain, because both loops read on
  // from the current record after the call.
  for (struct bridge_domain *bd = first_from(0, false); bd != nullptr; bd = first_from(bd->bd_index, false)) {
    bool member = false;
    for (const struct ifbd *m = bd->bd_members; m != nullptr && !member; m = m->ifbd_bd_next)
      member = m->key.ifl == ifl->ifl_index;
    if (!member) continue;
    for (struct ifbd *m = bd->bd_members; m != nullptr; m = m->ifbd_bd_next)
      if (ifl_t *u = bd_get_ifbd_ifl(m)) fn(u, arg);
  }
}

// debug.bd.dump: a write names a domain by its index in decimal; a read
// shows it (nothing for an index without a domain) and forgets the index.
int sysctl_bd_dump_bd(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  if (req->newptr != nullptr) {
    char text[8] = {};
    // At most 7 bytes are taken into the zeroed 8, so the text stays terminated, and 7 digits
    // cannot overflow the 32-bit value.
    if (req->newlen >= sizeof text) return EINVAL;
    if (int error = SYSCTL_IN(req, text, req->newlen); error != 0) return error;
    uint32_t v = 0;
    const char *c = text;
    if (*c < '0' || *c > '9') return EINVAL;
    for (; *c >= '0' && *c <= '9'; c++) v = v * 10 + static_cast<uint32_t>(*c - '0');
    // A newline may end the number, so "12\n" selects domain 12, while "12x" is refused and leaves
    // the earlier choice in place.
    if ((*c != '\0' && *c != '\n') || v > BD_INDEX_NONE) return EINVAL;
    bd_dump_index = static_cast<uint16_t>(v);
    return 0;
  }
  int error = 0;
  if (const struct bridge_domain *bd = bd_lookup_index(bd_dump_index)) {
    char line[3][BD_NAMESIZ + 96];
    snprintf(line[0], sizeof line[0], "Index: %d, Name: %s Route Table: %d\n", bd->bd_index, bd->bd_name,
             bd->bd_rtb_id);
    snprintf(line[1], sizeof line[1],
             "  Vlan outer: %d inner: %d, IRB: %d, State: %d Cfg: %d\n  Tokens: RE: %x, MLP: %x\n",
             bd->bd_vtag.bv_outer, bd->bd_vtag.bv_inner, static_cast<int>(bd->bd_irb), bd->bd_state_flags,
             bd->bd_cfg_flags, bd->bd_re_token, bd->bd_mlp_token);
    snprintf(line[2], sizeof line[2], "  Deleted: %s, Implicit: %s, IFBD list: %s, Routes: %d.\n",
             bd->bd_deleted ? "Yes" : "No", bd->bd_private ? "Yes" : "No", members_word(bd), bd->bd_route_refs);
    for (int i = 0; i < 3 && error == 0; i++) error = SYSCTL_OUT(req, line[i], strlen(line[i]));
    // The terminating zero goes out separately, after the three lines, so that the reader gets one
    // string.
    if (error == 0) error = SYSCTL_OUT(req, "", 1);
  }
  // A call that just asks for the size has no buffer and keeps the index, so the read that follows
  // it still finds the domain.
  if (req->oldptr != nullptr) bd_dump_index = BD_INDEX_NONE;
  return error;
}

SYSCTL_NODE(_debug, OID_AUTO, bd, CTLFLAG_RW, nullptr, "bridge domains");
SYSCTL_INT(_debug_bd, OID_AUTO, kernel_log, CTLFLAG_RW, &bd_kern_log, 0, "bridge-domain trace messages");
SYSCTL_PROC(_debug_bd, OID_AUTO, dump, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_bd_dump_bd, "A",
            "a bridge domain by its index");

SYSINIT(bridge_domain_init_index, SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, bridge_domain_init_index, nullptr);
