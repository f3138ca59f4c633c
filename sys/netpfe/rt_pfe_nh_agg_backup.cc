// Aggregate child next hops on a backup routing engine. The master's
// children arrive as replicated unicast requests that name a member unit;
// they are kept as representative children, under their parent element
// once it exists (or a representative parent until then) and under their
// member, and each is consumed when the backup makes the same child
// itself, so that the child carries the master's index.

#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "net/if_agg_var.h"
#include "net/if_pred.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/nh_request.h"
#include "net/rt_neighbours.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/rt_pfe_nh_agg.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t kPortIrb = 80;

// Entries start zeroed, and callers depend on it: a new rt_pfe_rep_mnh or rt_pfe_rep_ifl gets only
// its index and next link set, so its children list has to be empty already.
template <class T>
T *zalloc_wait() {
  return static_cast<T *>(malloc(sizeof(T), M_DEVBUF, M_WAITOK | M_ZERO));
}
void zfree(void *p) { free(p, M_DEVBUF); }

// Walks pnext, so it works only on a parent-side list. rnhagg_request keeps one record per parent
// and member pair, so the first match is the one wanted.
rt_pfe_rep_cnh *find_in(rt_pfe_rep_cnh *list, uint32_t member) {
  for (rt_pfe_rep_cnh *r = list; r != nullptr; r = r->pnext)
    if (r->member == member) return r;
  return nullptr;
}

// The parent-side list a representative child sits on.
rt_pfe_rep_cnh **parent_side(rt_pfe_nh_agg_info *info, const rt_pfe_rep_cnh *r) {
  // An element can exist while the record still sits under a representative parent. The element's
  // list is therefore searched for this very record, not just taken because the element was found.
  if (rt_pfe_nh_elem *e = rt_pfe_nh_get(info, r->parent))
    for (rt_pfe_rep_cnh *x = e->reps; x != nullptr; x = x->pnext)
      if (x == r) return &e->reps;
  // Returned without checking that r is on it. That does no harm to rep_remove, because unlinking
  // an absent record changes nothing.
  if (rt_pfe_rep_mnh *p = rt_pfe_rep_mnh_get(info, r->parent)) return &p->children;
  return nullptr;
}

// A null next hop, family, unit or device all give false, so callers may pass the result of an
// index lookup directly.
bool is_irb_parent(const rnh_t *nh) {
  const ifl_t *l = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
  return l != nullptr && l->ifl_dev != nullptr && l->ifl_dev->ifd_porttype == kPortIrb;
}

}  // namespace

extern "C" {

struct rt_pfe_rep_mnh *rt_pfe_rep_mnh_get(struct rt_pfe_nh_agg_info *info, uint32_t parent) {
  for (rt_pfe_rep_mnh *p = info != nullptr ? info->rep_parents : nullptr; p != nullptr; p = p->next)
    if (p->parent == parent) return p;
  return nullptr;
}

struct rt_pfe_rep_ifl *rt_pfe_rep_ifl_get(struct rt_pfe_nh_agg_info *info, uint32_t member) {
  for (rt_pfe_rep_ifl *m = info != nullptr ? info->rep_members : nullptr; m != nullptr; m = m->next)
    if (m->member == member) return m;
  return nullptr;
}

struct rt_pfe_rep_cnh *rt_pfe_get_rep_cnh_from_agg_nhtbl(struct rt_pfe_nh_elem *elem, uint32_t member) {
  return elem != nullptr ? find_in(elem->reps, member) : nullptr;
}

// Searches from the member's side, so it finds the record whether its parent side is an element or
// a representative parent. A member with no entry is logged as an error; a member that merely has
// no record for this parent gives NULL silently.
struct rt_pfe_rep_cnh *rt_pfe_rep_cnh_get(uint32_t parent, struct ifl *member) {
  ifl_t *bundle = get_pifl_from_cifl(member);
  if (bundle == nullptr) {
    kern_log(LOG_ERR, "%s: cannot find aggregate ifl for %d\n", "rt_pfe_rep_cnh_get",
             static_cast<int>(member != nullptr ? member->ifl_index : 0));
    return nullptr;
  }
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  if (info == nullptr) {
    kern_log(LOG_ERR, "%s: agg info unexpectedly NULL for ifl %d\n", "rt_pfe_rep_cnh_get",
             static_cast<int>(bundle->ifl_index));
    return nullptr;
  }
  rt_pfe_rep_ifl *m = rt_pfe_rep_ifl_get(info, member->ifl_index);
  if (m == nullptr) {
    kern_log(LOG_ERR, "%s: can't find ifl element %d\n", "rt_pfe_rep_cnh_get", static_cast<int>(member->ifl_index));
    return nullptr;
  }
  for (rt_pfe_rep_cnh *r = m->children; r != nullptr; r = r->mnext)
    if (r->parent == parent) return r;
  return nullptr;
}

// Creates the representative parent on first use and links the record on the parent side only.
// mnext stays null, and the caller must still put the record on its member's list, as
// rnhagg_request does.
struct rt_pfe_rep_cnh *rnhagg_alloc_cnh_elem(struct rt_pfe_nh_agg_info *info, uint32_t child, uint32_t parent,
                                             uint32_t member) {
  rt_pfe_rep_mnh *p = rt_pfe_rep_mnh_get(info, parent);
  if (p == nullptr) {
    p = zalloc_wait<rt_pfe_rep_mnh>();
    if (p == nullptr) return nullptr;
    p->parent = parent;
    p->next = info->rep_parents;
    info->rep_parents = p;
  }
  auto *r = zalloc_wait<rt_pfe_rep_cnh>();
  if (r == nullptr) return nullptr;
  *r = {p->children, nullptr, member, child, parent};
  p->children = r;
  return r;
}

// Unlinks a representative child from both its lists.
static void rep_remove(rt_pfe_nh_agg_info *info, rt_pfe_rep_cnh *r) {
  // Only unlinks; each caller frees the record afterwards. Both owners are found by index through
  // info, so the parent and member entries must still be linked there when this runs.
  if (rt_pfe_rep_cnh **side = parent_side(info, r))
    rt_pfe_agg_unlink(side, &rt_pfe_rep_cnh::pnext, r);
  // There may be no member entry yet: rnhagg_request comes here when allocating that entry failed,
  // and then only the parent side is undone.
  if (rt_pfe_rep_ifl *m = rt_pfe_rep_ifl_get(info, r->member))
    rt_pfe_agg_unlink(&m->children, &rt_pfe_rep_cnh::mnext, r);
}

// Drops every record on the parent's list, taking the element's list if there is an element and
// the representative parent's otherwise. Member entries stay, even when this empties them.
void rnhagg_rep_data_cleanup(struct rt_pfe_nh_agg_info *info, uint32_t parent) {
  rt_pfe_rep_cnh **list = nullptr;
  rt_pfe_rep_mnh *p = nullptr;
  if (rt_pfe_nh_elem *e = rt_pfe_nh_get(info, parent)) {
    list = &e->reps;
  } else if ((p = rt_pfe_rep_mnh_get(info, parent)) != nullptr) {
    list = &p->children;
  }
  if (list == nullptr) return;
  while (rt_pfe_rep_cnh *r = *list) {
    rep_remove(info, r);
    zfree(r);
  }
  // p is set only when the representative parent was used. It goes after its records because
  // rep_remove finds their list by looking p up in rep_parents; unlinked earlier, the loop above
  // would free records still on the list.
  if (p != nullptr) {
    rt_pfe_agg_unlink(&info->rep_parents, &rt_pfe_rep_mnh::next, p);
    zfree(p);
  }
}

void rt_pfe_nh_agg_free_rep_mnh(struct rt_pfe_nh_agg_info *info) {
  while (rt_pfe_rep_mnh *p = info->rep_parents) rnhagg_rep_data_cleanup(info, p->parent);
}

// Each record also leaves its parent's list before it is freed, so no element or representative
// parent keeps a pointer to it. Representative parents themselves are not freed here.
void rt_pfe_nh_agg_free_rep_ifl(struct rt_pfe_nh_agg_info *info) {
  while (rt_pfe_rep_ifl *m = info->rep_members) {
    while (rt_pfe_rep_cnh *r = m->children) {
      rep_remove(info, r);
      zfree(r);
    }
    info->rep_members = m->next;
    zfree(m);
  }
}

// Acts only on the three member families tested below. A nonzero flag stores the length of the
// bundle name, so "ae0" gives 3, and a name with no terminator stops at AGG_BUNDLE_NAMELEN. A zero
// flag stores 0.
void if_pfe_agg_adjust_namelen(struct ifl *member, int flag) {
  iff_t *f = member != nullptr ? agg_member_iff(member) : nullptr;
  if (f == nullptr || (f->iff_af != 45 && f->iff_af != 46 && f->iff_af != 52)) return;
  uint8_t len = 0;
  if (flag) {
    while (len < AGG_BUNDLE_NAMELEN && f->iff_agg.name[len] != '\0') len++;
  }
  f->iff_agg.nh_name_len = len;
}

// Removes a member in two parts: the children this engine made itself, then the records of the
// master's children. An index that no longer names a unit returns 0 with nothing changed.
int rt_pfe_nh_agg_remove_ifl_backup(struct rt_pfe_nh_agg_info *info, uint32_t member_index) {
  ifl_t *member = ifl_lookup_index(member_index);
  if (member == nullptr) return 0;
  if (rt_pfe_agg_ifl_node *node = rt_pfe_ifl_remove(info, member)) {
    if (ifl_t *bundle = get_pifl_from_cifl(member)) (void)rt_pfe_nh_agg_nuke_ifl_nh(bundle, node);
    free(node, M_DEVBUF);
  }
  if (rt_pfe_rep_ifl *m = rt_pfe_rep_ifl_get(info, member_index)) {
    while (rt_pfe_rep_cnh *r = m->children) {
      rep_remove(info, r);
      zfree(r);
    }
    // The member entry goes last, since rep_remove finds the member's list by looking this entry
    // up.
    rt_pfe_agg_unlink(&info->rep_members, &rt_pfe_rep_ifl::next, m);
    zfree(m);
  }
  if_pfe_agg_adjust_namelen(member, 0);
  return 0;
}

// Removes one child, by the master's index, from both places it may be: the member's real children
// and its records. Either may lack it, so the two searches are independent.
void rt_pfe_nh_agg_remove_ifl_nh_backup(struct rt_pfe_nh_agg_info *info, uint32_t member_index, uint32_t child) {
  ifl_t *member = ifl_lookup_index(member_index);
  if (member == nullptr) return;
  rt_pfe_agg_ifl_node *node = nullptr;
  for (rt_pfe_agg_ifl_node *n = info->members; n != nullptr; n = n->next)
    if (n->ifl == member) node = n;
  if (node != nullptr) {
    for (rt_pfe_agg_child *c = node->children; c != nullptr; c = c->mnext) {
      if (c->nh == nullptr || c->nh->rnh_index != child) continue;
      rt_pfe_chnh_remove(c);
      // The element is saved before c is freed, because its parent is still needed for the change
      // that follows.
      rt_pfe_nh_elem *e = c->elem;
      rt_pfe_agg_child_release(c->nh, 0);
      free(c, M_DEVBUF);
      // Runs once the child is off the lists, so the parent is worked on without it.
      if (ifl_t *bundle = get_pifl_from_cifl(member)) (void)rt_pfe_nh_agg_pre_change(e->parent, bundle, 0);
      if (e->parent->rnh_ifstate != nullptr)
        rts_ifstate_selective_chg(e->parent->rnh_ifstate, nullptr, 13, 0, e->parent->rnh_ifstate->rts_ifs_ident.type);
      // Needed, not just a shortcut: c has been freed, and another pass would read its mnext.
      break;
    }
    if (node->children == nullptr) {
      (void)rt_pfe_ifl_remove(info, member);
      free(node, M_DEVBUF);
    }
  }
  if (rt_pfe_rep_ifl *m = rt_pfe_rep_ifl_get(info, member_index)) {
    for (rt_pfe_rep_cnh *r = m->children; r != nullptr; r = r->mnext)
      if (r->child == child) {
        rep_remove(info, r);
        zfree(r);
        break;
      }
    // The member entry lasts as long as it holds a record. The name length is reset on both paths.
    if (m->children != nullptr) {
      if_pfe_agg_adjust_namelen(member, 0);
      return;
    }
    rt_pfe_agg_unlink(&info->rep_members, &rt_pfe_rep_ifl::next, m);
    zfree(m);
  }
  if_pfe_agg_adjust_namelen(member, 0);
}

// For each member with a record for this parent, makes the child's index equal the recorded one.
// If the record says 700 and the present child is 650, that child is freed and a new one is made
// with 700; if it is already 700 it is kept. Members without a record are left alone, and a parent
// without an element returns 0.
int rt_pfe_nh_irb_pre_chg_backup(rnh_t *parent, struct ifl *bundle) {
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  rt_pfe_nh_elem *e = rt_pfe_nh_get(info, parent->rnh_index);
  if (e == nullptr) return 0;
  for (rt_pfe_agg_ifl_node *n = info->members; n != nullptr; n = n->next) {
    const uint32_t member = n->ifl->ifl_index;
    rt_pfe_rep_cnh *r = nullptr;
    if (rt_pfe_rep_ifl *m = rt_pfe_rep_ifl_get(info, member))
      for (rt_pfe_rep_cnh *x = m->children; x != nullptr && r == nullptr; x = x->mnext)
        if (x->parent == parent->rnh_index) r = x;
    if (r == nullptr) continue;
    rt_pfe_agg_child *have = nullptr;
    for (rt_pfe_agg_child *c = e->children; c != nullptr && have == nullptr; c = c->pnext)
      if (c->member == n) have = c;
    if (have == nullptr || have->nh->rnh_index != r->child) {
      if (have != nullptr) {
        rt_pfe_chnh_remove(have);
        rnh_free(have->nh);
        free(have, M_DEVBUF);
      }
      rnh_t *child = nullptr;
      if (rt_pfe_alloc_rnh(parent, n->ifl, &child, r->child) != 0) {
        rt_pfe_nh_list_cleaner(e, info);
        return ENOMEM;
      }
      if (int err = rt_pfe_chnh_insert(e, n, child); err != 0) {
        // The new child still belongs to this function when linking fails, so it is freed here,
        // before the element is cleaned.
        rnh_free(child);
        rt_pfe_nh_list_cleaner(e, info);
        return err;
      }
    }
    // Every record of the pair is used up now.
    for (;;) {
      // The search restarts from the head each time because the record just found is freed. r is
      // among those freed, so it must not be used after this loop.
      rt_pfe_rep_cnh *x = nullptr;
      if (rt_pfe_rep_ifl *m = rt_pfe_rep_ifl_get(info, member))
        for (rt_pfe_rep_cnh *y = m->children; y != nullptr && x == nullptr; y = y->mnext)
          if (y->parent == parent->rnh_index) x = y;
      if (x == nullptr) break;
      rep_remove(info, x);
      zfree(x);
    }
  }
  return 0;
}

// The first argument is ignored; the bundle is found from the member. A return of 0 does not prove
// that the member joined, as every early exit returns it too.
int rt_pfe_nh_agg_add_ifl_backup(struct ifl *, struct ifl *member) {
  ifd_t *d = member != nullptr ? member->ifl_dev : nullptr;
  iff_t *f = member != nullptr ? member->ifl_iffs : nullptr;
  if (d == nullptr || d->ifd_bundle == nullptr || f == nullptr || iff_af_is_container_link(f->iff_af)) return 0;
  ifl_t *bundle = get_pifl_from_cifl(member);
  if (bundle == nullptr || !rt_pfe_safe_to_add_nh(f, member)) return 0;
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  bool has_parents = false;
  if (info != nullptr) {
    uint32_t idx = 0;
    // A null key asks for the first entry, so this only tests whether the bundle has a parent at
    // all. Without parents there are no children to number, and the member can join with no
    // records.
    has_parents = itable32_getnext(info->parents, nullptr, &idx, ITABLE_WALK_ALL) != nullptr;
  }
  // The master has not sent this member's children yet.
  if (has_parents && rt_pfe_rep_ifl_get(info, member->ifl_index) == nullptr) return 0;
  const int error = rt_pfe_nh_agg_add_ifl(bundle, member);
  if_pfe_agg_adjust_namelen(member, 1);
  return error;
}

// Operation 1 records a child and 3 deletes; others panic, as does a call on an engine that is not
// replicated. A recorded child ends up on two lists, its parent's and its member's.
int rnhagg_request(int op, nh_idx_t child, uint32_t parent, uint32_t member_index) {
  if (!rt_is_replicated()) panic("%s: not on replicated RE\n", "rnhagg_request");
  if (op != 1 && op != 3) panic("%s: operation %d not supported on replicated RE\n", "rnhagg_request", op);
  ifl_t *member = ifl_lookup_index(member_index);
  if (member == nullptr) {
    kern_log(LOG_ERR, "%s: cannot find child ifl %d\n", "rnhagg_request", static_cast<int>(member_index));
    return ENOENT;
  }
  ifl_t *bundle = get_pifl_from_cifl(member);
  if (bundle == nullptr) {
    kern_log(LOG_ERR, "%s: cannot find aggregate ifl for %d\n", "rnhagg_request", static_cast<int>(member_index));
    return ENOENT;
  }
  rt_pfe_nh_agg_info *info = rt_pfe_nh_agg_info_of(bundle);
  if (info == nullptr && (info = rt_pfe_nh_agg_info_alloc(bundle)) == nullptr) return ENOMEM;

  if (op == 3) {
    // With no parent named, the child is found by member and index alone.
    if (parent == 0) {
      rt_pfe_nh_agg_remove_ifl_nh_backup(info, member_index, child);
      return 0;
    }
    rnh_t *p = nhid_lookup_idx(parent);
    if (p != nullptr && is_irb_parent(p)) {
      // One child of an IRB parent: its record and the child made for it.
      if (rt_pfe_rep_ifl *m = rt_pfe_rep_ifl_get(info, member_index))
        for (rt_pfe_rep_cnh *r = m->children; r != nullptr; r = r->mnext)
          if (r->child == child && r->parent == parent) {
            rep_remove(info, r);
            zfree(r);
            break;
          }
      if (rt_pfe_nh_elem *e = rt_pfe_nh_get(info, parent))
        for (rt_pfe_agg_child *c = e->children; c != nullptr; c = c->pnext)
          if (c->nh != nullptr && c->nh->rnh_index == child) {
            rt_pfe_chnh_remove(c);
            rnh_free(c->nh);
            free(c, M_DEVBUF);
            break;
          }
    } else {
      // For other parents, and for an index with no next hop, the whole record list of the parent
      // goes; child and member_index do not narrow it.
      rnhagg_rep_data_cleanup(info, parent);
    }
    return 0;
  }

  rnh_t *p = nhid_lookup_idx(parent);
  // Stays null for a parent that does not exist yet or is not unicast. Those records, and those of
  // an IRB parent without an element, wait under a representative parent.
  rt_pfe_nh_elem *e = p != nullptr && p->rnh_type == RNH_UNICAST ? rt_pfe_nh_get(info, parent) : nullptr;
  // A unicast parent that is no aggregate's (nor an IRB unit's) is refused
  // even when a record of the pair was kept before it became one.
  if (e == nullptr && p != nullptr && p->rnh_type == RNH_UNICAST && !is_irb_parent(p)) {
    kern_log(LOG_ERR, "rnhagg_request: Couldn't find aggregate nexthop %d\n", static_cast<int>(parent));
    return ENOENT;
  }
  // A record already kept for the pair takes the new index.
  if (rt_pfe_rep_ifl *m = rt_pfe_rep_ifl_get(info, member_index))
    for (rt_pfe_rep_cnh *known = m->children; known != nullptr; known = known->mnext)
      if (known->parent == parent) {
        // Changing the index in place leaves both lists as they are and keeps the pair to one
        // record: a pair held with child 500 that is sent again with 512 simply becomes 512.
        known->child = child;
        return 0;
      }
  rt_pfe_rep_cnh *r = nullptr;
  if (e != nullptr) {
    r = zalloc_wait<rt_pfe_rep_cnh>();
    if (r != nullptr) {
      *r = {e->reps, nullptr, member_index, child, parent};
      e->reps = r;
    }
  } else {
    r = rnhagg_alloc_cnh_elem(info, child, parent, member_index);
  }
  if (r == nullptr) return ENOMEM;
  rt_pfe_rep_ifl *m = rt_pfe_rep_ifl_get(info, member_index);
  if (m == nullptr) {
    m = zalloc_wait<rt_pfe_rep_ifl>();
    if (m == nullptr) {
      // The record is already on its parent's list, so it has to be unlinked before it is freed.
      rep_remove(info, r);
      zfree(r);
      return ENOMEM;
    }
    m->member = member_index;
    m->next = info->rep_members;
    info->rep_members = m;
  }
  // Linking the member side comes last, once nothing more can fail.
  r->mnext = m->children;
  m->children = r;
  return 0;
}

}  // extern "C"
